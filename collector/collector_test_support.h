// Test support for the collector tests: a temporary directory, the stand-in
// collector (build/bin/brivex-collector) run over HTTPS on loopback, what it
// recorded, the agent log captured, and zv_config pointed at both.
#ifndef BRIVEX_COLLECTOR_COLLECTOR_TEST_SUPPORT_H
#define BRIVEX_COLLECTOR_COLLECTOR_TEST_SUPPORT_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace zvtest {

// A fresh directory under /tmp, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// The path of the stand-in program; "" when it was not built.
std::string stand_in_program();

// Writes ca.pem, server.pem and server.key into dir; false on failure.
bool make_certificates(const std::string& dir);

// One recorded request of requests.jsonl.
struct Recorded {
  std::string method;
  std::string path;
  long status = 0;
  JsonTree line;  // the whole line
  // A top-level text member of the line ("" when absent).
  std::string member(const char* name) const;
  // A query parameter or a plain form part ("" when absent).
  std::string query(const char* name) const;
  std::string field(const char* name) const;
  // The names of the form parts in order.
  std::vector<std::string> part_names() const;
  // The file name sent with a file part ("" when absent).
  std::string part_filename(const char* name) const;
};

// The stand-in collector with its store, certificates and script in dir.
class StandIn {
 public:
  struct Options {
    std::string agent_config;  // files given to the matching options; "" none
    std::string log_config;
    std::string package;
  };
  explicit StandIn(const std::string& dir);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts the program (port 0) and waits for its address; false (with a
  // message on standard error) when it cannot be started.
  bool start(const Options& options);
  bool start() { return start(Options()); }
  // Stops it by its pid (SIGTERM) and waits for it.
  void stop();

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  std::string ca_file() const { return dir_ + "/certs/ca.pem"; }
  std::string cert_dir() const { return dir_ + "/certs"; }
  // Replaces the script of answers (a JSON array of rules), atomically.
  void set_script(const std::string& rules);
  // Every request recorded so far, in order.
  std::vector<Recorded> requests() const;

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A TLS server on loopback that answers one request with a status line and
// a Content-Length longer than the body it sends, then closes: a download
// cut in the middle. Uses the certificate and key in cert_dir.
class CutServer {
 public:
  explicit CutServer(const std::string& cert_dir);
  ~CutServer();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A plain HTTP proxy on loopback that tunnels CONNECT requests (one at a
// time) and keeps the request head of each.
class TunnelProxy {
 public:
  TunnelProxy();
  ~TunnelProxy();
  int port() const { return port_; }
  std::vector<std::string> heads() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// The agent log from now on (levels up to info), one message per entry.
void capture_log();
std::vector<std::string>& captured_log();
bool log_contains(const std::string& text);

// Points zv_config (front end, upload URL, CA bundle, identity, timeout)
// and g_collection_path (configuration files, collector key) at the stand-in
// and at dir. The collector key is kTestKey.
inline constexpr const char kTestKey[] = "K3y-0f-t3st-ag1";
void point_agent_at(const StandIn& stand_in, const std::string& dir);

// The digest under which the stand-in stores the collector key.
std::string key_digest(const std::string& key);

}  // namespace zvtest

#endif  // BRIVEX_COLLECTOR_COLLECTOR_TEST_SUPPORT_H
