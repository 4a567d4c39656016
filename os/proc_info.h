// Process and thread information.
#ifndef BRIVEX_OS_PROC_INFO_H
#define BRIVEX_OS_PROC_INFO_H

#include <cstdint>

// The status of one process or thread. Callers zero it before use; members
// that an operation does not fill stay zero.
struct proc_stat {
  int32_t pid;
  char name[256];
  char state;
  int32_t ppid, pgid, sid;
  int32_t tty;
  uint64_t minor_faults, major_faults;
  uint64_t user_time_us, system_time_us;
  int64_t priority, nice;
  int64_t num_threads;
  int64_t start_time;  // seconds since 1970
  uint64_t vsize_pages, rss_pages;
  uint64_t block_io;
  uint64_t signals;
  uint64_t swaps;
  int32_t processor;
  int32_t lwp_id;
};

// 1 when every file needed for the process (lwpid 0) or thread was read,
// 0 otherwise. Never logs: a process that has gone is an expected absence.
int zv_get_stat(int pid, int lwpid, proc_stat* record);

// zv_get_stat(pid, 0, record).
int zv_os_get_proc_stat(int pid, proc_stat* record);

#endif  // BRIVEX_OS_PROC_INFO_H
