// Runs build/bin programs the way their users do, inside private mount and
// IPC namespaces: every fixed directory of the agent (/etc, /opt, /run,
// /tmp, /usr/share, /dev) is overlaid with a throwaway layer, so the program
// sees the real files but every write lands in the layer, and /dev/log is a
// socket of the sandbox that collects what the program sends to syslog.
//
// A new sandbox holds /etc/brivex/brivex.conf with "Tenant 1" (the default
// tenant would stop the agent); WriteFile replaces it.
//
//   Sandbox box;
//   box.WriteFile("etc/brivex/brivex.conf", "Tenant 12.5\n");
//   Sandbox::Result r = box.Run({"-p"});           // waits for the exit
//   pid_t pid = box.Start({"-D"});                 // runs on; Stop(pid) ends it
#ifndef BRIVEX_TESTS_DAEMON_SANDBOX_H
#define BRIVEX_TESTS_DAEMON_SANDBOX_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Sandbox {
 public:
  struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
  };

  // kSystem also overlays /usr, /var/lib, /var/log and /var/cache (for
  // package installations: the package database, programs, logs and the
  // caches that triggers refresh).
  enum class Dirs { kAgent, kSystem };
  explicit Sandbox(Dirs dirs = Dirs::kAgent);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // False when private namespaces or overlays cannot be made here.
  static bool Available();

  // The sandbox's own folders, outside the overlaid directories.
  const std::string& root() const { return root_; }
  std::string data_dir() const { return root_ + "/data"; }
  std::string pid_dir() const { return root_ + "/pid"; }

  // Puts a file into the layer of a fixed directory ("etc/brivex/x" appears
  // at /etc/brivex/x inside the sandbox).
  void WriteFile(const std::string& fixed_path, const std::string& text) const;
  // The file as the program left it in the layer, or "" when missing.
  std::string ReadLayer(const std::string& fixed_path) const;
  // Where fixed_path lies in its layer (to plant links or folders there).
  std::string LayerPath(const std::string& fixed_path) const;

  // The arguments every agent run gets: its data and pid directories.
  std::vector<std::string> AgentArgs(std::vector<std::string> extra) const;

  // Runs program (a path) with args in the sandbox and waits up to timeout.
  Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::seconds timeout = std::chrono::seconds(30));
  // Runs build/bin/brivexd with args (no directories added).
  Result Run(const std::vector<std::string>& args,
             std::chrono::seconds timeout = std::chrono::seconds(30));

  // Starts brivexd with args and returns at once; its output is collected
  // until Stop. The pid is brivexd's own.
  pid_t Start(const std::vector<std::string>& args);
  // The same for another program (a path inside the sandbox, such as an
  // installed /usr/sbin/brivexd). The pid is the program's own.
  pid_t StartProgram(const std::string& program, const std::vector<std::string>& args);
  // Output collected so far from the started process.
  std::string StartedOut();
  std::string StartedErr();
  // Sends sig to pid and waits for the started process to end; its result.
  Result Stop(pid_t pid, int sig = 15, std::chrono::seconds timeout = std::chrono::seconds(30));
  // Waits for the started process to end by itself.
  Result Wait(std::chrono::seconds timeout = std::chrono::seconds(30));

  // Every syslog line received so far (the text after "brivexd[pid]: ").
  std::vector<std::string> SyslogLines();

  // Waits until pred() holds or timeout passes; the last value of pred().
  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The pid read from the sandbox's pid file, or 0.
  pid_t PidFromFile() const;

 private:
  std::vector<std::string> _command(const std::string& program,
                                    const std::vector<std::string>& args) const;
  pid_t _spawn(const std::vector<std::string>& argv, int* out_fd, int* err_fd);
  void _syslog_loop();
  void _pump();

  std::string root_;
  std::vector<std::string> overlaid_;
  int syslog_fd_ = -1;
  std::thread syslog_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> syslog_lines_;

  // The started process.
  pid_t started_ = -1;
  int started_out_ = -1;
  int started_err_ = -1;
  std::string started_out_text_;
  std::string started_err_text_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Attaches the System V segment of key from inside the IPC namespace of pid
// (a thread of its own enters it: the namespace is the thread's, the
// attachment the whole process's); *size gets its size when given. Null
// while there is none.
void* AttachInNamespace(pid_t pid, key_t key, size_t* size = nullptr);

// The agent binary and the source folder.
std::string BrivexdPath();
std::string SourcePath(const std::string& relative);

#define SKIP_WITHOUT_SANDBOX()                                                    \
  do {                                                                            \
    if (!Sandbox::Available())                                                    \
      GTEST_SKIP() << "private mount/IPC namespaces with overlays are not available here"; \
  } while (0)

#endif  // BRIVEX_TESTS_DAEMON_SANDBOX_H
