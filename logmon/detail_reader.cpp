#include "logmon/detail_reader.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/log_monitor.h"
#include "proc/files_server.h"
#include "proc/shm_segment.h"
#include "util/json.h"

namespace {

constexpr time_t kMinuteSeconds = 60;
// A missing detail segment is looked for again after this many seconds.
constexpr time_t kAttachRetrySeconds = 60;
// Room for a formatted address: at most 51 characters.
constexpr size_t kAddressText = 52;
constexpr size_t kAddressForm = ZV_EVENT_ADDRESS_FORM;

const char* _kind_name(uint8_t kind) {
  switch (kind) {
    case 3: return "Data";
    case 4: return "Login";
    case 5: return "Connect";
    case 6: return "Completion";
    default: return "";
  }
}

const char* _server_name(uint8_t server) {
  switch (server) {
    case 1: return "PostgreSQL";
    case 2: return "MySQL";
    case 3: return "Oracle";
    case 4: return "Apache";
    case 5: return "Nginx";
    case 6: return "Sybase";
    default: return "";
  }
}

template <typename T>
T _get(const unsigned char* p, size_t off) {
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

// The address form at p (56 bytes) as text, and its port (host order).
int _address(const unsigned char* p, char* text) {
  unsigned char form[kZvSockAddrSize] = {};
  memcpy(form, p, kAddressForm);
  text[0] = '\0';
  zv_sock_to_saddr(form, text, kAddressText);
  return ntohs(_get<uint16_t>(form, kZvSockAddrPort));
}

// Bytes of the text at p: up to its NUL, within the max bytes of the event
// that hold it. Whole: whether it fits is the upload file's to say.
size_t _text_length(const unsigned char* p, uint64_t max) {
  return strnlen(reinterpret_cast<const char*>(p), static_cast<size_t>(max));
}

enum class Fit { kAdded, kFull, kDropped };

// Adds text (length bytes, NUL-terminated at length) when the file has room.
// An event that finds no room in a section without events can never fit:
// it is dropped rather than left to block the ring.
Fit _add(_LogUploadFile* upload, log_data* source, const char* text, size_t length) {
  const int n = static_cast<int>(length);
  if (!upload_file_out_of_space(upload, source->limit, n) && upload_file_add_event(upload, text, n)) {
    return Fit::kAdded;
  }
  if (upload && upload->section_events > 0) return Fit::kFull;
  zv_log(ZV_LOG_WARN, 60, "detail event of %llu bytes does not fit an upload file: dropped",
         static_cast<unsigned long long>(length));
  // The flags describe the refused event, not the file.
  if (upload) {
    upload->event_limit_reached = 0;
    upload->size_limit_reached = 0;
  }
  return Fit::kDropped;
}

void _corrupt(ZvDetailRing* ring, ZvDetailReadResult* r) {
  zv_log(ZV_LOG_ERR, 0, "tlv %p is not within range of segment %p or is not valid.",
         reinterpret_cast<void*>(static_cast<uintptr_t>(ring->tail())), static_cast<void*>(ring));
  ring->drop_all();
  ++r->corrupt;
}

}  // namespace

int zv_detail_segment_of(int type) {
  switch (type) {
    case ZV_LOG_TYPE_EVENT: return 1;
    case ZV_LOG_TYPE_SQL: return 2;
    case ZV_LOG_TYPE_URL: return 3;
    default: return 0;
  }
}

int zv_detail_segment_id(int detail) {
  switch (detail) {
    case 1: return kZvDetailSocketFileId;
    case 2: return kZvDetailSqlId;
    case 3: return kZvDetailUrlId;
    default: return 0;
  }
}

bool zv_detail_transaction_line(const ZvDetailEvent& event, std::string* line) {
  if (event.len < kZvDetailTransactionFixed || !event.data) {
    zv_log(ZV_LOG_WARN, 60, "detail event too short for a transaction: %llu bytes, pid %d",
           static_cast<unsigned long long>(event.len), event.pid);
    return false;
  }
  const unsigned char* d = event.data;
  const uint32_t first = _get<uint32_t>(d, ZV_EVENT_FIRST);
  const uint32_t second = _get<uint32_t>(d, ZV_EVENT_SECOND);
  const uint8_t kind = d[ZV_EVENT_KIND];
  const uint8_t server = d[ZV_EVENT_SERVER_KIND];
  const uint32_t third = _get<uint32_t>(d, ZV_EVENT_THIRD);
  const int64_t sec = _get<int64_t>(d, ZV_EVENT_SECONDS);
  const int64_t usec = _get<int64_t>(d, ZV_EVENT_MICROSECONDS);
  char from[kAddressText], to[kAddressText];
  const int from_port = _address(d + ZV_EVENT_FROM, from);
  const int to_port = _address(d + ZV_EVENT_TO, to);
  const unsigned char* text = d + kZvDetailTransactionFixed;
  const size_t length = _text_length(text, event.len - kZvDetailTransactionFixed);
  char* escaped = zv_json_encode_string_value(length ? reinterpret_cast<const char*>(text) : "",
                                              static_cast<unsigned long>(length));
  if (!escaped) {
    zv_log(ZV_LOG_WARN, 60, "json_encode_string_value failed");
    return false;
  }
  // The line of the format
  //   ["%s", "%s", "%s", %ld.%06ld, %lu, %lu, %lu, "%s:%d", "%s:%d", "%s"]
  // put together piece by piece (several times faster than formatting it).
  const char* type = event.type == kZvDetailTransaction ? "0" : "2";
  const auto number = [line](auto value) {
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, value);
    line->append(digits, done.ptr);
  };
  line->clear();
  line->append("[\"").append(_kind_name(kind)).append("\", \"").append(type).append("\", \"");
  line->append(_server_name(server)).append("\", ");
  number(static_cast<long>(sec));
  line->push_back('.');
  // %06ld: at least six characters, zeros after the sign.
  {
    const long us = static_cast<long>(usec);
    const unsigned long magnitude = us < 0 ? 0UL - static_cast<unsigned long>(us) : static_cast<unsigned long>(us);
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, magnitude);
    const size_t n = static_cast<size_t>(done.ptr - digits);
    const size_t width = us < 0 ? 5 : 6;
    if (us < 0) line->push_back('-');
    if (n < width) line->append(width - n, '0');
    line->append(digits, n);
  }
  line->append(", ");
  number(static_cast<unsigned long>(first));
  line->append(", ");
  number(static_cast<unsigned long>(second));
  line->append(", ");
  number(static_cast<unsigned long>(third));
  line->append(", \"").append(from).push_back(':');
  number(from_port);
  line->append("\", \"").append(to).push_back(':');
  number(to_port);
  line->append("\", \"").append(escaped).append("\"]");
  free(escaped);
  return true;
}

