#include "util/path_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "util/fd.h"

namespace {

// Room of a composed path: 259 characters and the terminator.
constexpr size_t kPathSize = 260;
// Block size of copies and compression.
constexpr size_t kBlockSize = 1024;

// Symbolic links followed while one directory is opened.
constexpr int kMaxLinks = 32;

// "directory/name" into out; false when it had to be cut.
bool _compose(char (&out)[kPathSize], const char* directory, const char* name) {
  int n = snprintf(out, sizeof out, "%s/%s", directory, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool _is_dot_entry(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The entry names of a directory other than "." and ".."; false when it
// cannot be opened (errno tells why).
bool _list_dir(const char* path, std::vector<std::string>* names) {
  UniqueDir dir(opendir(path));
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!_is_dot_entry(entry->d_name)) names->emplace_back(entry->d_name);
  }
  return true;
}

// The same for an open directory (its descriptor stays open and unmoved).
bool _list_dir_at(int fd, std::vector<std::string>* names) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  UniqueDir dir(fdopendir(copy));
  if (!dir) {
    close(copy);
    return false;
  }
  rewinddir(dir.get());
  while (struct dirent* entry = readdir(dir.get())) {
    if (!_is_dot_entry(entry->d_name)) names->emplace_back(entry->d_name);
  }
  return true;
}

// The group id of a group name; false when there is no such group.
bool _group_id(const char* group, gid_t* gid) {
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buffer(1024);
  int rc;
  while ((rc = getgrnam_r(group, &grp, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

// Owned by root or by the agent's own user.
bool _trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Why a directory met on the way to one the agent uses must not be used
// ("" when it may): another owner could swap what is in it, and so could
// every user where all may write and the sticky bit is missing.
std::string _distrust(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (!_trusted_owner(st)) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return "writable by every user";
  return "";
}

// The components of a path, in order ("" components dropped).
void _push_components(const std::string& path, std::vector<std::string>* stack) {
  // stack holds the components to walk, the next one last.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack->push_back(*it);
}

// Splits path into its directory (opened) and its last component; false
// when there is no last component or the directory cannot be opened.
bool _open_parent(const char* path, UniqueFd* parent, std::string* base) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base->empty() || *base == "/" || *base == "." || *base == "..") return false;
  parent->reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(*parent);
}

// Writes all of length bytes; false on an error (errno set).
bool _write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t _read_some(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int zv_chgrp(const char* path, const char* group) {
  if (!path || !group) return -1;
  gid_t gid;
  if (!_group_id(group, &gid)) return -1;
  return chown(path, static_cast<uid_t>(-1), gid);
}

int zv_open_dir(const char* path, mode_t mode, bool set_gid, const char* group, bool create) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  const bool absolute = path[0] == '/';
  UniqueFd current(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat current_st {};
  if (!current || fstat(current.get(), &current_st) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
    return -1;
  }
  std::string reached = absolute ? "" : ".";  // the path walked so far, for messages
  std::vector<std::string> todo;              // components still to walk, the next one last
  _push_components(path, &todo);
  int links = 0;
  auto refuse = [&](const std::string& what, const std::string& why) {
    zv_log(ZV_LOG_ERR, 0, "not using directory %s: %s is %s", path, what.c_str(), why.c_str());
    errno = EPERM;
    return -1;
  };
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    const std::string here = (reached == "/" ? "" : reached) + "/" + name;
    bool created = false;
    struct stat st;
    if (fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) {
        int error = errno;
        if (error != ENOENT) zv_log(ZV_LOG_ERR, 0, "not using directory %s: %s: %s", path, here.c_str(), strerror(error));
        errno = error;
        return -1;
      }
      if (mkdirat(current.get(), name.c_str(), mode) == 0) {
        created = true;
      } else if (errno != EEXIST) {  // another creator may have won the race
        zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
        return -1;
      }
    } else if (S_ISLNK(st.st_mode)) {
      // A link is the choice of whoever may write its directory: followed
      // only where that is root (or the agent) alone, as /var/run -> /run.
      const bool owner_only = _trusted_owner(current_st) &&
                              (current_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
      if (!owner_only) return refuse(here, "a symbolic link in a directory others can write");
      char target[PATH_MAX];
      ssize_t n = readlinkat(current.get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > kMaxLinks) return refuse(here, "a symbolic link that cannot be followed");
      target[n] = '\0';
      _push_components(target, &todo);
      if (target[0] == '/') {
        current.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current || fstat(current.get(), &current_st) != 0) return refuse("/", "unreadable");
        reached = "";
      }
      continue;
    }
    // O_NOFOLLOW: an entry swapped for a link since it was examined fails here.
    UniqueFd next(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st {};
    if (!next || fstat(next.get(), &next_st) != 0) {
      if (create) {
        zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
        return -1;
      }
      return refuse(here, errno == ENOTDIR ? "not a directory" : strerror(errno));
    }
    if (created) {
      // Only a directory made here gets the agent's group and mode, through
      // its own descriptor.
      if (next_st.st_uid != geteuid()) return refuse(here, "not the directory just created");
      gid_t gid;
      if (group && _group_id(group, &gid)) (void)!fchown(next.get(), static_cast<uid_t>(-1), gid);
      if (set_gid) fchmod(next.get(), mode | S_ISGID);
      fstat(next.get(), &next_st);
    } else {
      std::string why = _distrust(next_st);
      if (!why.empty()) return refuse(here, why);
    }
    current = std::move(next);
    current_st = next_st;
    reached = here;
  }
  return current.release();
}

int zv_recursive_mkdir(const char* path, mode_t mode, bool set_gid, const char* group) {
  if (!path || !*path) return -1;
  if (strlen(path) >= kPathSize) {
    // A cut path would name some other directory.
    zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
    return -1;
  }
  UniqueFd dir(zv_open_dir(path, mode, set_gid, group, true));
  return dir ? 0 : -1;
}

int zv_open(const char* path, const char* mode_text, mode_t permissions) {
  if (!path || !mode_text) return -1;
  int flags;
  switch (mode_text[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  if (strchr(mode_text, '+')) flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
  if (strchr(mode_text, 'x')) flags |= O_EXCL;
  if (strchr(mode_text, 'e')) flags |= O_CLOEXEC;
  flags |= O_LARGEFILE;
  return open(path, flags, permissions);
}

FILE* zv_fopen(const char* path, const char* mode_text, mode_t permissions) {
  int fd = zv_open(path, mode_text, permissions);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode_text);
  if (!f) close(fd);
  return f;
}

namespace {

bool _remove_at(int dirfd, const char* name, const std::string& shown);

// Removes what the open directory holds; entries that cannot be examined
// (or whose path would be longer than a composed path may be) are logged
// ("unable to stat") and left.
void _remove_contents(int fd, const std::string& shown) {
  std::vector<std::string> names;
  _list_dir_at(fd, &names);
  for (const std::string& name : names) {
    std::string child = shown + "/" + name;
    struct stat st;
    if (child.size() >= kPathSize ||
        fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      zv_log(ZV_LOG_ERR, 0, "unable to stat %s", child.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) _remove_at(fd, name.c_str(), child);
    else unlinkat(fd, name.c_str(), 0);
  }
}

// Removes the directory name of dirfd with its contents, walking through
// descriptors: an entry swapped for a link meanwhile is removed itself,
// never followed.
bool _remove_dir_at(int dirfd, const char* name, const std::string& shown) {
  UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && (errno == ENOTDIR || errno == ELOOP)) return unlinkat(dirfd, name, 0) == 0;
  if (fd) _remove_contents(fd.get(), shown);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

bool _remove_at(int dirfd, const char* name, const std::string& shown) {
  struct stat st;
  // A symbolic link is removed itself, never what it points to.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) return _remove_dir_at(dirfd, name, shown);
  return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
}

}  // namespace

bool zv_unlink_at(int dirfd, const char* name, const char* shown) {
  if (!name) return true;
  return _remove_at(dirfd, name, shown ? shown : name);
}

bool zv_unlink(const char* path) {
  if (!path) return true;
  struct stat st;
  if (lstat(path, &st) != 0) return true;
  UniqueFd parent;
  std::string base;
  if (!_open_parent(path, &parent, &base)) {
    return S_ISDIR(st.st_mode) ? rmdir(path) == 0 : unlink(path) == 0;
  }
  return _remove_at(parent.get(), base.c_str(), path);
}

bool zv_unlink_dir(const char* path) {
  if (!path) return false;
  UniqueFd parent;
  std::string base;
  if (!_open_parent(path, &parent, &base)) return rmdir(path) == 0;
  std::string shown(path);
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return _remove_dir_at(parent.get(), base.c_str(), shown);
}

bool zv_mkpath(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  if (stat(path, &st) == 0) return true;
  std::string copy(path);
  bool last = false;
  for (size_t i = 1; i <= copy.size(); ++i) {
    if (i < copy.size() && copy[i] != '/') continue;
    if (i == copy.size() && copy[i - 1] == '/') break;
    std::string prefix = copy.substr(0, i);
    if (stat(prefix.c_str(), &st) == 0) {
      last = S_ISDIR(st.st_mode);
      continue;
    }
    last = mkdir(prefix.c_str(), 0775) == 0;
  }
  return last;
}

bool zv_copy_file_at(int source_dir, const char* source, int destination_dir,
                     const char* destination) {
  if (!source || !destination) return false;
  // O_NOFOLLOW: a link planted at the source is not read through;
  // O_NONBLOCK: a FIFO there cannot hang the copy.
  UniqueFd in(openat(source_dir, source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE));
  if (!in) {
    zv_log(ZV_LOG_ERR, 0, "unable to open file for reading : %s", source);
    return false;
  }
  mode_t mode = 0664;
  struct stat st;
  if (fstat(in.get(), &st) == 0) {
    // A FIFO, socket or device planted under the source's name is never
    // read: a device such as /dev/zero would fill the disk with the copy.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
        S_ISBLK(st.st_mode)) {
      zv_log(ZV_LOG_ERR, 0, "unable to copy %s: not a regular file", source);
      return false;
    }
    mode = st.st_mode & 0777;  // never a set-id bit on a copy
  } else {
    zv_log(ZV_LOG_WARN, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:0664",
           source, strerror(errno), destination);
  }
  // A stale entry at the destination goes first (a link is removed itself,
  // never followed) and the copy is created exclusively: whatever is planted
  // there meanwhile makes the copy fail rather than receive it.
  if (unlinkat(destination_dir, destination, 0) != 0 && errno != ENOENT) {
    // a directory, say: the exclusive open below fails and says so
  }
  UniqueFd out(openat(destination_dir, destination,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, mode));
  if (!out) {
    zv_log(ZV_LOG_ERR, 0, "unable to open file for writing : %s", destination);
    return false;
  }
  char block[kBlockSize];
  for (;;) {
    ssize_t n = _read_some(in.get(), block, sizeof block);
    if (n == 0) return true;
    if (n < 0) {
      zv_log(ZV_LOG_ERR, 0, "failed to read from source file [%s] : %d", source, errno);
      return false;
    }
    if (!_write_all(out.get(), block, static_cast<size_t>(n))) {
      zv_log(ZV_LOG_ERR, 0, "failed to write to destination file [%s] : %d", destination, errno);
      return false;
    }
  }
}

bool zv_copy_file(const char* source, const char* destination) {
  return zv_copy_file_at(AT_FDCWD, source, AT_FDCWD, destination);
}

namespace {

// Copies the entries of the open source directory into the destination,
// which make opens (creating it with the given mode) when there is
// something to copy.
bool _copy_dir(int source, const std::string& shown, const std::function<int(mode_t)>& make) {
  std::vector<std::string> names;
  if (!_list_dir_at(source, &names)) {
    zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", shown.c_str(), errno);
    return false;
  }
  if (names.empty()) return true;
  mode_t mode = 0775;
  struct stat st;
  if (fstat(source, &st) == 0) {
    mode = st.st_mode & 0777;
  } else {
    zv_log(ZV_LOG_WARN, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:0775",
           shown.c_str(), strerror(errno), "");
  }
  UniqueFd destination(make(mode));
  if (!destination) return false;  // logged by make
  bool ok = true;
  for (const std::string& name : names) {
    const std::string from = shown + "/" + name;
    if (fstatat(source, name.c_str(), &st, 0) != 0) {
      zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", from.c_str(), errno);
      ok = false;
      continue;
    }
    if (!zv_copy_file_at(source, name.c_str(), destination.get(), name.c_str())) ok = false;
  }
  return ok;
}

}  // namespace

bool zv_copy_dir_at(int source_dir, const char* source, int destination_dir,
                    const char* destination) {
  if (!source || !destination) return false;
  UniqueFd in(openat(source_dir, source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    // Nothing was copied: answering success would let a caller delete the
    // source.
    zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", source, errno);
    return false;
  }
  return _copy_dir(in.get(), source, [&](mode_t mode) {
    if (mkdirat(destination_dir, destination, mode) != 0 && errno != EEXIST) {
      zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", destination);
      return -1;
    }
    int fd = openat(destination_dir, destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) zv_log(ZV_LOG_ERR, 0, "not using directory %s: not one the agent made", destination);
    return fd;
  });
}

bool zv_copy_dir(const char* source, const char* destination) {
  if (!source || !destination) return false;
  UniqueFd in(open(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", source, errno);
    return false;
  }
  return _copy_dir(in.get(), source, [&](mode_t mode) {
    if (strlen(destination) >= kPathSize) {
      zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", destination);
      return -1;
    }
    return zv_open_dir(destination, mode, false, nullptr, true);
  });
}

uint64_t zv_calc_dir_usage(const char* path) {
  if (!path) return UINT64_MAX;
  uint64_t total = 0;
  struct stat st;
  if (stat(path, &st) == 0) total = static_cast<uint64_t>(st.st_blocks) * 512;
  std::vector<std::string> names;
  if (!_list_dir(path, &names)) {
    zv_log(ZV_LOG_ERR, 0, "opendir() failed (%d) for total file size calculation : %s", errno,
           path);
    return UINT64_MAX;
  }
  for (const std::string& name : names) {
    char child[kPathSize];
    // lstat: symbolic links count for themselves and are never followed, so
    // a link loop cannot recurse without end.
    if (!_compose(child, path, name.c_str()) || lstat(child, &st) != 0) continue;
    uint64_t own = static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      uint64_t below = zv_calc_dir_usage(child);
      total += below == UINT64_MAX ? own : below;  // an unreadable one counts for itself
    } else {
      total += own;
    }
  }
  return total;
}

bool zv_zlib_compress(const char* path) {
  if (!path) return false;
  UniqueFd in(open(path, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!in) {
    zv_log(ZV_LOG_ERR, 0, "Unable to open %s for reading (%d)", path, errno);
    return false;
  }
  char gz_path[kPathSize];
  int n = snprintf(gz_path, sizeof gz_path, "%s.gz", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof gz_path) {
    // A cut name would hide the data under some other name.
    zv_log(ZV_LOG_ERR, 0, "Unable to open %s for writing (%d)", gz_path, ENAMETOOLONG);
    return false;
  }
  int fd = zv_open(gz_path, "wbe", 0664);
  if (fd < 0) {
    zv_log(ZV_LOG_ERR, 0, "Unable to open %s for writing (%d)", gz_path, errno);
    return false;
  }
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    zv_log(ZV_LOG_ERR, 0, "Unable to open %s for compressed writing (%d)", gz_path, errno);
    close(fd);
    unlink(gz_path);
    return false;
  }
  bool ok = true;
  char block[kBlockSize];
  for (int blocks = 1;; ++blocks) {
    ssize_t got = _read_some(in.get(), block, sizeof block);
    if (got == 0) break;
    if (got < 0 || gzwrite(gz, block, static_cast<unsigned>(got)) < 1) {
      ok = false;
      break;
    }
    if (blocks % 5 == 0) sched_yield();
  }
  if (gzclose(gz) != Z_OK) ok = false;  // also closes fd
  in.reset();
  if (!ok) {
    unlink(gz_path);
    return false;
  }
  unlink(path);
  return true;
}

int zv_exec_cmd(const char* command) {
  if (!command) return -1;
  FILE* pipe = popen(command, "w");
  if (!pipe) {
    zv_log(ZV_LOG_WARN, 0, "popen() failed for '%s' : %d", command, errno);
    return -1;
  }
  return pclose(pipe);  // -1 when it cannot be waited for
}

char* zv_getline(char* buffer, int size, FILE* stream) {
  // fgets cannot read anything into fewer than 2 bytes, which would loop.
  if (!buffer || !stream || size < 2) return nullptr;
  while (fgets(buffer, size, stream)) {
    if (buffer[0] == '\0' || strcmp(buffer, "\n") == 0) continue;
    size_t length = strlen(buffer);
    if (buffer[length - 1] == '\n') buffer[length - 1] = '\0';
    return buffer;
  }
  if (ferror(stream)) zv_log(ZV_LOG_WARN, 3600, "zv_getline: error reading stream");
  return nullptr;
}

char* zv_combine_path_file(const char* directory, const char* name, const char* fallback_name) {
  if (!name) name = fallback_name;
  if (!name) return nullptr;
  size_t size = strlen(name) + 1 + (directory ? strlen(directory) + 1 : 0);
  char* result = static_cast<char*>(calloc(1, size));
  if (!result) return nullptr;
  if (directory) snprintf(result, size, "%s/%s", directory, name);
  else memcpy(result, name, size);
  if (result[0] == '\0') {
    free(result);
    return nullptr;
  }
  return result;
}

void zv_raw_dump(FILE* stream, const char* title, const void* data, size_t length) {
  if (!stream) return;
  if (title) fprintf(stream, "%s\n", title);
  if (!data) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char kHex[] = "0123456789abcdef";

  // Hex text of the row at offset: bytes +7..+0, " : ", bytes +15..+8.
  auto hex_of = [&](size_t offset, char (&text)[36]) {
    char* p = text;
    for (int half = 0; half < 2; ++half) {
      if (half) {
        memcpy(p, " : ", 3);
        p += 3;
      }
      for (int i = 7; i >= 0; --i) {
        unsigned char b = bytes[offset + static_cast<size_t>(half * 8 + i)];
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 0xF];
      }
    }
    *p = '\0';
  };
  auto write_row = [&](size_t offset, const char* hex) {
    char chars[17];
    for (int i = 0; i < 16; ++i) {
      unsigned char b = bytes[offset + static_cast<size_t>(i)];
      chars[i] = b < 0x20 || b > 0x7F ? '.' : static_cast<char>(b);
    }
    chars[16] = '\0';
    fprintf(stream, "0x%08x (%08d) : %s : %s\n", static_cast<unsigned>(offset),
            static_cast<int>(offset), hex, chars);
  };

  // Whole rows only: a trailing part of fewer than 16 bytes is not read.
  size_t rows = length / 16;
  char previous[36] = "";
  char current[36];
  size_t repeats = 0;  // rows skipped since the last written one
  for (size_t row = 0; row < rows; ++row) {
    size_t offset = row * 16;
    hex_of(offset, current);
    if (row > 0 && strcmp(current, previous) == 0) {
      ++repeats;
      if (row == rows - 1) {  // the last row ends a pending run
        if (repeats > 1) fprintf(stream, "[0x%06zx]\n", repeats - 1);
        write_row(offset, current);
      }
      continue;
    }
    if (repeats == 1) write_row(offset - 16, previous);
    else if (repeats > 1) fprintf(stream, "[0x%06zx]\n", repeats);
    repeats = 0;
    write_row(offset, current);
    memcpy(previous, current, sizeof previous);
  }
}
