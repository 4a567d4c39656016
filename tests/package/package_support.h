// What the package tests share: the packages under test (built once per
// build folder and reused while their inputs stay the same), a sandbox with
// its own package database and stand-ins for the service manager, and a
// picture of the host's own installation to prove that nothing leaked.
#ifndef BRIVEX_TESTS_PACKAGE_PACKAGE_SUPPORT_H
#define BRIVEX_TESTS_PACKAGE_PACKAGE_SUPPORT_H

#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/package/unit_file.h"

struct TestPackages {
  std::string current;       // the agent's own version (base/version.h)
  std::string next;          // a higher version with the marker file
  std::string next_version;  // its Version
  std::string error;         // why they could not be built, or empty
};

// The marker file of the next package and its text.
inline constexpr const char kMarkerPath[] = "/usr/share/brivex/lib/secure/64/upgrade-marker";
inline constexpr const char kMarkerText[] = "built by the package tests\n";
// Where the stand-ins record their calls, one line each ("systemctl ARGS").
inline constexpr const char kServiceCalls[] = "var/log/brivex-service-calls";

// Builds both packages with scripts/package.sh into the build folder
// (tests/package/), at most once at a time, and again only when an input
// changed. Every test process calls it; the first one builds.
const TestPackages& BuiltPackages();

// The agent's version text from base/version.h.
std::string AgentVersion();

// A sandbox for dpkg: /usr, /var/lib, /var/log and /var/cache overlaid as
// well; stand-ins for systemctl and deb-systemd-invoke in its /usr/bin that
// record their arguments; /run/systemd/system present when systemd_runs
// (as on a booted host), absent otherwise (as in a chroot). The sandbox's
// default brivex.conf is taken away, so that the package brings its own.
class PackageBox {
 public:
  explicit PackageBox(bool systemd_runs);

  Sandbox& box() { return box_; }
  // True when a program run in the sandbox is in another mount namespace
  // than this process and sees overlays over /etc, /usr, /var/lib,
  // /var/log and /var/cache; *why says what is wrong otherwise.
  bool Private(std::string* why);
  // dpkg with args inside the sandbox, non-interactive; env adds
  // "NAME=value" entries.
  Sandbox::Result Dpkg(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {});
  // A shell command line inside the sandbox (fixed texts of the tests only).
  Sandbox::Result Shell(const std::string& command);
  // The recorded calls of the stand-ins, and forgetting them.
  std::vector<std::string> ServiceCalls() const;
  void ClearServiceCalls() const;
  // The installed package's status ("install ok installed 0.182.0"), or
  // "" when dpkg does not know it, inside the sandbox.
  std::string Status();
  // Whether path exists inside the sandbox (not following a final link).
  bool Exists(const std::string& path);

 private:
  Sandbox box_;
};

// Where the package puts its unit.
inline constexpr const char kUnitPath[] = "/lib/systemd/system/brivexd.service";

// The installed unit followed the way systemd follows it, as far as the
// tests need: ExecStart started in the sandbox, the Type telling which pid
// is the main one (for Type=forking the one PIDFile names once the parent
// exited), the main pid stopped with KillSignal. One service at a time
// (the sandbox follows one started process).
//
//   ServiceUnit service(pb);
//   ASSERT_TRUE(service.Followable(&why)) << why;
//   pid_t main_pid = service.Start(&why);
//   Sandbox::Result end = service.Stop(main_pid);
class ServiceUnit {
 public:
  // Reads the unit installed in the sandbox.
  explicit ServiceUnit(PackageBox& pb);

  // True when the unit is one this runner can follow (a known Type, an
  // ExecStart, no ExecStop, a known stop signal); *why says otherwise.
  bool Followable(std::string* why) const;
  const UnitFile& unit() const { return unit_; }
  const std::string& type() const { return type_; }
  // ExecStart's program and its arguments.
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  int stop_signal() const { return unit_.KillSignal(); }

  // Starts ExecStart; the main pid, or -1 with *why.
  pid_t Start(std::string* why);
  // Sends the stop signal to the main pid and waits for it to end.
  Sandbox::Result Stop(pid_t main_pid);

 private:
  PackageBox& pb_;
  UnitFile unit_;
  std::string type_;
  std::string program_;
  std::vector<std::string> args_;
};

// What the host's own package database and fixed paths say about brivexd:
// compared before and after a test, it must not change.
std::string HostPicture();

#endif  // BRIVEX_TESTS_PACKAGE_PACKAGE_SUPPORT_H