ZvDetailReadResult read_events_from_shm(ZvDetailRing* ring, _LogUploadFile* upload,
                                        log_data* source) {
  ZvDetailReadResult r;
  if (!ring || !*ring || !source) return r;
  uint64_t bytes = 0;
  std::string line;
  ZvDetailEvent e;
  while (true) {
    if (bytes >= kZvDetailPassBytes) {
      r.more = ring->tail() != ring->head();
      break;
    }
    const ZvDetailRing::Status s = ring->peek(&e);
    if (s == ZvDetailRing::kEmpty) break;
    if (s == ZvDetailRing::kBoundsError) {
      ++r.corrupt;
      break;
    }
    if (s == ZvDetailRing::kCorrupt) {
      _corrupt(ring, &r);
      break;
    }
    // The writer publishes the head after a whole event, and never writes
    // over the unread: a sound event never holds the head inside it.
    const uint64_t end = e.offset + kZvTlvHeaderSize + e.len;
    const uint64_t head = ring->head();
    if (head > e.offset && head < end) {
      _corrupt(ring, &r);
      break;
    }
    Fit fit = Fit::kAdded;
    if (e.type == kZvDetailText || e.type == kZvDetailText2) {
      const char* text = reinterpret_cast<const char*>(e.data);
      const size_t length = _text_length(e.data, e.len);
      line.assign(text, length);  // terminated
      if (filter_allows_contents(source, line.c_str())) fit = _add(upload, source, line.c_str(), length);
    } else if (e.type == kZvDetailTransaction || e.type == kZvDetailTransaction2) {
      if (zv_detail_transaction_line(e, &line) && filter_allows_contents(source, line.c_str())) {
        fit = _add(upload, source, line.c_str(), line.size());
      }
    } else {
      zv_log(ZV_LOG_ERR, 0, "Unknown event type in shared memory: %llx tlv: %p",
             static_cast<unsigned long long>(e.type),
             reinterpret_cast<void*>(static_cast<uintptr_t>(e.offset)));
      ring->drop_all();
      ++r.corrupt;
      break;
    }
    if (fit == Fit::kFull) {
      r.out_of_space = true;
      break;
    }
    ring->consume(e);
    bytes += kZvTlvHeaderSize + e.len;
    ++r.consumed;
  }
  return r;
}

