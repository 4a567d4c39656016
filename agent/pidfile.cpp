#include "agent/pidfile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "os/proc_info.h"
#include "util/fd.h"
#include "util/path_utils.h"

std::string _pidfile_name(const char* piddir) {
  std::string name = std::string(piddir) + "/" + "brivexd" + ".pid";
  if (name.size() > 259) name.resize(259);
  return name;
}

int _pidfile_check(const char* piddir) {
  const std::string name = _pidfile_name(piddir);
  UniqueFile f(fopen(name.c_str(), "re"));
  if (!f) return 0;
  char line[65];
  if (!fgets(line, sizeof line, f.get())) return 0;
  char* end = nullptr;
  long pid = strtol(line, &end, 10);
  if (end == line || pid <= 0 || pid > 0x7fffffff) return 0;
  proc_stat st;
  memset(&st, 0, sizeof st);
  if (!zv_os_get_proc_stat(static_cast<int>(pid), &st)) return 0;
  if (!strstr(st.name, "brivexd")) return 0;
  return static_cast<int>(pid);
}

bool _pidfile_create(const char* piddir) {
  zv_recursive_mkdir(piddir, 0775, true, "brivex");
  const std::string name = _pidfile_name(piddir);
  UniqueFile f(zv_fopen(name.c_str(), "we", 0664));
  bool ok = f && fprintf(f.get(), "%d\n", static_cast<int>(getpid())) > 0;
  if (f && fclose(f.release()) != 0) ok = false;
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
