#include "collector/agent_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_map>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/spawn.h"
#include "collector/collector.h"
#include "util/fd.h"

namespace {

constexpr const char kPackageName[] = "brivexd";
constexpr const char kServiceName[] = "brivexd";
constexpr const char kSelfUpdateEnv[] = "BRIVEX_SELF_UPDATE=1";
constexpr const char kNoninteractiveEnv[] = "DEBIAN_FRONTEND=noninteractive";
// dpkg needs the system directories in PATH (ldconfig, start-stop-daemon),
// and the agent's own PATH must not choose the programs it runs.
constexpr const char kSystemPathEnv[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Longest path the plugin steps take.
constexpr size_t kPluginPathMax = 259;
// What a program may write that the agent reads back.
constexpr size_t kOutputMax = 64 * 1024;
// A plugins archive larger than this, unpacked, or with more members, is
// refused.
constexpr long long kPluginArchiveMaxBytes = 1LL << 30;
constexpr long kPluginArchiveMaxMembers = 100000;

// ---- running programs ----------------------------------------------------------------

std::string _join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

std::vector<const char*> _c_argv(const std::vector<std::string>& argv) {
  std::vector<const char*> c;
  c.reserve(argv.size() + 1);
  for (const std::string& a : argv) c.push_back(a.c_str());
  c.push_back(nullptr);
  return c;
}

// What a program wrote into an anonymous file, at most kOutputMax bytes.
std::string _read_back(int fd) {
  std::string text;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  while (text.size() < kOutputMax) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kOutputMax) text.resize(kOutputMax);
  return text;
}

// The last non-empty line of text, for a log line.
std::string _last_line(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = text.substr(start, end + 1 - start);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line.size() > 300 ? line.substr(0, 300) : line;
}

// One run of a program: its outcome and what it wrote.
struct Ran {
  ZvRunResult result;
  std::string out;
  std::string err;
};

// Runs argv with a deadline, its output collected (each stream into an
// anonymous file, so that a talkative program never blocks on a pipe).
Ran _run(const std::vector<std::string>& argv, int timeout_ms) {
  Ran ran;
  UniqueFd out(memfd_create("brivex-out", MFD_CLOEXEC));
  UniqueFd err(memfd_create("brivex-err", MFD_CLOEXEC));
  std::vector<const char*> c = _c_argv(argv);
  ran.result = zv_spawn_run(c.data(), out.get(), err.get(), timeout_ms);
  ran.out = _read_back(out.get());
  ran.err = _read_back(err.get());
  return ran;
}

std::string _describe(const ZvRunResult& result, int timeout_ms) {
  char buffer[256];
  return zv_spawn_describe(result, timeout_ms, buffer, sizeof buffer);
}

// Starts argv in a session of its own, detached from the agent (a child of
// a child that has already ended), standard streams on /dev/null. True when
// it was started; false with *error (an errno value).
bool _spawn_detached(const std::vector<std::string>& argv, int* error) {
  std::vector<const char*> c = _c_argv(argv);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    *error = errno;
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (child == 0) {
    // Only calls that are safe after fork in a process with threads.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!write(ends[1], &e, sizeof e);
      }
      _exit(0);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // Nothing else of the agent's stays open in a program that outlives it.
    if (ends[1] > 3) close_range(3, static_cast<unsigned>(ends[1]) - 1, 0);
    close_range(static_cast<unsigned>(ends[1]) + 1, ~0U, 0);
    struct sigaction defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(c[0], const_cast<char* const*>(c.data()));
    int e = errno;
    (void)!write(ends[1], &e, sizeof e);
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = read(ends[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    *error = e;
    return false;
  }
  return true;
}

bool _is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- the package checks --------------------------------------------------------------

// dpkg's order of one character of a version part: digits and the end 0,
// letters themselves, '~' before everything, other characters after letters.
int _version_order(int c) {
  if (c == 0 || isdigit(c)) return 0;
  if (isalpha(c)) return c;
  if (c == '~') return -1;
  return c + 256;
}

int _compare_part(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  auto at = [](std::string_view s, size_t k) -> int {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  };
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !isdigit(at(a, i))) || (j < b.size() && !isdigit(at(b, j)))) {
      int ac = _version_order(at(a, i));
      int bc = _version_order(at(b, j));
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    int first_diff = 0;
    while (isdigit(at(a, i)) && isdigit(at(b, j))) {
      if (first_diff == 0) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (isdigit(at(a, i))) return 1;
    if (isdigit(at(b, j))) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

struct Version {
  unsigned long long epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

Version _split_version(std::string_view text) {
  Version v;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    for (char c : text.substr(0, colon)) v.epoch = v.epoch * 10 + static_cast<unsigned>(c - '0');
    text.remove_prefix(colon + 1);
  }
  size_t hyphen = text.rfind('-');
  if (hyphen != std::string_view::npos) {
    v.revision = text.substr(hyphen + 1);
    text = text.substr(0, hyphen);
  }
  v.upstream = text;
  return v;
}

// The host's Debian architecture from uname's machine.
std::string _architecture_of_machine(const std::string& machine) {
  static const struct {
    const char* machine;
    const char* arch;
  } kMap[] = {{"x86_64", "amd64"},    {"aarch64", "arm64"},   {"i386", "i386"},
              {"i486", "i386"},       {"i586", "i386"},       {"i686", "i386"},
              {"armv7l", "armhf"},    {"ppc64le", "ppc64el"}, {"s390x", "s390x"},
              {"riscv64", "riscv64"}, {"mips64", "mips64el"}, {"loongarch64", "loong64"}};
  for (const auto& m : kMap) {
    if (machine == m.machine) return m.arch;
  }
  return machine;
}

std::string _host_architecture(const ZvUpdateSetup& setup) {
  if (!setup.architecture.empty()) return setup.architecture;
  Ran ran = _run({setup.dpkg, "--print-architecture"}, setup.check_timeout_ms);
  if (zv_spawn_succeeded(ran.result)) {
    std::string arch = ran.out.substr(0, ran.out.find('\n'));
    if (!arch.empty()) return arch;
  }
  struct utsname system;
  return uname(&system) == 0 ? _architecture_of_machine(system.machine) : "";
}

// "Name: value" lines of dpkg-deb --field; continuation lines are left out.
std::string _field(const std::string& text, const char* name) {
  const std::string prefix = std::string(name) + ":";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.size() >= prefix.size() &&
        strncasecmp(line.data(), prefix.c_str(), prefix.size()) == 0) {
      line.remove_prefix(prefix.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
      return std::string(line);
    }
    at = end + 1;
  }
  return "";
}

// A path a program takes as a file operand, never as an option.
std::string _operand(const std::string& path) { return path[0] == '-' ? "./" + path : path; }

std::string _printable(const std::string& text) {
  std::string out = text.size() > 100 ? text.substr(0, 100) + "..." : text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// ---- removing what the agent made ----------------------------------------------------

// Removes name in the directory parent with everything below it, never
// following a link (a link is removed itself). True when it is gone.
bool _remove_at(int parent, const char* name, int depth = 0) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > 256) return false;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueDir dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!_remove_at(dirfd(dir.get()), e->d_name, depth + 1)) ok = false;
  }
  dir.reset();
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

