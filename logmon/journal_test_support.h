// Journals of a test's own: entries written in the journal's export format
// and turned into journal files by Debian's systemd-journal-remote, in a
// folder the test owns (never the host's journal).
//
//   JournalWriter w(dir + "/journal");             // made 0755
//   w.Write("remote.journal", {{"alpha.service", "alpha", 6, "hello"}});
//   w.Rotate("remote.journal");                    // archived; the next write makes a new one
#ifndef BRIVEX_LOGMON_JOURNAL_TEST_SUPPORT_H
#define BRIVEX_LOGMON_JOURNAL_TEST_SUPPORT_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace journal_test {

inline const char* RemoteProgram() {
  for (const char* p :
       {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// One entry; an empty unit or identifier leaves the field out, a realtime
// of 0 takes the writer's clock.
struct Entry {
  std::string unit;
  std::string identifier;
  int priority = 6;
  std::string message;
  uint64_t realtime_us = 0;
};

class JournalWriter {
 public:
  explicit JournalWriter(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    clock_us_ = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  }
  const std::string& dir() const { return dir_; }

  // Appends the entries to the journal file name (made when missing): true
  // when systemd-journal-remote took them all.
  bool Write(const std::string& name, const std::vector<Entry>& entries) {
    const std::string exported = dir_ + "/.export";
    {
      std::ofstream out(exported, std::ios::binary);
      for (const Entry& e : entries) {
        const uint64_t realtime = e.realtime_us ? e.realtime_us : (clock_us_ += 1000);
        monotonic_us_ += 1000;
        out << "__REALTIME_TIMESTAMP=" << realtime << "\n"
            << "__MONOTONIC_TIMESTAMP=" << monotonic_us_ << "\n"
            << "_BOOT_ID=" << kBootId << "\n";
        if (!e.unit.empty()) out << "_SYSTEMD_UNIT=" << e.unit << "\n";
        if (!e.identifier.empty()) out << "SYSLOG_IDENTIFIER=" << e.identifier << "\n";
        out << "PRIORITY=" << e.priority << "\n";
        // The binary form: a message may hold any byte.
        out << "MESSAGE\n";
        const uint64_t size = e.message.size();
        for (int i = 0; i < 8; ++i) out.put(static_cast<char>((size >> (8 * i)) & 0xff));
        out << e.message << "\n\n";
      }
    }
    const std::string command = std::string(RemoteProgram()) + " --output='" + dir_ + "/" + name +
                                "' '" + exported + "' >/dev/null 2>&1";
    const int status = system(command.c_str());
    unlink(exported.c_str());
    return status == 0;
  }

  // Archives the file as journald does at a rotation, under a new name
  // ("<base>@<n>-rotated.journal"), so that the next Write to name makes a
  // new file.
  bool Rotate(const std::string& name) {
    const std::string base = name.substr(0, name.size() - 8);  // without ".journal"
    const std::string archived =
        dir_ + "/" + base + "@" + std::to_string(++rotations_) + "-rotated.journal";
    return rename((dir_ + "/" + name).c_str(), archived.c_str()) == 0;
  }

  static constexpr const char* kBootId = "0123456789abcdef0123456789abcdef";

 private:
  std::string dir_;
  uint64_t clock_us_ = 0;
  uint64_t monotonic_us_ = 1000000;
  int rotations_ = 0;
};

}  // namespace journal_test

#endif  // BRIVEX_LOGMON_JOURNAL_TEST_SUPPORT_H
