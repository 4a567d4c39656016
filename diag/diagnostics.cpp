#include "diag/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/collection_path.h"
#include "base/logging.h"
#include "base/spawn.h"
#include "base/version.h"
#include "config/proxy_cipher.h"
#include "diag/tar.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "polled/java_runtime.h"
#include "polled/pd_config.h"
#include "proc/shm_dump.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kDirMode = 0700;
constexpr int kMaxDepth = 16;                         // folders below a copied tree's top
constexpr off_t kMaxScrubbedSize = 16 * 1024 * 1024;  // a configuration file read whole
constexpr size_t kMinSecretLength = 4;                // shorter values would scrub at random
constexpr char kRedacted[] = "<redacted>";
constexpr char kPollFile[] = "brivex_poll.conf";
constexpr char kActiveCopy[] = ".brivex-active.diag.tar.gz";
constexpr char kWorkSuffix[] = ".work";
// Left in every working folder the agent makes, so that a stale one can be
// told from a folder of someone else's (such as /root, a 0700 folder of root
// too) before it is removed.
constexpr char kFolderMark[] = ".brivex-diag-folder";

ZvDiagSystemFileFn g_system_file_writer = nullptr;

// Files of the configuration directory that are secrets themselves.
bool _is_secret_file(const char* name) {
  return strcmp(name, "collector.key") == 0 || strcmp(name, kZvProxyKeyFile) == 0;
}

std::string _join(const std::string& directory, const char* name) { return directory + "/" + name; }

const char* _type_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// ---- Creating inside the bundle --------------------------------------------------

// Creates name in the open directory dir for writing: exclusively, never
// through a link, mode 0660 whatever the umask. -1 on failure (logged).
int _create_at(int dir, const char* name, const std::string& shown) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE,
                  kFileMode);
  if (fd < 0) {
    zv_log(ZV_LOG_ERR, 0, "unable to open output %s: %s", shown.c_str(), strerror(errno));
    return -1;
  }
  if (fchmod(fd, kFileMode) != 0) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: chmod %s: %s", shown.c_str(), strerror(errno));
  }
  return fd;
}

// Makes the folder name in dir (mode 0700) and opens it; -1 on failure
// (logged): an existing entry is never used.
int _make_dir_at(int dir, const char* name, const std::string& shown) {
  if (mkdirat(dir, name, kDirMode) != 0) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to create directory %s: %s", shown.c_str(),
           strerror(errno));
    return -1;
  }
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to open directory %s: %s", shown.c_str(),
           strerror(errno));
    return -1;
  }
  if (fchmod(fd, kDirMode) != 0) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: chmod %s: %s", shown.c_str(), strerror(errno));
  }
  return fd;
}

bool _write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- Programs ----------------------------------------------------------------------

