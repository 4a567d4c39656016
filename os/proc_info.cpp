#include "os/proc_info.h"

#include <cstdio>
#include <cstring>

// A first reader of /proc/PID/stat: identity and state only.
int zv_get_stat(int pid, int lwpid, proc_stat* record) {
  char path[64];
  if (lwpid) snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, lwpid);
  else snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[4096];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  char* open = strchr(line, '(');
  char* close = strrchr(line, ')');
  if (!open || !close || close < open) return 0;
  if (!record) return 1;
  size_t len = static_cast<size_t>(close - open - 1);
  if (len >= sizeof record->name) len = sizeof record->name - 1;
  memcpy(record->name, open + 1, len);
  record->name[len] = '\0';
  record->pid = pid;
  if (sscanf(close + 1, " %c %d %d %d", &record->state, &record->ppid, &record->pgid,
             &record->sid) != 4) {
    return 0;
  }
  record->lwp_id = lwpid;
  return 1;
}

int zv_os_get_proc_stat(int pid, proc_stat* record) { return zv_get_stat(pid, 0, record); }
