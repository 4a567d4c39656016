#include "agent/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "os/proc_info.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

constexpr char kPidName[] = "brivexd.pid";

}  // namespace

std::string _pidfile_name(const char* piddir) {
  std::string name = std::string(piddir) + "/" + "brivexd" + ".pid";
  if (name.size() > 259) name.resize(259);
  return name;
}

int _pidfile_check(const char* piddir) {
  const std::string name = _pidfile_name(piddir);
  // The pid directory is the agent's group's to write: a link planted as the
  // pid file is not read through, and a FIFO cannot block the read.
  UniqueFd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char line[65];
  ssize_t n = read(fd.get(), line, sizeof line - 1);
  if (n <= 0) return 0;
  line[n] = '\0';
  char* end = nullptr;
  long pid = strtol(line, &end, 10);
  if (end == line || pid <= 0 || pid > 0x7fffffff) return 0;
  proc_stat ps;
  memset(&ps, 0, sizeof ps);
  if (!zv_os_get_proc_stat(static_cast<int>(pid), &ps)) return 0;
  if (!strstr(ps.name, "brivexd")) return 0;
  return static_cast<int>(pid);
}

bool _pidfile_create(const char* piddir) {
  const std::string name = _pidfile_name(piddir);
  // The directory as zv_open_dir verifies it (made 0775, group brivex, when
  // missing); the file is written relative to it: a stale entry removed
  // first (a link itself, never followed), then created exclusively.
  // A name that had to be cut names some other file than check and delete
  // would look at: a failure.
  const bool whole = strlen(piddir) + 1 + strlen(kPidName) == name.size();
  UniqueFd dir(whole ? zv_open_dir(piddir, 0775, true, "brivex", true) : -1);
  bool ok = false;
  if (dir) {
    if (unlinkat(dir.get(), kPidName, 0) != 0 && errno != ENOENT) {
      // a directory in its place: the exclusive open fails below
    }
    UniqueFd fd(openat(dir.get(), kPidName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0664));
    if (fd) {
      char text[24];
      int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
      ok = write(fd.get(), text, static_cast<size_t>(length)) == length;
      if (close(fd.release()) != 0) ok = false;
    }
  }
  if (!ok) {
    fprintf(stderr, "can't create: %s \n", name.c_str());
    zv_log(ZV_LOG_ERR, 0, "can't create: %s ", name.c_str());
  }
  return ok;
}

void _pidfile_delete(const char* piddir) {
  const std::string name = _pidfile_name(piddir);
  if (unlink(name.c_str()) != 0) zv_log(ZV_LOG_ERR, 0, "can't unlink: %s", name.c_str());
}