// True when name is an executable regular file in a folder of PATH.
bool _program_exists(const char* name) {
  const char* path = getenv("PATH");
  std::string_view folders(
      path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string _command_text(const char* const argv[]) {
  std::string text;
  for (const char* const* a = argv; *a; ++a) {
    if (!text.empty()) text += ' ';
    text += *a;
  }
  return text;
}

// Runs argv with standard output into the new file name of dir and
// standard error on /dev/null; the outcome is logged. True when it ran and
// exited with 0 in time (the file stays either way).
bool _run_to_file(int dir, const char* name, const std::string& shown, const char* const argv[]) {
  UniqueFd out(_create_at(dir, name, shown));
  if (!out) return false;
  UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int timeout_ms = zv_diag_sources().command_timeout_ms;
  ZvRunResult result = zv_spawn_run(argv, out.get(), null ? null.get() : -1, timeout_ms);
  char outcome[160];
  zv_spawn_describe(result, timeout_ms, outcome, sizeof outcome);
  const bool ok = zv_spawn_succeeded(result);
  zv_log(ok ? ZV_LOG_INFO : ZV_LOG_WARN, 0, "diagnostics: '%s' into %s: %s",
         _command_text(argv).c_str(), shown.c_str(), outcome);
  return ok;
}

// Empty files for the outputs of a program that is not installed.
void _empty_files(int dir, const std::string& shown, const char* const* names) {
  for (const char* const* n = names; *n; ++n) UniqueFd(_create_at(dir, *n, _join(shown, *n)));
}

// ---- Secrets -------------------------------------------------------------------------

// What must not appear in a copied configuration file.
struct Secrets {
  std::vector<std::string> values;  // each at least kMinSecretLength characters
};

Secrets _secrets(const collect_config& config) {
  Secrets s;
  for (const char* v :
       {zv_config_collector_key(), static_cast<const char*>(config.proxy_password)}) {
    if (v && strlen(v) >= kMinSecretLength) s.values.emplace_back(v);
  }
  return s;
}

// True when the key of line (its first word, up to a blank, a tab, "=" or
// ":") names a password, without regard to case.
bool _is_password_line(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  size_t end = line.find_first_of(" \t=:", start);
  std::string key(
      line.substr(start, end == std::string_view::npos ? line.size() - start : end - start));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return key.find("password") != std::string::npos;
}

// The text with every password line's value replaced and every secret
// value replaced by "<redacted>".
std::string _scrub(std::string text, const Secrets& secrets) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string::npos ? text.size() : eol;
    std::string_view line(text.data() + pos, end - pos);
    if (_is_password_line(line)) {
      size_t start = line.find_first_not_of(" \t");
      size_t key_end = line.find_first_of(" \t=:", start);
      if (key_end == std::string_view::npos) key_end = line.size();
      out.append(line.substr(0, key_end));
      out += ' ';
      out += kRedacted;
    } else {
      out.append(line);
    }
    if (eol != std::string::npos) out += '\n';
    pos = end + 1;
  }
  for (const std::string& secret : secrets.values) {
    for (size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + sizeof kRedacted - 1)) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

// ---- Copies --------------------------------------------------------------------------

// Opens name in dir for reading when it is a regular file (never through a
// link, never blocking on a FIFO); its status in *st. -1 otherwise, logged
// unless it is simply missing.
int _open_regular_at(int dir, const char* name, const std::string& shown, struct stat* st) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) {
    if (errno == ELOOP) {
      zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: a symbolic link", shown.c_str());
    } else if (errno != ENOENT) {
      zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: %s", shown.c_str(), strerror(errno));
    }
    return -1;
  }
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: %s", shown.c_str(), _type_text(st->st_mode));
    close(fd);
    return -1;
  }
  return fd;
}

// What a copied file must be, beyond regular: owned by owner, with no other
// name (a user may link a file of root's into a folder of theirs), and at
// most max_size bytes.
struct Expected {
  uid_t owner;
  off_t max_size;
};