int zv_compare_debian_versions(std::string_view a, std::string_view b) {
  Version va = _split_version(a);
  Version vb = _split_version(b);
  if (va.epoch != vb.epoch) return va.epoch < vb.epoch ? -1 : 1;
  int diff = _compare_part(va.upstream, vb.upstream);
  if (diff != 0) return diff;
  return _compare_part(va.revision, vb.revision);
}

bool zv_valid_debian_version(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view epoch = text.substr(0, colon);
    if (epoch.empty() || epoch.size() > 9) return false;
    for (char c : epoch) {
      if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  Version v = _split_version(text);
  const size_t hyphen = text.rfind('-');
  const bool has_revision =
      hyphen != std::string_view::npos && (colon == std::string_view::npos || hyphen > colon);
  if (has_revision && v.revision.empty()) return false;
  if (v.upstream.empty() || !isdigit(static_cast<unsigned char>(v.upstream.front()))) return false;
  for (char c : v.upstream) {
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr(".+~-:", c)) return false;
  }
  for (char c : v.revision) {
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr(".+~", c)) return false;
  }
  return true;
}

std::vector<std::string> zv_dpkg_options(const std::string& admin_file) {
  static const char* const kAllowed[] = {"force-confold", "force-confnew", "force-confdef",
                                         "force-confmiss", "force-confask"};
  const std::vector<std::string> defaults = {"--force-confold", "--force-confdef"};
  UniqueFd fd(open(admin_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) {
      zv_log(ZV_LOG_WARN, 0, "cannot read %s: %s; using --force-confold --force-confdef",
             admin_file.c_str(), strerror(errno));
    }
    return defaults;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    zv_log(ZV_LOG_WARN, 0, "%s is not a regular file; using --force-confold --force-confdef",
           admin_file.c_str());
    return defaults;
  }
  std::string text;
  char buffer[1024];
  ssize_t n;
  while (text.size() < 16384 && (n = read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> options;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    std::string name = line.compare(0, 2, "--") == 0 ? line.substr(2) : line;
    bool allowed = false;
    for (const char* a : kAllowed) allowed = allowed || name == a;
    if (!allowed) {
      zv_log(ZV_LOG_WARN, 0, "%s: option \"%s\" left out (only --force-conf options are taken)",
             admin_file.c_str(), _printable(line).c_str());
      continue;
    }
    bool seen = false;
    for (const std::string& o : options) seen = seen || o == "--" + name;
    if (!seen) options.push_back("--" + name);
  }
  return options.empty() ? defaults : options;
}

bool zv_check_update_package(const std::string& path, const ZvUpdateSetup& setup,
                             ZvPackageFields* fields, std::string* reason) {
  char text[512];
  if (path.empty()) {
    *reason = "no package path";
    return false;
  }
  // The directory: only this user may write it, so the file stays the one
  // that was checked.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    *reason = dir + " is not a directory that only the agent may write";
    return false;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    snprintf(text, sizeof text, "cannot open %s: %s", path.c_str(),
             errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    *reason = text;
    return false;
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *reason = path + " is not a regular file of the agent's own";
    return false;
  }
  if (st.st_size <= 0 || st.st_size > setup.max_package_size) {
    snprintf(text, sizeof text, "%s has %lld bytes (at most %lld are accepted)", path.c_str(),
             static_cast<long long>(st.st_size), static_cast<long long>(setup.max_package_size));
    *reason = text;
    return false;
  }
  fd.reset();

  const std::vector<std::string> argv = {setup.dpkg_deb, "--field", _operand(path),
                                         "Package",      "Version", "Architecture"};
  Ran ran = _run(argv, setup.check_timeout_ms);
  if (!zv_spawn_succeeded(ran.result)) {
    std::string why = _last_line(ran.err);
    *reason = "not a Debian package: " + _join(argv) + ": " +
              _describe(ran.result, setup.check_timeout_ms) + (why.empty() ? "" : ": " + why);
    return false;
  }
  ZvPackageFields got;
  got.package = _field(ran.out, "Package");
  got.version = _field(ran.out, "Version");
  got.architecture = _field(ran.out, "Architecture");
  if (got.package != kPackageName) {
    *reason = "package \"" + _printable(got.package) + "\" is not " + kPackageName;
    return false;
  }
  const std::string host = _host_architecture(setup);
  if (got.architecture != "all" && got.architecture != host) {
    *reason =
        "architecture \"" + _printable(got.architecture) + "\" is not this host's (" + host + ")";
    return false;
  }
  if (!zv_valid_debian_version(got.version)) {
    *reason = "version \"" + _printable(got.version) + "\" is not a Debian version";
    return false;
  }
  if (zv_compare_debian_versions(got.version, setup.running_version) <= 0) {
    *reason = "version " + got.version + " is not newer than the running " + setup.running_version;
    return false;
  }
  *fields = got;
  return true;
}

ZvUpdateOutcome zv_install_update(const std::string& path, const std::string& lib_dir,
                                  const ZvUpdateSetup& setup) {
  ZvPackageFields fields;
  std::string reason;
  if (!zv_check_update_package(path, setup, &fields, &reason)) {
    zv_log(ZV_LOG_ERR, 0, "Upgrade refused: %s", reason.c_str());
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      zv_log(ZV_LOG_ERR, 0, "unlink failed for %s: %d", path.c_str(), errno);
    }
    return ZvUpdateOutcome::kRefused;
  }

  const bool systemd = _is_directory(setup.systemd_dir);
  const long stamp = static_cast<long>(time(nullptr));
  std::vector<std::string> dpkg = {setup.dpkg};
  for (const std::string& o : zv_dpkg_options(lib_dir + "/overwrite.conf")) dpkg.push_back(o);
  dpkg.push_back("-i");
  dpkg.push_back(_operand(path));
  std::vector<std::string> argv;
  int timeout_ms = setup.install_timeout_ms;
  if (systemd) {
    // A transient unit outside the agent's own service: a package script
    // that restarts the service cannot end the installation with it.
    argv = {setup.systemd_run,
            "--unit=brivexd-update-" + std::to_string(stamp),
            "--collect",
            "--wait",
            "--quiet",
            "--property=RuntimeMaxSec=" + std::to_string(setup.install_timeout_ms / 1000),
            std::string("--setenv=") + kSelfUpdateEnv,
            std::string("--setenv=") + kNoninteractiveEnv,
            std::string("--setenv=") + kSystemPathEnv,
            "--"};
    // The unit ends itself at its deadline; this one waits a little longer.
    timeout_ms += 30 * 1000;
  } else {
    argv = {setup.env, kSystemPathEnv, kSelfUpdateEnv, kNoninteractiveEnv};
  }
  argv.insert(argv.end(), dpkg.begin(), dpkg.end());
  zv_log(ZV_LOG_INFO, 0, "installing %s %s: %s", kPackageName, fields.version.c_str(),
         _join(argv).c_str());
  Ran ran = _run(argv, timeout_ms);
  ZvUpdateOutcome outcome;
  if (zv_spawn_succeeded(ran.result)) {
    outcome = ZvUpdateOutcome::kInstalled;
    zv_log(ZV_LOG_INFO, 0, "Upgrade installed: %s %s (exit code 0)", kPackageName,
           fields.version.c_str());
  } else {
    outcome = ZvUpdateOutcome::kFailed;
    const int status =
        ran.result.started && ran.result.error == 0 ? zv_spawn_exit_code(ran.result.status) : -1;
    zv_log(ZV_LOG_ERR, 0, "Upgrade failed, status %d", status);
    std::string why = _last_line(ran.err.empty() ? ran.out : ran.err);
    zv_log(ZV_LOG_ERR, 0, "%s: %s%s%s", _join(argv).c_str(),
           _describe(ran.result, timeout_ms).c_str(), why.empty() ? "" : ": ", why.c_str());
  }
  // Removed before the restart, which may end this process at any moment.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    zv_log(ZV_LOG_ERR, 0, "unlink failed for %s: %d", path.c_str(), errno);
  }

  // The restart, requested whatever the installation did: a failed one
  // restarts the agent unchanged.
  const std::vector<std::string> restart = {setup.systemctl, "restart", kServiceName};
  if (systemd) {
    std::vector<std::string> request = {setup.systemd_run, "--no-block", "--collect",
                                        "--unit=brivexd-restart-" + std::to_string(stamp), "--"};
    request.insert(request.end(), restart.begin(), restart.end());
    Ran asked = _run(request, setup.restart_timeout_ms);
    if (!asked.result.started) {
      zv_log(ZV_LOG_INFO, 0, "could not execute cmd:%s, err:%s", _join(request).c_str(),
             strerror(asked.result.error));
    } else if (!zv_spawn_succeeded(asked.result)) {
      std::string why = _last_line(asked.err);
      zv_log(ZV_LOG_ERR, 0, "%s: %s%s%s", _join(request).c_str(),
             _describe(asked.result, setup.restart_timeout_ms).c_str(), why.empty() ? "" : ": ",
             why.c_str());
    } else {
      zv_log(ZV_LOG_INFO, 0, "restart requested: %s", _join(request).c_str());
    }
  } else {
    int error = 0;
    if (!_spawn_detached(restart, &error)) {
      zv_log(ZV_LOG_INFO, 0, "could not execute cmd:%s, err:%s", _join(restart).c_str(),
             strerror(error));
    } else {
      zv_log(ZV_LOG_INFO, 0, "restart requested: %s", _join(restart).c_str());
    }
  }
  return outcome;
}

