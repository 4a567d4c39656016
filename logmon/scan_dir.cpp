#include "logmon/scan_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/logging.h"
#include "logmon/log_monitor.h"
#include "util/fd.h"

namespace {

constexpr size_t kEntryPath = sizeof(zv_watch_entry{}.path);

// A change closer than this to the moment a directory was listed may share
// the clock tick, and so the times, of a change that the listing did not
// see: such a directory is listed again at the next poll. Generous enough
// for file systems that keep whole seconds or two (FAT).
constexpr int64_t kRacyNs = 2'000'000'000;

// One registration.
struct Watch {
  int32_t watch;
  log_data* source;
  std::string root;     // the watched directory
  std::string pattern;  // shell pattern every entry must match; empty: any
};

zv_watch_list g_dirs{};
zv_watch_list g_files{};
bool g_lists_created = false;
std::vector<Watch> g_watches;
int32_t g_next_watch = 1;
uint32_t g_poll = 0;  // polls so far
zv_notify_callback g_created = nullptr;
zv_notify_callback g_removed = nullptr;

const Watch* _find_watch(int watch) {
  for (const Watch& w : g_watches) {
    if (w.watch == watch) return &w;
  }
  return nullptr;
}

// ---- Lists -------------------------------------------------------------------

zv_watch_entry* _find(const zv_watch_list& list, const char* path, int watch) {
  for (zv_watch_entry* e = list.head; e; e = e->next) {
    if (e->watch == watch && strcmp(e->path, path) == 0) return e;
  }
  return nullptr;
}

zv_watch_entry* _append(zv_watch_list& list, const char* path, const struct stat& status, int watch) {
  auto* e = static_cast<zv_watch_entry*>(calloc(1, sizeof(zv_watch_entry)));
  if (e == nullptr) {
    zv_log(ZV_LOG_ERR, 0, "malloc failed");
    return nullptr;
  }
  e->status = status;
  snprintf(e->path, sizeof e->path, "%s", path);
  e->watch = watch;
  e->prev = list.tail;
  if (list.tail) list.tail->next = e;
  else list.head = e;
  list.tail = e;
  ++list.count;
  return e;
}

// Unlinks e and answers the entry after it.
zv_watch_entry* _drop(zv_watch_list& list, zv_watch_entry* e) {
  zv_watch_entry* next = e->next;
  if (e->prev) e->prev->next = next;
  else list.head = next;
  if (next) next->prev = e->prev;
  else list.tail = e->prev;
  --list.count;
  free(e);
  return next;
}

void _clear(zv_watch_list& list) {
  while (list.head) _drop(list, list.head);
}

// ---- Status ------------------------------------------------------------------

bool _same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool _times_changed(const struct stat& was, const struct stat& now) {
  return !_same_time(was.st_mtim, now.st_mtim) || !_same_time(was.st_ctim, now.st_ctim);
}

int64_t _ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// True when a directory with this status, listed now, may have changed again
// within the same tick of its times.
bool _racy(const struct stat& status) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 && clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const int64_t latest = std::max(_ns(status.st_mtim), _ns(status.st_ctim));
  return _ns(now) - latest < kRacyNs;
}

// The watched directory's status: a symbolic link in its place is followed
// only when root owns it.
bool _root_status(const char* path, struct stat* st) {
  if (lstat(path, st) != 0) return false;
  if (!S_ISLNK(st->st_mode)) return true;
  if (st->st_uid != 0) return false;
  return stat(path, st) == 0;
}

// Opens the watched directory by the same rule; -1 when it cannot be opened
// or is not a directory.
int _open_root(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  const int follow = S_ISLNK(st.st_mode) && st.st_uid == 0 ? 0 : O_NOFOLLOW;
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
}

// Opens a directory of the tree below a watch from the watched directory,
// one component at a time, never through a link.
int _open_below(const Watch& w, const char* path) {
  UniqueFd fd(_open_root(w.root.c_str()));
  if (!fd) return -1;
  const size_t n = w.root.size();
  if (strncmp(path, w.root.c_str(), n) != 0) return -1;
  std::string rest(path + n);
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at >= rest.size()) break;
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(at, end - at);
    UniqueFd next(openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    fd = std::move(next);
    at = end;
  }
  return fd.release();
}

bool _join(char* out, const char* dir, const char* name) {
  const size_t n = strlen(dir);
  const char* slash = n > 0 && dir[n - 1] == '/' ? "" : "/";
  const int written = snprintf(out, kEntryPath, "%s%s%s", dir, slash, name);
  return written > 0 && static_cast<size_t>(written) < kEntryPath;
}

// ---- Scanning ----------------------------------------------------------------

