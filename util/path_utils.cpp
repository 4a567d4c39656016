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
#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "util/fd.h"

namespace {

// Room of a composed path: 259 characters and the terminator.
constexpr size_t kPathSize = 260;
// Block size of copies and compression.
constexpr size_t kBlockSize = 1024;

bool _is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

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
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buffer(1024);
  int rc;
  while ((rc = getgrnam_r(group, &grp, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found) return -1;
  return chown(path, static_cast<uid_t>(-1), found->gr_gid);
}

int zv_recursive_mkdir(const char* path, mode_t mode, bool set_gid, const char* group) {
  if (!path || !*path) return -1;
  if (_is_dir(path)) return 0;
  char copy[kPathSize];
  size_t length = strlen(path);
  if (length >= sizeof copy) {
    // A cut path would name some other directory.
    zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
    return -1;
  }
  memcpy(copy, path, length + 1);
  // Each prefix ending at a "/" after the first character, then the whole path.
  for (size_t i = 1; i <= length; ++i) {
    if (i < length && copy[i] != '/') continue;
    if (i == length && copy[i - 1] == '/') break;  // already done at the slash
    char saved = copy[i];
    copy[i] = '\0';
    if (!_is_dir(copy)) {
      if (mkdir(copy, mode) != 0) {
        if (!_is_dir(copy)) {  // another creator may have won the race
          zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
          return -1;
        }
      } else {
        if (group) zv_chgrp(copy, group);
        if (set_gid) chmod(copy, mode | S_ISGID);
      }
    }
    copy[i] = saved;
  }
  return 0;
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

bool zv_unlink(const char* path) {
  if (!path) return true;
  struct stat st;
  // lstat: a symbolic link is removed itself, never what it points to.
  if (lstat(path, &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return zv_unlink_dir(path);
  return unlink(path) == 0;
}

bool zv_unlink_dir(const char* path) {
  if (!path) return false;
  std::vector<std::string> names;
  _list_dir(path, &names);  // an unreadable directory fails at rmdir below
  for (const std::string& name : names) {
    char child[kPathSize];
    bool whole = _compose(child, path, name.c_str());
    struct stat st;
    // A cut name could be some other file: it is left like an unreadable one.
    if (!whole || lstat(child, &st) != 0) {
      zv_log(ZV_LOG_ERR, 0, "unable to stat %s", child);
      continue;
    }
    if (S_ISDIR(st.st_mode)) zv_unlink_dir(child);
    else unlink(child);
  }
  return rmdir(path) == 0;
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

bool zv_copy_file(const char* source, const char* destination) {
  if (!source || !destination) return false;
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
  if (!in) {
    zv_log(ZV_LOG_ERR, 0, "unable to open file for reading : %s", source);
    return false;
  }
  mode_t mode = 0664;
  struct stat st;
  if (fstat(in.get(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    zv_log(ZV_LOG_WARN, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:0664",
           source, strerror(errno), destination);
  }
  UniqueFd out(open(destination, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, mode));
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

bool zv_copy_dir(const char* source, const char* destination) {
  if (!source || !destination) return false;
  std::vector<std::string> names;
  if (!_list_dir(source, &names)) {
    // Nothing was copied: answering success would let a caller delete the
    // source.
    zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", source, errno);
    return false;
  }
  if (names.empty()) return true;
  mode_t mode = 0775;
  struct stat st;
  if (stat(source, &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    zv_log(ZV_LOG_WARN, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:0775",
           source, strerror(errno), destination);
  }
  zv_recursive_mkdir(destination, mode, false, nullptr);
  bool ok = true;
  for (const std::string& name : names) {
    char from[kPathSize];
    char to[kPathSize];
    bool whole = _compose(from, source, name.c_str());
    if (!whole || stat(from, &st) != 0) {
      zv_log(ZV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", from,
             whole ? errno : ENAMETOOLONG);
      ok = false;
      continue;
    }
    if (!_compose(to, destination, name.c_str())) {
      zv_log(ZV_LOG_ERR, 0, "unable to open file for writing : %s", to);
      ok = false;
      continue;
    }
    if (!zv_copy_file(from, to)) ok = false;
  }
  return ok;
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
  if (!command) return 0;
  FILE* pipe = popen(command, "w");
  if (!pipe) {
    zv_log(ZV_LOG_WARN, 0, "popen() failed for '%s' : %d", command, errno);
    return 0;
  }
  return pclose(pipe);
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