namespace {

// ---- the plugins archive -------------------------------------------------------------

// Octal number of a header field (GNU base-256 numbers are refused).
bool _octal(const unsigned char* field, size_t size, long long* value) {
  long long v = 0;
  size_t i = 0;
  if (size > 0 && (field[0] & 0x80)) return false;
  while (i < size && field[i] == ' ') ++i;
  bool any = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (1LL << 50)) return false;
    v = v * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < size; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  *value = v;
  return any;
}

std::string _text(const unsigned char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Why a member name is refused, or "".
std::string _bad_name(const std::string& name) {
  if (name.empty()) return "a member without a name";
  if (name.find('\0') != std::string::npos) return "a name with a NUL character";
  if (name[0] == '/') return "an absolute name: " + _printable(name);
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (name.compare(at, end - at, "..") == 0 && end - at == 2) {
      return "a \"..\" component: " + _printable(name);
    }
    at = end + 1;
  }
  return "";
}

// The "path" and "linkpath" records of a pax extended header, or "" (false
// when the header is malformed). GNU tar names the member by
// "GNU.sparse.name" before "path", wherever each stands: so does this.
bool _pax_names(const std::string& data, std::string* path, std::string* linkpath) {
  bool sparse_named = false;
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) return false;
    long long length = 0;
    for (size_t i = at; i < space; ++i) {
      if (!isdigit(static_cast<unsigned char>(data[i]))) return false;
      length = length * 10 + (data[i] - '0');
      if (length > static_cast<long long>(data.size())) return false;
    }
    if (length <= static_cast<long long>(space - at) + 1 ||
        at + static_cast<size_t>(length) > data.size() || data[at + length - 1] != '\n') {
      return false;
    }
    std::string record = data.substr(space + 1, at + length - 1 - (space + 1));
    size_t equals = record.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = record.substr(0, equals);
    if (key == "GNU.sparse.name" || (key == "path" && !sparse_named)) *path = record.substr(equals + 1);
    if (key == "GNU.sparse.name") sparse_named = true;
    if (key == "linkpath") *linkpath = record.substr(equals + 1);
    at += static_cast<size_t>(length);
  }
  return true;
}