// Lists the directory open at fd (its entry is dir), recording into the
// directory list and into files the entries not yet known for the watch,
// and reporting them when callback is set; every directory found is listed
// in turn. The directory's status is taken before its listing.
void _scan_dir(int fd, zv_watch_entry* dir, zv_watch_list& files, zv_watch_callback callback, const Watch& w) {
  struct stat self;
  if (fstat(fd, &self) != 0) return;
  dir->status = self;
  dir->racy = _racy(self) ? 1 : 0;
  dir->listed = g_poll;

  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* raw = copy >= 0 ? fdopendir(copy) : nullptr;
  if (raw == nullptr) {
    if (copy >= 0) close(copy);
    zv_log(ZV_LOG_ERR, 0, "dir failed");
    return;
  }
  UniqueDir listing(raw);
  std::vector<std::string> names;
  while (struct dirent* d = readdir(listing.get())) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (!w.pattern.empty() && fnmatch(w.pattern.c_str(), d->d_name, FNM_PATHNAME) != 0) continue;
    names.emplace_back(d->d_name);
  }
  listing.reset();
  std::sort(names.begin(), names.end());

  std::vector<std::string> subdirs;
  char path[kEntryPath];
  for (const std::string& name : names) {
    if (!_join(path, dir->path, name.c_str())) {
      zv_log(ZV_LOG_WARN, 3600, "watch: path too long, passed over: %s/%s", dir->path, name.c_str());
      continue;
    }
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
    zv_watch_list& list = is_dir ? g_dirs : files;
    if (_find(list, path, w.watch) == nullptr) {
      if (_append(list, path, st, w.watch) == nullptr) continue;
      if (callback) callback(path, ZV_WATCH_CREATED, w.watch);
    }
    if (is_dir) subdirs.push_back(name);
  }

  for (const std::string& name : subdirs) {
    if (!_join(path, dir->path, name.c_str())) continue;
    zv_watch_entry* sub = _find(g_dirs, path, w.watch);
    if (sub == nullptr) continue;
    UniqueFd subfd(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subfd) continue;  // replaced since its status was read
    _scan_dir(subfd.get(), sub, files, callback, w);
  }
}

// True when the entry under prefix (a directory path) lies below it.
bool _below(const char* path, const char* prefix) {
  const size_t n = strlen(prefix);
  if (strncmp(path, prefix, n) != 0) return false;
  return path[n] == '/' || (n > 0 && prefix[n - 1] == '/' && path[n] != '\0');
}

// Drops (and reports removed) every entry of the watch below dir.
void _drop_below(const char* dir, int watch, zv_watch_callback callback) {
  for (zv_watch_list* list : {&g_dirs, &g_files}) {
    for (zv_watch_entry* e = list->head; e;) {
      if (e->watch == watch && !e->root && _below(e->path, dir)) {
        if (callback) callback(e->path, ZV_WATCH_REMOVED, e->watch);
        e = _drop(*list, e);
      } else {
        e = e->next;
      }
    }
  }
}

// Reports removed, and drops, every entry of the list whose status can no
// longer be read or which is no longer of the kind it was. A watched
// directory that is gone stays in the list, marked missing.
void _check_for_removed(zv_watch_list& list, zv_watch_callback callback) {
  for (zv_watch_entry* e = list.head; e;) {
    struct stat st;
    const bool readable = e->root ? _root_status(e->path, &st) : lstat(e->path, &st) == 0;
    const bool same_kind = readable && (st.st_mode & S_IFMT) == (e->status.st_mode & S_IFMT);
    if (e->missing) {
      // A watched file that came back; a directory is listed by the poll.
      if (same_kind && !S_ISDIR(e->status.st_mode)) e->missing = 0;
      e = e->next;
      continue;
    }
    if (same_kind) {
      e = e->next;
      continue;
    }
    char path[kEntryPath];
    memcpy(path, e->path, sizeof path);
    const int watch = e->watch;
    const bool dir = S_ISDIR(e->status.st_mode);
    if (callback) callback(path, ZV_WATCH_REMOVED, watch);
    if (e->root) {
      e->missing = 1;
      e = e->next;
    } else {
      e = _drop(list, e);
    }
    // What lay below a directory went with it (or would now be reached
    // through whatever took its place). That may drop entries of this list
    // too: the walk starts again (the entries kept are kept again).
    if (dir) {
      _drop_below(path, watch, callback);
      e = list.head;
    }
  }
}

}  // namespace

// ---- The polling watcher ------------------------------------------------------