// Copies the regular file name of source_dir to destination in
// destination_dir (created 0660, its time as the source's): at most the size
// the source had when opened, so a file that grows meanwhile cannot hold the
// bundle up. With secrets, the text is scrubbed first (a file too large to
// read whole is left out); with expected, a file of another owner or larger
// than it allows is left out (logged). True when copied.
bool _copy_file_at(int source_dir, const char* name, const std::string& shown, int destination_dir,
                   const char* destination, const std::string& destination_shown,
                   const Secrets* secrets, const Expected* expected = nullptr) {
  struct stat st;
  UniqueFd in(_open_regular_at(source_dir, name, shown, &st));
  if (!in) return false;
  if (expected && st.st_uid != expected->owner) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: leaving out %s: owned by uid %d, not %d", shown.c_str(),
           static_cast<int>(st.st_uid), static_cast<int>(expected->owner));
    return false;
  }
  if (expected && st.st_nlink != 1) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: leaving out %s: a file of %lld names", shown.c_str(),
           static_cast<long long>(st.st_nlink));
    return false;
  }
  if (expected && st.st_size > expected->max_size) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: leaving out %s: %lld bytes, more than the %lld it may hold",
           shown.c_str(), static_cast<long long>(st.st_size),
           static_cast<long long>(expected->max_size));
    return false;
  }
  if (secrets && st.st_size > kMaxScrubbedSize) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: larger than %ld bytes", shown.c_str(),
           static_cast<long>(kMaxScrubbedSize));
    return false;
  }
  UniqueFd out(_create_at(destination_dir, destination, destination_shown));
  if (!out) return false;
  std::string text;
  char block[65536];
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = read(in.get(), block, std::min<off_t>(left, sizeof block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      zv_log(ZV_LOG_ERR, 0, "diagnostics: reading %s: %s", shown.c_str(), strerror(errno));
      return false;
    }
    if (n == 0) break;  // it shrank: what there is
    left -= n;
    if (secrets) {
      text.append(block, static_cast<size_t>(n));
    } else if (!_write_all(out.get(), block, static_cast<size_t>(n))) {
      zv_log(ZV_LOG_ERR, 0, "diagnostics: writing %s: %s", destination_shown.c_str(),
             strerror(errno));
      return false;
    }
  }
  if (secrets) {
    text = _scrub(std::move(text), *secrets);
    if (!_write_all(out.get(), text.data(), text.size())) {
      zv_log(ZV_LOG_ERR, 0, "diagnostics: writing %s: %s", destination_shown.c_str(),
             strerror(errno));
      return false;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out.get(), times);
  return true;
}

// The names of the open directory dir, sorted, without "." and "..".
std::vector<std::string> _names_at(int dir) {
  std::vector<std::string> names;
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  UniqueDir d(fdopendir(copy));
  if (!d) {
    close(copy);
    return names;
  }
  rewinddir(d.get());
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct TreeCopy {
  const Secrets* secrets = nullptr;  // scrub every file (the configuration)
  bool skip_secret_files = false;    // leave out collector.key and the proxy key
  const char* prefix = nullptr;      // only top-level entries beginning so
};

void _copy_tree_at(int source, const std::string& shown, int destination,
                   const std::string& destination_shown, const TreeCopy& how, int depth);

// Copies entry name of source into destination: a regular file, or a
// folder and what it holds; anything else is skipped with a log.
void _copy_entry_at(int source, const std::string& name, const std::string& shown, int destination,
                    const std::string& destination_shown, const TreeCopy& how, int depth) {
  const std::string from = _join(shown, name.c_str());
  const std::string to = _join(destination_shown, name.c_str());
  if (how.skip_secret_files && _is_secret_file(name.c_str())) {
    zv_log(ZV_LOG_INFO, 0, "diagnostics: leaving out %s (a secret)", from.c_str());
    return;
  }
  struct stat st;
  if (fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: unable to stat %s: %s", from.c_str(), strerror(errno));
    return;
  }
  if (S_ISREG(st.st_mode)) {
    _copy_file_at(source, name.c_str(), from, destination, name.c_str(), to, how.secrets);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: %s", from.c_str(), _type_text(st.st_mode));
    return;
  }
  if (depth >= kMaxDepth) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: nested too deep", from.c_str());
    return;
  }
  UniqueFd sub(openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: skipping %s: %s", from.c_str(), strerror(errno));
    return;
  }
  UniqueFd made(_make_dir_at(destination, name.c_str(), to));
  if (!made) return;
  _copy_tree_at(sub.get(), from, made.get(), to, how, depth + 1);
}

void _copy_tree_at(int source, const std::string& shown, int destination,
                   const std::string& destination_shown, const TreeCopy& how, int depth) {
  for (const std::string& name : _names_at(source)) {
    if (depth == 0 && how.prefix && name.compare(0, strlen(how.prefix), how.prefix) != 0) continue;
    _copy_entry_at(source, name, shown, destination, destination_shown, how, depth);
  }
}