// The components of a relative path, without empty and "." ones.
std::vector<std::string> _components(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    at = end + 1;
  }
  return out;
}

// The first count parts joined by "/".
std::string _joined(const std::vector<std::string>& parts, size_t count = ~size_t{0}) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The target of the link at a path of the tree (normalised as _components
// joins it), or null when that path is no link.
using LinkAt = std::function<const std::string*(const std::string&)>;

// The lookup of links gathered by their path.
LinkAt _links_of(const std::unordered_map<std::string, std::string>& links) {
  return [&links](const std::string& path) -> const std::string* {
    auto found = links.find(path);
    return found == links.end() ? nullptr : &found->second;
  };
}

// True when the symbolic link at name (a path of the tree) with target
// leads to a place inside the tree: a relative target, walked from the
// link's own folder, where no ".." leaves the root, also after following
// the links met on the way (as the kernel would: ".." after a link is the
// parent of where the link leads). Forty links on the way count as a loop.
bool _link_stays_inside(const std::string& name, const std::string& target,
                        const LinkAt& link_at) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> at = _components(name);
  if (at.empty()) return false;
  at.pop_back();
  std::vector<std::string> todo = _components(target);  // walked from its back
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const std::string* next = link_at(_joined(at));
    if (!next) continue;
    if (++links > 40 || next->empty() || (*next)[0] == '/') return false;
    at.pop_back();
    std::vector<std::string> more = _components(*next);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return true;
}

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};
using UniqueGz = std::unique_ptr<gzFile_s, GzCloser>;

