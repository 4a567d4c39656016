#include "util/path_utils.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent/logging.h"

namespace {

bool _is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int zv_chgrp(const char* path, const char* group) {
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
  if (_is_dir(path)) return 0;
  char copy[260];
  snprintf(copy, sizeof copy, "%s", path);
  size_t len = strlen(copy);
  if (len == 0) return -1;
  if (copy[len - 1] != '/' && len < sizeof copy - 1) {
    copy[len++] = '/';
    copy[len] = '\0';
  }
  for (size_t i = 1; i < len; ++i) {
    if (copy[i] != '/') continue;
    copy[i] = '\0';
    if (!_is_dir(copy)) {
      if (mkdir(copy, mode) != 0 && !_is_dir(copy)) {
        zv_log(ZV_LOG_ERR, 0, "Could not create directory %s", path);
        return -1;
      }
      if (group) zv_chgrp(copy, group);
      if (set_gid) chmod(copy, mode | S_ISGID);
    }
    copy[i] = '/';
  }
  return 0;
}

int zv_open(const char* path, const char* mode_text, mode_t permissions) {
  if (!mode_text) return -1;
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