// Opens a folder to copy from: its path is walked as the agent walks every
// path (zv_open_dir: no link planted where others write, no folder of
// another user); -1 when it cannot be used (logged unless missing).
int _open_source_dir(const char* path) {
  int fd = zv_open_dir(path, 0, false, nullptr, false);
  if (fd < 0 && errno == ENOENT) {
    zv_log(ZV_LOG_INFO, 0, "diagnostics: %s does not exist", path);
  }
  return fd;
}

// The file at path (its last component never followed) copied to name in D.
void _copy_path(const std::string& path, int d, const char* name, const std::string& d_shown) {
  if (path.empty()) return;
  _copy_file_at(AT_FDCWD, path.c_str(), path, d, name, _join(d_shown, name), nullptr);
}

// ---- The members -------------------------------------------------------------------

void _shmem_member(int d, const std::string& shown) {
  const std::string path = _join(shown, "shmem.txt");
  int fd = openat(d, "shmem.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!stream) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "unable to open output %s\n", path.c_str());
    return;
  }
  UniqueFile file(stream);
  if (fchmod(fd, kFileMode) != 0) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: chmod %s: %s", path.c_str(), strerror(errno));
  }
  zv_print_version(file.get());
  zv_shmem_dump(file.get(), 0, nullptr);
}

void _tasklist_member(int d, const std::string& shown) {
  const char* const argv[] = {"ps", "-ef", nullptr};
  _run_to_file(d, "tasklist.txt", _join(shown, "tasklist.txt"), argv);
}

void _config_member(const collect_config& config, int d, const std::string& shown) {
  const std::string to = _join(shown, "config");
  UniqueFd made(_make_dir_at(d, "config", to));
  if (!made) return;
  const std::string& cfg_dir = g_collection_path.cfg_dir;
  if (cfg_dir.empty()) return;
  UniqueFd source(_open_source_dir(cfg_dir.c_str()));
  if (!source) return;
  const Secrets secrets = _secrets(config);
  TreeCopy how;
  how.secrets = &secrets;
  how.skip_secret_files = true;
  _copy_tree_at(source.get(), cfg_dir, made.get(), to, how, 0);
}

void _system_members(int d, const std::string& shown) {
  const char* cache = zv_data_cache_get_sysfile_name();
  if (cache) _copy_path(cache, d, "system-active.json", shown);
  if (!g_system_file_writer) return;
  const std::string path = _join(shown, "system-created.json");
  UniqueFd fd(_create_at(d, "system-created.json", path));
  if (!fd) return;
  _jsonOutFile* out = zv_jsonOutfileFromFileDesc(fd.get());
  if (!out) return;
  g_system_file_writer(out);
  if (!zv_close_json_complete(out, path.c_str())) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: %s is incomplete", path.c_str());
  }
}

void _crash_members(int d, const std::string& shown) {
  _copy_path(g_collection_path.backtrace_file, d, "backtrace", shown);
  _copy_path(g_collection_path.coredump_file, d, "coredump", shown);
}

// The JMX daemon's log and its rotations in the open folder source into
// destination, each only when it is a file of owner's, of one name, no
// larger than a daemon lets it grow.
void _jmx_log_files(int source, const std::string& folder, const std::string& base, uid_t owner,
                    int destination, const std::string& to) {
  const Expected expected{owner, static_cast<off_t>(kZvJmxLogMaxBytes)};
  for (int i = 0; i <= kZvJmxLogRotations; ++i) {
    const std::string name = i == 0 ? base : base + std::to_string(i);
    _copy_file_at(source, name.c_str(), _join(folder, name.c_str()), destination, name.c_str(),
                  _join(to, name.c_str()), nullptr, &expected);
  }
}