int zv_add_watch(const char* path, log_data* source, const char* pattern) {
  if (path == nullptr || strlen(path) >= kEntryPath) return -1;
  struct stat lst;
  if (lstat(path, &lst) != 0) return -1;
  if (S_ISLNK(lst.st_mode) && lst.st_uid != 0) {
    zv_log(ZV_LOG_WARN, 0, "not watching %s: a symbolic link that root does not own", path);
    return -1;
  }
  struct stat st;
  if (!_root_status(path, &st)) return -1;
  g_lists_created = true;
  const int watch = g_next_watch;
  g_watches.push_back(Watch{watch, source, path, pattern ? pattern : ""});
  zv_watch_list& list = S_ISDIR(st.st_mode) ? g_dirs : g_files;
  zv_watch_entry* e = _append(list, path, st, watch);
  if (e == nullptr) {
    g_watches.pop_back();
    return -1;
  }
  e->root = 1;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(_open_root(path));
    if (fd) _scan_dir(fd.get(), e, g_files, nullptr, g_watches.back());
  }
  ++g_next_watch;
  return watch;
}

int zv_rm_watch(int watch) {
  if (!g_lists_created) return -1;
  for (zv_watch_list* list : {&g_dirs, &g_files}) {
    for (zv_watch_entry* e = list->head; e;) e = e->watch == watch ? _drop(*list, e) : e->next;
  }
  g_watches.erase(std::remove_if(g_watches.begin(), g_watches.end(), [&](const Watch& w) { return w.watch == watch; }),
                  g_watches.end());
  return 0;
}

void zv_poll_dirs(zv_watch_callback callback) {
  ++g_poll;
  _check_for_removed(g_dirs, callback);
  _check_for_removed(g_files, callback);
  // Directories found while listing are appended behind the cursor; they,
  // and the known ones below a directory listed, were listed with it.
  for (zv_watch_entry* e = g_dirs.head; e; e = e->next) {
    if (e->listed == g_poll) continue;
    const Watch* w = _find_watch(e->watch);
    if (w == nullptr) continue;
    struct stat st;
    const bool readable = e->root ? _root_status(e->path, &st) : lstat(e->path, &st) == 0;
    if (!readable || !S_ISDIR(st.st_mode)) continue;
    if (!e->missing && !e->racy && !_times_changed(e->status, st)) continue;
    UniqueFd fd(e->root ? _open_root(e->path) : _open_below(*w, e->path));
    if (!fd) {
      if (!e->missing) zv_log(ZV_LOG_ERR, 0, "dir failed");
      continue;
    }
    e->missing = 0;  // a watched directory that came back is listed whole
    _scan_dir(fd.get(), e, g_files, callback, *w);
  }
}

const zv_watch_list* zv_watch_dir_list() { return &g_dirs; }
const zv_watch_list* zv_watch_file_list() { return &g_files; }

void zv_watch_reset() {
  _clear(g_dirs);
  _clear(g_files);
  g_lists_created = false;
  g_watches.clear();
  g_next_watch = 1;
  g_poll = 0;
  g_created = nullptr;
  g_removed = nullptr;
}

// ---- Notification layer -----------------------------------------------------

int zv_os_notify_init(zv_notify_callback created, zv_notify_callback removed) {
  g_created = created;
  g_removed = removed;
  return 1;
}

int zv_os_notify_add_path(int handle, log_data* source, const char* configured) {
  if (handle <= 0 || configured == nullptr) return -1;
  const char* slash = strrchr(configured, '/');
  const char* last = slash ? slash + 1 : configured;
  if (strpbrk(last, "*?") == nullptr) return zv_add_watch(configured, source, nullptr);
  char dir[kEntryPath];
  if (slash == nullptr) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == configured) {
    snprintf(dir, sizeof dir, "/");
  } else {
    const auto n = static_cast<size_t>(slash - configured);
    if (n >= sizeof dir) return -1;
    memcpy(dir, configured, n);
    dir[n] = '\0';
  }
  return zv_add_watch(dir, source, last);
}

int zv_os_notify_rm_watch(int handle, int watch) {
  (void)handle;
  return zv_rm_watch(watch);
}

int zv_os_notify_add(int handle, log_data* source, unsigned mask) {
  (void)mask;
  if (source == nullptr) return -1;
  return zv_os_notify_add_path(handle, source, source->source);
}

int zv_os_notify_rm(int handle, log_data* source) {
  if (source == nullptr) return -1;
  return zv_os_notify_rm_watch(handle, source->watch);
}

namespace {

void _dispatch(const char* path, int event, int watch) {
  const Watch* w = _find_watch(watch);
  if (w == nullptr) return;
  char name[kEntryPath];
  if (event == ZV_WATCH_REMOVED) {
    if (g_removed == nullptr) return;
    snprintf(name, sizeof name, "%s", path);
    g_removed(w->source, name);
  } else if (event == ZV_WATCH_CREATED) {
    if (g_created == nullptr) return;
    const char* slash = strrchr(path, '/');
    snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
    g_created(w->source, name);
  }
}

}  // namespace

void zv_os_notify_poll(int handle) {
  if (handle <= 0) return;
  zv_poll_dirs(_dispatch);
}