// ---- The thread ------------------------------------------------------------------

ZvDetailReader::ZvDetailReader(log_data* source, ZvDetailRing* ring) : source_(source), ring_(ring) {}

ZvDetailReader::~ZvDetailReader() { upload_file_destroy(&file_); }

bool ZvDetailReader::_ring(time_t now) {
  if (ring_) return true;
  const int detail = zv_detail_segment_of(source_->type);
  if (detail == 0) return false;
  ring_ = zv_detail_ring(detail);
  if (ring_) return true;
  if (next_attach_ != 0 && now < next_attach_ && next_attach_ - now <= kAttachRetrySeconds) return false;
  if (zv_details_start(detail, zv_detail_segment_id(detail))) {
    ring_ = zv_detail_ring(detail);
    if (ring_) return true;
  }
  next_attach_ = now + kAttachRetrySeconds;
  if (!attach_logged_) {
    zv_log(ZV_LOG_WARN, 0, "detail segment %d (id %d) is not available: looked for again every %d seconds",
           detail, zv_detail_segment_id(detail), static_cast<int>(kAttachRetrySeconds));
    attach_logged_ = true;
  }
  return false;
}

bool ZvDetailReader::_open_file() {
  file_ = upload_file_create(source_->id);
  if (!file_) {
    zv_log(ZV_LOG_ERR, 3600, "Couldn't create upload file for shm detail data thread");
    return false;
  }
  if (!upload_file_set_log(file_, source_->id)) {
    zv_log(ZV_LOG_ERR, 3600, "Couldn't set log for shm detail data thread");
    upload_file_destroy(&file_);
    return false;
  }
  upload_file_set_name(file_, source_->source);
  return true;
}

int ZvDetailReader::run_once(time_t now) {
  const int interval = zv_config.event_polling_interval_ms > 0 ? zv_config.event_polling_interval_ms : 1000;
  // A new minute at the first pass, and when the clock was set back.
  if (minute_end_ == 0 || minute_end_ - now > kMinuteSeconds) {
    minute_end_ = now + kMinuteSeconds;
    published_ = 0;
  }
  if (!_ring(now)) return interval;
  if (!file_ && !_open_file()) return interval;
  int old_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  const ZvDetailReadResult r = read_events_from_shm(ring_, file_, source_);
  pthread_setcancelstate(old_state, nullptr);
  corrupt_ += static_cast<uint64_t>(r.corrupt);
  const bool minute_over = now >= minute_end_;
  if (!r.out_of_space && !minute_over) return r.more ? 0 : interval;
  if (zv_config.stream_logs || published_ == 0) {
    upload_file_publish(&file_);
    ++published_;
  } else {
    upload_file_destroy(&file_);  // without streaming, one file a minute
  }
  if (minute_over) {
    minute_end_ = now + kMinuteSeconds;
    published_ = 0;
  }
  return r.out_of_space || r.more ? 0 : interval;
}

void ZvDetailReader::finish() {
  // What the ring holds at stop goes into the file in progress, as far as it fits.
  if (ring_ && (file_ || _open_file())) {
    int old_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    corrupt_ += static_cast<uint64_t>(read_events_from_shm(ring_, file_, source_).corrupt);
    pthread_setcancelstate(old_state, nullptr);
  }
  if (file_ && file_->section_events > 0) {
    upload_file_publish(&file_);
  } else {
    upload_file_destroy(&file_);
  }
}

void* zv_log_details_thread(void* arg) {
  auto* source = static_cast<log_data*>(arg);
  if (!source) {
    zv_log(ZV_LOG_ERR, 0, "Bad arguments to zv_log_details_thread");
    return nullptr;
  }
  if (zv_config.event_polling_interval_ms == 0) {
    zv_log(ZV_LOG_INFO, 0, "shm detail data collection off");
    return nullptr;
  }
  ZvDetailReader reader(source, nullptr);
  while (!zv_log_should_thread_stop()) {
    const int wait_ms = reader.run_once(time(nullptr));
    if (wait_ms <= 0) continue;
    struct pollfd p = {zv_log_stop_fd(), POLLIN, 0};
    if (p.fd >= 0) {
      poll(&p, 1, wait_ms);
    } else {
      poll(nullptr, 0, wait_ms < 1000 ? wait_ms : 1000);
    }
  }
  reader.finish();
  return nullptr;
}