// Reads exactly size bytes; false at the end or on an error.
bool _gz_read(gzFile gz, void* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    int n = gzread(gz, static_cast<char*>(into) + done, static_cast<unsigned>(size - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Skips size bytes; false when the archive ends first.
bool _gz_skip(gzFile gz, long long size) {
  char buffer[65536];
  while (size > 0) {
    size_t step =
        size < static_cast<long long>(sizeof buffer) ? static_cast<size_t>(size) : sizeof buffer;
    if (!_gz_read(gz, buffer, step)) return false;
    size -= static_cast<long long>(step);
  }
  return true;
}

// One member of the plugins archive, as the checks after reading it need it.
struct ArchiveMember {
  std::string name;  // its components joined by "/" ("" the tree itself)
  std::string shown;
  bool link;
};

// The links of a whole archive: each one must stay inside the tree, and no
// other member may lie below one or share its name (tar would write
// through it, or replace it).
std::string _check_archive_links(const std::vector<ArchiveMember>& members,
                                 const std::unordered_map<std::string, std::string>& links) {
  if (links.empty()) return "";
  const LinkAt link_at = _links_of(links);
  std::unordered_map<std::string, int> seen;
  for (const ArchiveMember& m : members) seen[m.name] += 1;
  for (const ArchiveMember& m : members) {
    if (m.link) {
      const std::string& target = links.at(m.name);
      if (m.name.empty() || !_link_stays_inside(m.name, target, link_at)) {
        return "a link leaving the tree: " + m.shown + " -> " + _printable(target);
      }
      if (seen[m.name] > 1) return "a link with the name of another member: " + m.shown;
    }
    const std::vector<std::string> parts = _components(m.name);
    for (size_t n = 1; n < parts.size(); ++n) {
      if (links.count(_joined(parts, n))) return "a member below a link: " + m.shown;
    }
  }
  return "";
}

// Reads the gzip-compressed tar archive at path and answers "" when every
// member is a regular file, a directory, or a symbolic link that stays
// inside the tree, with a relative name without a ".." component; else why
// not.
std::string _check_plugin_archive(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open it: " + std::string(strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "not a regular file";
  }
  UniqueGz gz(gzdopen(fd, "rb"));
  if (!gz) {
    close(fd);
    return "cannot read it";
  }
  unsigned char header[512];
  long long total = 0;
  long count = 0;
  std::string long_name;  // from a GNU 'L' or pax header, for the next member
  std::string long_link;  // from a GNU 'K' or pax header, for the next member
  std::vector<ArchiveMember> members;
  std::unordered_map<std::string, std::string> links;  // name -> target
  bool first = true;
  for (;;) {
    if (!_gz_read(gz.get(), header, sizeof header)) {
      return first ? "not a gzip-compressed tar archive" : "the archive ends early";
    }
    if (first && gzdirect(gz.get())) return "not gzip-compressed";
    first = false;
    bool zero = true;
    for (unsigned char c : header) zero = zero && c == 0;
    if (zero) {
      if (!long_name.empty() || !long_link.empty()) return "the archive ends after a name header";
      return _check_archive_links(members, links);
    }
    long long checksum = 0;
    if (!_octal(header + 148, 8, &checksum)) return "not a tar archive (no checksum)";
    long long sum = 0;
    long long signed_sum = 0;  // what some old writers computed
    for (size_t i = 0; i < sizeof header; ++i) {
      const bool field = i >= 148 && i < 156;
      sum += field ? ' ' : header[i];
      signed_sum += field ? ' ' : static_cast<signed char>(header[i]);
    }
    if (sum != checksum && signed_sum != checksum) return "not a tar archive (bad checksum)";
    long long size = 0;
    if (!_octal(header + 124, 12, &size)) return "a member size that cannot be read";
    total += size;
    if (total > kPluginArchiveMaxBytes || ++count > kPluginArchiveMaxMembers) {
      return "more than the plugins may hold";
    }
    const long long padded = (size + 511) / 512 * 512;
    const char type = static_cast<char>(header[156]);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (size > 65536) return "a name header too large";
      std::string data(static_cast<size_t>(padded), '\0');
      if (!_gz_read(gz.get(), data.data(), data.size())) return "the archive ends early";
      data.resize(static_cast<size_t>(size));
      if (type == 'L') {
        long_name = data.substr(0, data.find('\0'));
      } else if (type == 'K') {
        long_link = data.substr(0, data.find('\0'));
      } else {
        std::string named, linked;
        if (!_pax_names(data, &named, &linked)) return "a malformed pax header";
        if (type == 'g' && (!named.empty() || !linked.empty())) {
          return "a global pax header with a path";
        }
        if (type == 'x' && !named.empty()) long_name = named;
        if (type == 'x' && !linked.empty()) long_link = linked;
      }
      continue;
    }
    std::string name = long_name;
    std::string link = long_link;
    long_name.clear();
    long_link.clear();
    if (name.empty()) {
      name = _text(header, 100);
      const bool posix = memcmp(header + 257, "ustar\0", 6) == 0;
      std::string prefix = posix ? _text(header + 345, 155) : "";
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (link.empty()) link = _text(header + 157, 100);
    std::string bad = _bad_name(name);
    if (!bad.empty()) return bad;
    switch (type) {
      case '0':
      case '\0':
      case '7':
      case '5':
      case '2':
        break;
      case '1':
        return "a link: " + _printable(name);
      case '3':
      case '4':
        return "a device: " + _printable(name);
      case '6':
        return "a FIFO: " + _printable(name);
      default:
        return std::string("a member of type '") +
               (isprint(static_cast<unsigned char>(type)) ? type : '?') + "': " + _printable(name);
    }
    ArchiveMember member{_joined(_components(name)), _printable(name), type == '2'};
    if (member.link) links[member.name] = link;
    members.push_back(std::move(member));
    if (type != '5' && !_gz_skip(gz.get(), padded)) return "the archive ends early";
  }
}

// Why the tree open at fd (taken over) holds something other than regular
// files, directories and symbolic links, or "" (never following a link); the
// links are gathered in *links by their path below the tree (rel). The agent
// made every entry: none keeps a set-id bit or the write bits for group and
// others that an archive asked for (the agent runs with umask 0).
std::string _bad_entry(int fd, const std::string& shown, const std::string& rel,
                       std::unordered_map<std::string, std::string>* links, int depth = 0) {
  if (depth > 256) {
    close(fd);
    return "a tree too deep";
  }
  UniqueDir dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return "cannot read " + shown;
  }
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string below = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    struct stat st;
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return "cannot examine " + shown + "/" + e->d_name;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlinkat(dirfd(dir.get()), e->d_name, target, sizeof target);
      if (n < 0 || n == static_cast<ssize_t>(sizeof target)) {
        return "cannot read the link " + shown + "/" + e->d_name;
      }
      (*links)[below] = std::string(target, static_cast<size_t>(n));
      continue;  // a link has no mode of its own
    }
    if (S_ISDIR(st.st_mode)) {
      int sub =
          openat(dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return "cannot open " + shown + "/" + e->d_name;
      std::string bad = _bad_entry(sub, shown + "/" + e->d_name, below, links, depth + 1);
      if (!bad.empty()) return bad;
    } else if (!S_ISREG(st.st_mode)) {
      return shown + "/" + e->d_name + " is neither a file nor a directory";
    }
    const mode_t mode = st.st_mode & 0755;
    if ((st.st_mode & 07777) != mode && fchmodat(dirfd(dir.get()), e->d_name, mode, 0) != 0) {
      return "cannot change the mode of " + shown + "/" + e->d_name;
    }
  }
  return "";
}

