// brivex-collector: the stand-in collector service over HTTPS.
//
//   brivex-collector --listen 127.0.0.1:PORT --cert server.pem --key server.key
//                    --store DIR [--agent-config FILE] [--log-config FILE]
//                    [--pd-config FILE] [--script FILE] [--package FILE]
//   brivex-collector --make-cert DIR
//
// Port 0 picks a free port. The first line on standard output is
// "listening on https://HOST:PORT"; HOST:PORT is also written to DIR/address.
// The second line names the read-only web view of the store,
// "view: https://HOST:PORT/ui/". SIGTERM and SIGINT stop it (exit status 0).
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "peers/collector/certs.h"
#include "peers/collector/service.h"
#include "peers/collector/store.h"

namespace {

constexpr size_t kWorkerThreads = 64;
constexpr time_t kReadTimeoutSec = 30;
constexpr time_t kWriteTimeoutSec = 30;

const char kUsage[] =
    "usage: brivex-collector --listen HOST:PORT --cert server.pem --key server.key --store DIR\n"
    "                        [--agent-config FILE] [--log-config FILE] [--pd-config FILE]\n"
    "                        [--script FILE] [--package FILE]\n"
    "       brivex-collector --make-cert DIR\n";

// --help: the usage lines and every option on a line of its own.
const char kOptions[] =
    "\n"
    "Options:\n"
    "  --listen HOST:PORT    address to serve HTTPS on (port 0 picks a free one); required\n"
    "  --cert FILE           the server certificate (PEM), as --make-cert writes it; required\n"
    "  --key FILE            the server certificate's private key (PEM); required\n"
    "  --store DIR           where requests and uploads are kept (made when missing); required\n"
    "  --agent-config FILE   brivex.conf answered to configuration requests (else a minimal one)\n"
    "  --log-config FILE     log configuration answered to log configuration requests (else 304)\n"
    "  --pd-config FILE      polled-data configuration answered to sync requests (else 304)\n"
    "  --script FILE         JSON rules of scripted answers, read again when it changes\n"
    "  --package FILE        package answered to version checks (else 304)\n"
    "  --make-cert DIR       write DIR/ca.pem, DIR/server.pem and DIR/server.key, then exit\n"
    "  -h, --help            this help\n"
    "Every option with a value also takes the form --option=VALUE.\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "brivex-collector: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// "127.0.0.1:8443", "[::1]:0" -> host and port; false when malformed.
bool split_listen(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(digits.c_str());
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const kValued[] = {"--listen",       "--cert",       "--key",       "--store",
                                        "--agent-config", "--log-config", "--pd-config", "--script",
                                        "--package",      "--make-cert"};
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kOptions, stdout);
      return 0;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    bool known = false;
    for (const char* k : kValued) known = known || a == k;
    if (!known) return usage_error("unknown option " + a);
    if (!has_value) {
      if (i + 1 >= argc) return usage_error(a + " needs a value");
      value = argv[++i];
    }
    opt[a] = value;
  }

  if (opt.count("--make-cert")) {
    std::string error;
    if (!stand_in::make_certificates(opt["--make-cert"], &error)) {
      std::fprintf(stderr, "brivex-collector: --make-cert: %s\n", error.c_str());
      return 1;
    }
    std::printf("wrote %s/ca.pem, %s/server.pem and %s/server.key\n", opt["--make-cert"].c_str(),
                opt["--make-cert"].c_str(), opt["--make-cert"].c_str());
    return 0;
  }
  for (const char* required : {"--listen", "--cert", "--key", "--store"}) {
    if (opt[required].empty()) return usage_error(std::string(required) + " is required");
  }
  std::string host;
  int port = 0;
  if (!split_listen(opt["--listen"], host, port)) {
    return usage_error("--listen wants HOST:PORT, not " + opt["--listen"]);
  }

  // The signals are taken by one thread with sigwait(); every other thread
  // (the server's included) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  stand_in::Store store(opt["--store"]);
  std::string error;
  if (!store.open(&error)) {
    std::fprintf(stderr, "brivex-collector: store: %s\n", error.c_str());
    return 1;
  }

  httplib::SSLServer server(opt["--cert"].c_str(), opt["--key"].c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "brivex-collector: cannot use certificate %s with key %s\n",
                 opt["--cert"].c_str(), opt["--key"].c_str());
    return 1;
  }
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_read_timeout(kReadTimeoutSec);
  server.set_write_timeout(kWriteTimeoutSec);
  // One request per connection: a refused body may be left half read, and
  // what follows it must never be taken for a request of its own. Agents
  // open a connection per request anyway.
  server.set_keep_alive_max_count(1);

  int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "brivex-collector: cannot listen on %s: %s\n", opt["--listen"].c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);

  stand_in::ServiceOptions options;
  options.address = address;
  options.agent_config = opt["--agent-config"];
  options.log_config = opt["--log-config"];
  options.pd_config = opt["--pd-config"];
  options.package = opt["--package"];
  options.script = opt["--script"];
  stand_in::CollectorService service(store, options);
  service.install(server);

  if (!store.write_address(address)) return 1;
  std::printf("listening on https://%s\n", address.c_str());
  std::printf("view: https://%s/ui/\n", address.c_str());
  std::fflush(stdout);

  // Stops the server on SIGTERM or SIGINT. stop() has no effect before the
  // server runs, so it is repeated until the listening loop has returned.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    service.stop();
    std::unique_lock<std::mutex> lock(done_mutex);
    while (!done) {
      server.stop();
      done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  });

  server.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  const bool by_signal = stopping;
  if (!by_signal) {
    std::fprintf(stderr, "brivex-collector: the server stopped by itself\n");
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return by_signal ? 0 : 1;
}
