// The stand-in collector (build/bin/brivex-collector) for the tests that run
// brivexd against it: certificates, the files it serves and its store in a
// directory of the test, the program on a free loopback port, stopped by its
// pid.
#ifndef BRIVEX_TESTS_DAEMON_STAND_IN_COLLECTOR_H
#define BRIVEX_TESTS_DAEMON_STAND_IN_COLLECTOR_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Starts argv in a process group of its own, standard input from /dev/null,
// standard output into out_path and standard error into err_path (each
// /dev/null when empty); the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::string& err_path);

class StandInCollector {
 public:
  // The program's path.
  static std::string Program();

  // Makes the certificates in dir/certs (created with dir).
  explicit StandInCollector(const std::string& dir);
  ~StandInCollector();
  StandInCollector(const StandInCollector&) = delete;
  StandInCollector& operator=(const StandInCollector&) = delete;

  // Serves text as the file of option flag ("--script", "--log-config",
  // "--pd-config", ...): writes it into the directory, replacing the file at
  // once (the collector reads it at each request), and passes the option at
  // the next Start.
  void Serve(const std::string& flag, const std::string& text);

  // Starts the program on 127.0.0.1 port 0 with the served files and extra
  // arguments and waits for its "listening on https://HOST:PORT" line; false
  // when it did not come.
  bool Start(const std::vector<std::string>& extra = {});
  // Stops it (SIGTERM to its pid) and waits for it.
  void Stop();

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  int port() const { return port_; }
  std::string ca() const { return dir_ + "/certs/ca.pem"; }
  std::string store() const { return dir_ + "/store"; }
  std::string uploads() const { return store() + "/uploads"; }
  // What the program wrote to standard output and standard error so far.
  std::string output() const;
  std::string errors() const;

  // The part called name of every upload stored so far that has one (the
  // paths, in the order of the uploads' names).
  std::vector<std::string> Parts(const std::string& name) const;

 private:
  std::string dir_;
  bool made_ = false;
  std::vector<std::pair<std::string, std::string>> served_;  // option, file
  pid_t pid_ = -1;
  std::string address_;
  int port_ = 0;
};

#endif  // BRIVEX_TESTS_DAEMON_STAND_IN_COLLECTOR_H