// Why the extracted tree open at fd (taken over) is not fit to be the
// plugins, or "": what _bad_entry looks at, and every link it holds stays
// inside it.
std::string _bad_tree(int fd, const std::string& shown) {
  std::unordered_map<std::string, std::string> links;
  std::string bad = _bad_entry(fd, shown, "", &links);
  if (!bad.empty()) return bad;
  const LinkAt link_at = _links_of(links);
  for (const auto& [name, target] : links) {
    if (!_link_stays_inside(name, target, link_at)) {
      return "a link leaving the tree: " + _printable(name) + " -> " + _printable(target);
    }
  }
  return "";
}

bool _exists_at(int parent, const char* name) {
  struct stat st;
  return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves every entry of from that to does not hold into to (renamed, never
// followed); false when one could not be moved.
bool _move_entries(const std::string& from, const std::string& to) {
  UniqueFd to_fd(open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int from_fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!to_fd || from_fd < 0) {
    if (from_fd >= 0) close(from_fd);
    return false;
  }
  UniqueDir dir(fdopendir(from_fd));
  if (!dir) {
    close(from_fd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  bool ok = true;
  for (const std::string& n : names) {
    if (_exists_at(to_fd.get(), n.c_str())) continue;  // the archive's member wins
    if (renameat(dirfd(dir.get()), n.c_str(), to_fd.get(), n.c_str()) != 0) {
      zv_log(ZV_LOG_ERR, 0, "rename failed from %s/%s to %s: %s", from.c_str(), n.c_str(),
             to.c_str(), strerror(errno));
      ok = false;
    }
  }
  return ok;
}

// Removes path (and what is below it) when it is there, never following a
// link; logged when it stays.
bool _remove_tree(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && _remove_at(fd.get(), name.c_str())) return true;
  zv_log(ZV_LOG_ERR, 0, "cannot remove %s: %s", path.c_str(), strerror(errno));
  return false;
}

}  // namespace

bool zv_update_plugins(const std::string& lib_dir, const ZvUpdateSetup& setup) {
  const std::string plugins = lib_dir + "/plugins";
  const std::string git = plugins + "/libexec/" + ".git";
  const std::string staged = lib_dir + "/plugins2";
  const std::string archive = staged + "/zv_polled.tgz";
  const std::string fresh = lib_dir + "/.plugins.new";
  const std::string old = lib_dir + "/.plugins.old";
  for (const std::string* p : {&git, &archive, &fresh, &old}) {
    if (p->size() > kPluginPathMax) return false;
  }
  struct stat st;
  if (lstat(git.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  if (lstat(staged.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    zv_log(ZV_LOG_ERR, 0, "plugins not installed: %s is not a directory", staged.c_str());
    return false;
  }
  if (lstat(archive.c_str(), &st) != 0) return false;

  std::string bad = _check_plugin_archive(archive);
  if (!bad.empty()) {
    zv_log(ZV_LOG_ERR, 0, "plugins archive %s refused: %s", archive.c_str(), bad.c_str());
    return false;
  }
  // Leftovers of an attempt that did not end are the agent's own.
  if (!_remove_tree(fresh) || !_remove_tree(old)) return false;
  if (mkdir(fresh.c_str(), 0755) != 0) {
    zv_log(ZV_LOG_ERR, 0, "mkdir failed for %s: %s", fresh.c_str(), strerror(errno));
    return false;
  }
  const std::vector<std::string> argv = {setup.tar,
                                         "-xzf",
                                         _operand(archive),
                                         "-C",
                                         fresh,
                                         "--no-same-owner",
                                         "--no-same-permissions"};
  Ran ran = _run(argv, setup.plugin_timeout_ms);
  if (!zv_spawn_succeeded(ran.result)) {
    std::string why = _last_line(ran.err);
    if (!ran.result.started) {
      zv_log(ZV_LOG_ERR, 0, "could not execute cmd:%s, err:%s", _join(argv).c_str(),
             strerror(ran.result.error));
    } else {
      zv_log(ZV_LOG_ERR, 0, "%s: %s%s%s", _join(argv).c_str(),
             _describe(ran.result, setup.plugin_timeout_ms).c_str(), why.empty() ? "" : ": ",
             why.c_str());
    }
    _remove_tree(fresh);
    return false;
  }
  int fresh_fd = open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bad = fresh_fd < 0 ? "cannot open " + fresh : _bad_tree(fresh_fd, fresh);
  if (!bad.empty()) {
    zv_log(ZV_LOG_ERR, 0, "plugins archive %s refused: %s", archive.c_str(), bad.c_str());
    _remove_tree(fresh);
    return false;
  }
  // The rest of the staging directory goes along, as it always did.
  if (!_move_entries(staged, fresh)) {
    _remove_tree(fresh);
    return false;
  }
  // The old plugins stay in place until the new ones are complete.
  const bool had_old = lstat(plugins.c_str(), &st) == 0;
  if (had_old && rename(plugins.c_str(), old.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "rename failed from %s to %s: %s", plugins.c_str(), old.c_str(),
           strerror(errno));
    _remove_tree(fresh);
    return false;
  }
  if (rename(fresh.c_str(), plugins.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "rename failed from %s to %s: %s", fresh.c_str(), plugins.c_str(),
           strerror(errno));
    if (had_old) rename(old.c_str(), plugins.c_str());
    _remove_tree(fresh);
    return false;
  }
  if (had_old) _remove_tree(old);
  _remove_tree(staged);
  zv_log(ZV_LOG_INFO, 0, "plugins installed from %s", archive.c_str());
  return true;
}

bool zv_reload_plugins(const std::string& lib_dir, const ZvUpdateSetup& setup) {
  const std::string dir = lib_dir + "/plugins/libexec/";
  const std::vector<std::vector<std::string>> commands = {
      {setup.git, "-C", dir, "stash"},
      {setup.git, "-C", dir, "pull", "origin", "master"},
      {setup.git, "-C", dir, "stash", "pop"},
  };
  for (const std::vector<std::string>& argv : commands) {
    Ran ran = _run(argv, setup.plugin_timeout_ms);
    if (!ran.result.started) {
      zv_log(ZV_LOG_ERR, 0, "system() could not fork.");
      zv_log(ZV_LOG_ERR, 0, "could not execute cmd:%s, err:%s", _join(argv).c_str(),
             strerror(ran.result.error));
      return false;
    }
    if (zv_spawn_succeeded(ran.result)) {
      zv_log(ZV_LOG_INFO, 0, "%s: exit code 0", _join(argv).c_str());
    } else {
      std::string why = _last_line(ran.err);
      zv_log(ZV_LOG_WARN, 0, "%s: %s%s%s", _join(argv).c_str(),
             _describe(ran.result, setup.plugin_timeout_ms).c_str(), why.empty() ? "" : ": ",
             why.c_str());
    }
  }
  return true;
}

void _do_collector_update() {
  zv_install_update(zv_update_package_path(), g_collection_path.lib_dir, ZvUpdateSetup());
}

void update_plugins_dir() { zv_update_plugins(g_collection_path.lib_dir, ZvUpdateSetup()); }

bool reload_plugins_dir() { return zv_reload_plugins(g_collection_path.lib_dir, ZvUpdateSetup()); }