// logs/: the files an older agent's daemons shared in the folder itself
// (root's only), and logs/USER/ from the folder of each user's daemon (a
// folder named as an account and owned by it; its files the account's).
void _log_members(int d, const std::string& shown) {
  const std::string to = _join(shown, "logs");
  UniqueFd made(_make_dir_at(d, "logs", to));
  if (!made) return;
  const std::string& log = zv_diag_sources().jmx_log;
  size_t slash = log.rfind('/');
  if (slash == std::string::npos || slash + 1 >= log.size()) return;
  const std::string folder = slash == 0 ? "/" : log.substr(0, slash);
  const std::string base = log.substr(slash + 1);
  int opened = zv_open_dir(folder.c_str(), 0, false, nullptr, false);
  if (opened < 0) return;  // no JMX log folder: nothing to copy
  UniqueFd source(opened);
  _jmx_log_files(source.get(), folder, base, 0, made.get(), to);
  for (const std::string& user : _names_at(source.get())) {
    struct stat st;
    if (fstatat(source.get(), user.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    const std::string from = _join(folder, user.c_str());
    struct passwd pw;
    struct passwd* account = nullptr;
    char buffer[4096];
    if (getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &account) != 0 || !account) {
      zv_log(ZV_LOG_WARN, 0, "diagnostics: leaving out %s: no account of that name", from.c_str());
      continue;
    }
    UniqueFd own(openat(source.get(), user.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own || fstat(own.get(), &st) != 0 || st.st_uid != account->pw_uid) {
      zv_log(ZV_LOG_WARN, 0, "diagnostics: leaving out %s: not a folder of %s's", from.c_str(),
             user.c_str());
      continue;
    }
    const std::string user_to = _join(to, user.c_str());
    UniqueFd user_made(_make_dir_at(made.get(), user.c_str(), user_to));
    if (!user_made) continue;
    _jmx_log_files(own.get(), from, base, account->pw_uid, user_made.get(), user_to);
  }
}

// The kept entries copied into D/dk, then each kept entry's main data file
// moved up beside it under the name the upload gives it: the combined
// snapshot "<entry>/datafile.json.gz" (or "<entry>/<entry>.json.gz") as
// "<entry>.json.gz", else the split snapshot "<entry>/s_snap.jvl" (or
// "<entry>/<entry>.jvl") as "<entry>.jvl".
void _data_keep_member(const collect_config& config, int d, const std::string& shown) {
  const std::string to = _join(shown, "dk");
  UniqueFd dk(_make_dir_at(d, "dk", to));
  if (!dk) return;
  if (config.data_keep_dir[0] == '\0') return;
  UniqueFd source(_open_source_dir(config.data_keep_dir));
  if (!source) return;
  TreeCopy how;
  how.prefix = "brivex-";
  _copy_tree_at(source.get(), config.data_keep_dir, dk.get(), to, how, 0);
  for (const std::string& entry : _names_at(dk.get())) {
    if (entry.compare(0, 7, "brivex-") != 0) continue;
    struct stat st;
    if (fstatat(dk.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    const struct {
      std::string inner;
      const char* suffix;
    } candidates[] = {{"datafile.json.gz", ".json.gz"},
                      {entry + ".json.gz", ".json.gz"},
                      {"s_snap.jvl", ".jvl"},
                      {entry + ".jvl", ".jvl"}};
    for (const auto& c : candidates) {
      const std::string inner = entry + "/" + c.inner;
      if (fstatat(dk.get(), inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      const std::string up = entry + c.suffix;
      if (renameat(dk.get(), inner.c_str(), dk.get(), up.c_str()) != 0) {
        zv_log(ZV_LOG_WARN, 0, "diagnostics: moving %s/%s: %s", to.c_str(), inner.c_str(),
               strerror(errno));
      }
      break;
    }
  }
}

void _upload_directory_member(const collect_config& config, int d, const std::string& shown) {
  const char* const argv[] = {"ls", "-al", "--", config.data_dir, nullptr};
  _run_to_file(d, "upload_directory.txt", _join(shown, "upload_directory.txt"), argv);
}

// The outputs of program (one file per argument vector) in the new folder
// folder of D; empty files when the program is not installed.
struct ProgramOutput {
  const char* file;
  const char* const* argv;
};

void _program_members(int d, const std::string& shown, const char* folder, const char* program,
                      const ProgramOutput* outputs, const char* const* files) {
  const std::string to = _join(shown, folder);
  UniqueFd made(_make_dir_at(d, folder, to));
  if (!made) return;
  if (!_program_exists(program)) {
    zv_log(ZV_LOG_INFO, 0, "diagnostics: %s is not installed, %s/ holds empty files", program,
           folder);
    _empty_files(made.get(), to, files);
    return;
  }
  for (const ProgramOutput* o = outputs; o->file; ++o) {
    _run_to_file(made.get(), o->file, _join(to, o->file), o->argv);
  }
}

void _docker_members(int d, const std::string& shown) {
  static const char* const ps[] = {"docker", "ps", nullptr};
  static const char* const info[] = {"docker", "info", nullptr};
  static const char* const version[] = {"docker", "version", nullptr};
  static const ProgramOutput outputs[] = {
      {"ps.txt", ps}, {"info.txt", info}, {"version.txt", version}, {nullptr, nullptr}};
  static const char* const files[] = {"ps.txt", "info.txt", "version.txt", nullptr};
  _program_members(d, shown, "docker", "docker", outputs, files);
}

void _lxd_members(int d, const std::string& shown) {
  static const char* const list[] = {"lxc", "list", nullptr};
  static const char* const image_list[] = {"lxc", "image", "list", nullptr};
  static const char* const info[] = {"lxc", "info", nullptr};
  static const char* const version[] = {"lxc", "version", nullptr};
  static const ProgramOutput outputs[] = {{"list.txt", list},
                                          {"image_list.txt", image_list},
                                          {"info.txt", info},
                                          {"version.txt", version},
                                          {nullptr, nullptr}};
  static const char* const files[] = {"list.txt", "image_list.txt", "info.txt", "version.txt",
                                      nullptr};
  _program_members(d, shown, "lxd", "lxc", outputs, files);
}

void _poll_config_member(const collect_config& config, int d, const std::string& shown) {
  zv_get_polled_config_to_file(shown.c_str(), kPollFile, config);
  UniqueFd fd(openat(d, kPollFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && fchmod(fd.get(), kFileMode) != 0) {
    zv_log(ZV_LOG_WARN, 0, "diagnostics: chmod %s/%s: %s", shown.c_str(), kPollFile,
           strerror(errno));
  }
}

// ---- Working folders ---------------------------------------------------------------

// True when the open folder holds the agent's mark (a regular file).
bool _has_mark(int folder) {
  struct stat st;
  return fstatat(folder, kFolderMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Prepares a fixed working path for a new folder: a symbolic link is refused,
// a stale folder of this agent's (a directory of its user with mode 0700
// that holds the mark) is removed, anything else refused. True when the path
// is free.
bool _clear_working_path(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to stat %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: not using %s: it is a symbolic link", path.c_str());
    return false;
  }
  UniqueFd opened(S_ISDIR(st.st_mode)
                      ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -1);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != kDirMode ||
      !opened || !_has_mark(opened.get())) {
    zv_log(ZV_LOG_ERR, 0,
           "diagnostics: not using %s: it exists and is not a bundle folder of the agent",
           path.c_str());
    return false;
  }
  zv_log(ZV_LOG_INFO, 0, "diagnostics: removing the stale folder %s", path.c_str());
  if (!zv_unlink_dir(path.c_str())) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to remove %s", path.c_str());
    return false;
  }
  return true;
}

// A fixed file path that must not be a symbolic link (the archive's).
bool _not_a_link(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: not using %s: it is a symbolic link", path.c_str());
    return false;
  }
  return true;
}

// Makes the folder at path (its parents with zv_mkpath), mode 0700, with the
// mark in it, and opens it; -1 on failure (logged).
int _make_working_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !zv_mkpath(path.substr(0, slash).c_str())) {
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to create %s", path.substr(0, slash).c_str());
    return -1;
  }
  UniqueFd folder(_make_dir_at(AT_FDCWD, path.c_str(), path));
  if (!folder) return -1;
  UniqueFd mark(_create_at(folder.get(), kFolderMark, _join(path, kFolderMark)));
  return mark ? folder.release() : -1;
}

}  // namespace

ZvDiagSources& zv_diag_sources() {
  static ZvDiagSources sources;
  return sources;
}

void zv_diag_set_system_file_hook(ZvDiagSystemFileFn writer) { g_system_file_writer = writer; }

void zv_write_backtrace(int) {}
void zv_write_coredump() {}

std::string zv_diag_handler(const collect_config& config, const char* directory) {
  if (!directory || !*directory) return std::string();
  std::string d(directory);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const std::string archive = d + ".tar.gz";
  if (!_clear_working_path(d) || !_not_a_link(archive)) return std::string();
  UniqueFd folder(_make_working_folder(d));
  if (!folder) return std::string();

  // Each step on its own: a failure leaves its member out.
  _shmem_member(folder.get(), d);
  _tasklist_member(folder.get(), d);
  _config_member(config, folder.get(), d);
  _system_members(folder.get(), d);
  _crash_members(folder.get(), d);
  _log_members(folder.get(), d);
  _data_keep_member(config, folder.get(), d);
  _upload_directory_member(config, folder.get(), d);
  _docker_members(folder.get(), d);
  _lxd_members(folder.get(), d);
  _poll_config_member(config, folder.get(), d);
  // The mark is not packed; a crash while packing leaves a folder that is
  // refused (with a log) rather than removed.
  unlinkat(folder.get(), kFolderMark, 0);
  folder.reset();

  const bool packed = zv_tar_create_gz(d.c_str(), archive.c_str()) == 0;
  if (!packed) zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to pack %s", d.c_str());
  if (!zv_unlink_dir(d.c_str()))
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to remove %s", d.c_str());
  return packed ? d + ".tar" : std::string();
}

void zv_upload_diag(const collect_config& config) {
  char name[kZvPathSize];
  if (!zv_buildDiagFileName(name)) return;
  // name is "<data dir>/brivex-<time>.diag": the bundle is built below a
  // hidden working folder beside it, so that the upload cycle never sees a
  // half-made bundle, and a crash leaves only a hidden item that the next
  // start-up removes.
  const std::string published(name);
  const size_t slash = published.rfind('/');
  const std::string data_dir = published.substr(0, slash);
  const std::string base = published.substr(slash + 1);
  const std::string work = data_dir + "/." + base + kWorkSuffix;
  if (!_clear_working_path(work)) return;
  UniqueFd folder(_make_working_folder(work));
  if (!folder) return;
  const std::string bundle = zv_diag_handler(config, (work + "/" + base).c_str());
  if (!bundle.empty()) {
    const std::string archive = base + ".tar.gz";
    const std::string archive_path = _join(work, archive.c_str());
    UniqueFd data(open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The hidden copy of the latest bundle, replaced whole.
    if (data && _copy_file_at(folder.get(), archive.c_str(), archive_path, folder.get(),
                              kActiveCopy, _join(work, kActiveCopy), nullptr)) {
      if (renameat(folder.get(), kActiveCopy, data.get(), kActiveCopy) != 0) {
        zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to place %s/%s: %s", data_dir.c_str(),
               kActiveCopy, strerror(errno));
      }
    }
    if (!data || renameat(folder.get(), archive.c_str(), data.get(), archive.c_str()) != 0) {
      zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to publish %s.tar.gz: %s", published.c_str(),
             strerror(errno));
    } else {
      zv_log(ZV_LOG_INFO, 0, "diagnostic output written to %s.tar.gz", published.c_str());
    }
  }
  folder.reset();
  if (!zv_unlink_dir(work.c_str()))
    zv_log(ZV_LOG_ERR, 0, "diagnostics: unable to remove %s", work.c_str());
}
