#include "logmon/syslog_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/logging.h"
#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/log_monitor.h"
#include "polled/ccronexpr.h"
#include "util/fd.h"

namespace {

constexpr const char kEventName[] = "syslog";
// Datagrams taken in one go before the clock and the stop flag are looked
// at: kZvSyslogBatch to a receive, up to this many in all.
constexpr int kTakeMost = 16 * kZvSyslogBatch;
// At stop: what the socket still holds is kept, up to this many datagrams.
constexpr int kDrainAtStop = 1 << 16;
constexpr int64_t kDropReportSeconds = 60;
constexpr time_t kPeriodSeconds = 60;

int64_t _monotonic_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

class Receiver {
 public:
  Receiver(log_data* source, int fd, int port, cron_expr* schedule)
      : source_(source), fd_(fd), port_(port), times_(schedule, kPeriodSeconds) {
    // Each message of a batch receives into its own buffer, one byte short
    // of it: a longer datagram is cut there and the byte after it ends the
    // text.
    for (int i = 0; i < kZvSyslogBatch; ++i) {
      iov_[i].iov_base = buffers_[i];
      iov_[i].iov_len = kZvSyslogDatagramBytes;
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  void Run() {
    while (!zv_log_should_thread_stop()) {
      if (!file_) _open_file();
      // One reading decides that the time has come and gives the next.
      const int64_t now = LogPublicationTimes::wall_ms();
      const int wait_ms = times_.wait_ms(now);
      if (wait_ms <= 0) {
        _publish(now);
        continue;
      }
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {zv_log_stop_fd(), POLLIN, 0}};
      const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
      // The wait is a duration (poll measures it on the monotonic clock);
      // the publication time is looked at again after it.
      const int ready = poll(fds, count, count == 2 ? wait_ms : std::min(wait_ms, 1000));
      if (ready < 0) {
        if (errno != EINTR) {
          zv_log(ZV_LOG_ERR, 3600, "failed to select() on syslog socket : %d", errno);
        }
        continue;
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) _receive(kTakeMost);
      _report_drops(false);
    }
    // Stop: what reached the socket is kept, and the file is published.
    if (!file_) _open_file();
    _receive(kDrainAtStop);
    upload_file_publish(&file_);
    _report_drops(true);
  }

 private:
  bool _open_file() {
    file_ = upload_file_create(source_->id);
    if (!file_) {
      zv_log(ZV_LOG_ERR, 3600, "Couldn't create upload file for syslog_data_thread");
      return false;
    }
    if (!upload_file_set_log(file_, source_->id)) {
      zv_log(ZV_LOG_ERR, 3600, "Couldn't set log for syslog_data_thread");
      upload_file_destroy(&file_);
      return false;
    }
    upload_file_set_name(file_, kEventName);
    return true;
  }

  // Publishes the file; the next publication is the first after now, the
  // reading of the wall clock that found this one due (so never the same
  // minute again).
  void _publish(int64_t now) {
    upload_file_publish(&file_);
    times_.published(now);
    _report_drops(false);
  }

  // Takes up to most datagrams, a batch per receive, until the socket has
  // no more.
  void _receive(int most) {
    while (most > 0) {
      const unsigned want = static_cast<unsigned>(std::min(most, kZvSyslogBatch));
      const int n = recvmmsg(fd_, messages_, want, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nothing more waiting (or an error the next poll reports)
      }
      for (int i = 0; i < n; ++i) {
        const unsigned length = messages_[i].msg_len;
        if (length == 0) continue;
        buffers_[i][length] = '\0';
        _take(buffers_[i], static_cast<int>(length));
      }
      most -= n;
      if (n < static_cast<int>(want)) return;  // the socket is empty
    }
  }

  bool _add(const char* text, int length) {
    if (!file_ && !_open_file()) return false;
    return !upload_file_out_of_space(file_, source_->limit, length) &&
           upload_file_add_event(file_, text, length);
  }

  void _take(const char* text, int length) {
    if (!filter_allows_contents(source_, text)) return;  // consumed, not sent
    if (_add(text, length)) return;
    // Full. Streaming publishes a file that holds events at once and keeps
    // the datagram in the next file; otherwise it waits for the minute.
    if (zv_config.stream_logs && file_ && file_->section_events > 0) {
      _publish(LogPublicationTimes::wall_ms());
      if (_add(text, length)) return;
    }
    dropped_ += 1;
  }

  // Logs the datagrams dropped since the last report, at most once a minute
  // (and once more at stop).
  void _report_drops(bool at_stop) {
    if (dropped_ == 0) return;
    const int64_t now = _monotonic_seconds();
    if (!at_stop && reported_ && now < reported_at_ + kDropReportSeconds) return;
    zv_log(ZV_LOG_WARN, 0, "syslog: %llu datagrams dropped on UDP port %d: upload file full",
           static_cast<unsigned long long>(dropped_), port_);
    dropped_ = 0;
    reported_ = true;
    reported_at_ = now;
  }

  log_data* source_;
  int fd_;
  int port_;
  LogPublicationTimes times_;
  _LogUploadFile* file_ = nullptr;
  uint64_t dropped_ = 0;
  bool reported_ = false;
  int64_t reported_at_ = 0;
  char buffers_[kZvSyslogBatch][kZvSyslogDatagramBytes + 1];
  struct iovec iov_[kZvSyslogBatch];
  struct mmsghdr messages_[kZvSyslogBatch];
};

}  // namespace

int zv_log_syslog_port(const char* source) {
  if (!source || source[0] == '\0') return kZvSyslogDefaultPort;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(source, &end, 10);
  if (end == source || *end != '\0' || errno != 0) return kZvSyslogDefaultPort;
  return static_cast<int>(((value % 65536) + 65536) % 65536);
}

void* zv_log_syslog_thread(void* arg) {
  auto* source = static_cast<log_data*>(arg);
  if (!source) {
    zv_log(ZV_LOG_ERR, 0, "invalid param");
    return nullptr;
  }
  // Close-on-exec and non-blocking from the start: no program the agent
  // starts inherits it, and a receive after poll never blocks.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    zv_log(ZV_LOG_ERR, 0, "failed to open syslog socket : %d", errno);
    return nullptr;
  }
  // No SO_REUSEADDR: with it, any local user who binds the same port on a
  // more specific address (127.0.0.1) takes the datagrams sent there.
  // Without it, that bind fails while the receiver holds the port.
  // Room for bursts while a file is published: as root the buffer may pass
  // the system's default ceiling (SO_RCVBUFFORCE); otherwise as much of it
  // as that ceiling allows.
  const int buffer = kZvSyslogReceiveBuffer;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 &&
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) {
    zv_log(ZV_LOG_WARN, 0, "failed to set SO_RCVBUF on syslog socket : %d", errno);
  }
  const int port = zv_log_syslog_port(source->source);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    zv_log(ZV_LOG_ERR, 0, "failed to bind syslog socket : %d", error);
    zv_log(ZV_LOG_ERR, 0, "syslog: UDP port %d %s (%s): no syslog datagrams are received on it", port,
           error == EADDRINUSE ? "is taken" : "cannot be bound", strerror(error));
    return nullptr;
  }
  cron_expr* schedule = nullptr;
  char* text = zv_log_cron_interval_calc(60, &schedule, 1);
  // The batch buffers (some 64 KiB) live on the heap, not the thread's stack.
  std::unique_ptr<Receiver> receiver(
      new (std::nothrow) Receiver(source, fd.get(), port, text ? schedule : nullptr));
  if (receiver) {
    receiver->Run();
  } else {
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
  }
  receiver.reset();
  free(text);
  free(schedule);
  return nullptr;
}
