// Process and thread information, read from /proc/PID/stat,
// /proc/PID/task/TID/stat, /proc/PID/status, /proc/PID/io, /proc/PID/cmdline
// and the links /proc/PID/exe and /proc/PID/ns/pid (under zv_os_proc_root()).
//
// Nothing here logs: a process that exits between two reads is an expected
// absence, reported only through the result (0, nullptr or an empty text).
// Every operation may be called from any thread; each thread has its own path
// and read buffers (4096 bytes per operation, kept for the thread's life).
#ifndef BRIVEX_OS_PROC_INFO_H
#define BRIVEX_OS_PROC_INFO_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The ids of the processes: every entry of the procfs root whose name is a
// decimal number of at most 32 bits, in directory order, replacing what pids
// held. False, with errno set and pids empty, when the root cannot be listed.
[[nodiscard]] bool zv_os_list_pids(std::vector<uint32_t>* pids);

// The status of one process or thread. Callers zero it before use; members
// that an operation does not fill stay zero.
struct proc_stat {
  int32_t pid;     // the process id (of the process for a thread)
  char name[256];  // comm of the process, or the thread's name
  char state;      // state letter of stat (R, S, D, Z, T, t, ...)
  int32_t ppid, pgid, sid;
  int32_t tty;  // tty_nr
  uint64_t minor_faults, major_faults;
  uint64_t user_time_us, system_time_us;  // microseconds
  int64_t priority, nice;
  int64_t num_threads;
  int64_t start_time;  // seconds since 1970
  uint64_t vsize_pages, rss_pages;
  uint64_t block_io;  // (read_bytes + write_bytes) / 512 of io, 0 when unreadable
  uint64_t signals;   // 0 on this platform
  uint64_t swaps;     // 0 on this platform
  int32_t processor;  // last processor (processes only)
  int32_t lwp_id;     // the thread id; for a process its main thread (= pid)
  // Changes when the process starts another program (exec): a digest of
  // comm and of the addresses of its code, stack and arguments.
  uint64_t image_id;
  bool kernel_thread;  // a thread of the kernel (no program of its own)
};

// The fields of one stat line that the operations use, in stat's units.
struct ProcStatLine {
  int32_t pid;
  std::string_view comm;  // between the first "(" and the last ")"
  char state;
  int32_t ppid, pgrp, session, tty_nr;
  uint64_t flags;  // the kernel's flags of the task (PF_*)
  uint64_t minflt, majflt, utime, stime;  // clock ticks
  int64_t priority, nice, num_threads;
  uint64_t starttime;  // clock ticks after boot
  uint64_t vsize;      // bytes
  uint64_t rss;        // pages
  // Where the program's code, stack and arguments lie (fields 26-28, 48-49;
  // 0 when the reader may not see them or the line ends before them).
  uint64_t startcode, endcode, startstack, arg_start, arg_end;
  int32_t processor;
};

// Parses one /proc/PID/stat line; false when the parentheses are missing or
// the line ends before the processor field (field 39).
[[nodiscard]] bool zv_os_parse_stat_line(std::string_view line, ProcStatLine* out);

// Reads the process (lwpid 0) or the thread lwpid of process pid: 1 when its
// stat file was read and parsed, 0 otherwise (a partly filled record may
// remain). The io file is optional (block_io 0 when unreadable). With no
// record it only checks that the stat file can be read.
int zv_get_stat(int pid, int lwpid, proc_stat* record);

// zv_get_stat from the stat file alone: every member but block_io (which
// stays as the caller left it), at the cost of one file. For the readers of
// every process each period, which report no block count.
int zv_os_read_stat(int pid, int lwpid, proc_stat* record);

// zv_get_stat(pid, 0, record).
int zv_os_get_proc_stat(int pid, proc_stat* record);

// zv_get_stat(pid, lwpid, record).
int zv_os_get_thread_stat(int pid, int lwpid, proc_stat* record);

// 1 and the resident pages of the process (the second number of
// /proc/PID/statm), 0 when it cannot be read. The stat line's rss is the
// kernel's quick reading of its per-processor counters, which lags by up to
// a batch of pages per processor; statm (like the "VmRSS:" line of status,
// which ps shows) adds them up.
int zv_os_get_proc_resident(int pid, uint64_t* pages);

// Start time of the process in microseconds since 1601-01-01 UTC:
// start_time x 1000000 + 11644473600000000 (abi/proc_start.h, the routine
// the intercept library computes its records' start times with). With a
// record its start_time is used; without one the process status is read
// first (0 when that fails).
uint64_t zv_os_get_proc_starttime(int pid, proc_stat* record);

// 1 and the executable's path (the link /proc/PID/exe, at most size - 1
// bytes, terminated and cut before the first byte of value 128 or above);
// 0 and an empty text when the link cannot be read.
int zv_os_get_proc_name(int pid, char* buffer, size_t size);

// The whole command line (/proc/PID/cmdline with its NULs turned into
// blanks and its last character dropped) in a new text that the caller
// frees with free(). When that file is missing or empty, a copy of the
// short command line (see zv_os_get_proc_cmdline) - for a kernel thread an
// empty text. nullptr when the process cannot be read at all.
char* zv_os_get_process_cmdline(int pid);

// The short command line: the first 80 characters of the command line
// (NULs turned into blanks, the last character dropped). Copies it into
// buffer (cut to size - 1 characters, always terminated) and answers its
// length; 0 when the command line cannot be read.
int zv_os_get_proc_cmdline(int pid, char* buffer, size_t size);

// The length of the short command line, 0 on failure.
int zv_os_get_cmdline_len(int pid);

// The login name of the process's effective user (the second number of the
// "Uid:" line of /proc/PID/status) in a new text that the caller frees with
// free(); nullptr when the status cannot be read or the user is unknown.
char* zv_os_get_process_user(int pid);

// Sizes the buffers of zv_os_get_proc_state must have at least.
inline constexpr size_t ZV_OS_STATE_WORD_SIZE = 16;
inline constexpr size_t ZV_OS_UID_LINE_SIZE = 64;

// 1 on success: writes the state word ("run", "sleep", "zombie", "stop",
// "unknown") into state_out and "Uid:   %d   %d   %d   %d" (real,
// effective, saved, effective user id) into uid_out. 0, with both buffers
// untouched, when either buffer is absent or /proc/PID/status cannot be read.
int zv_os_get_proc_state(int pid, char* state_out, char* uid_out);

// The state word of a stat or status state letter.
const char* zv_os_state_word(char letter);

// True when the process is in the same pid namespace as PID 1 (the links
// /proc/PID/ns/pid and /proc/1/ns/pid are equal), and also when either link
// cannot be read.
bool zv_os_proc_in_global_zone(int pid);

// 1 and the stack size of process pid in bytes (VmStk of /proc/PID/status,
// KiB x 1024); 0 and 0 when it cannot be read. The thread record of the
// segment names the process by its pid member; callers pass that pid.
int zv_os_get_stack_size(int pid, uint64_t* size_out);

// The calling thread's id (gettid).
int zv_os_get_threadID();

// 0 on this platform.
int zv_os_get_proc_namespace_id(int pid);

// 1, no work on this platform.
int zv_os_attach_all_procs();
int zv_os_get_proc_info_init();
int zv_os_get_proc_info_deinit();

// Microseconds per clock tick of the stat files (1000000 / CLK_TCK).
uint64_t zv_os_us_per_stat_tick();

// The boot time that start times are computed with (seconds since 1970):
// the one kept with zv_os_keep_boot_time, else btime of /proc/stat, read
// once per root (0 when unreadable). Start times are btime + ticks, so two
// readers of one process agree only with the same btime; the kernel's moves
// when the clock is set, so the agent keeps the one that its record segment
// holds (the intercept library's), and start times stay put.
int64_t zv_os_boot_time();
// Keeps boot_time for zv_os_boot_time (0: back to /proc/stat's).
void zv_os_keep_boot_time(int64_t boot_time);
// btime of /proc/stat now, read again (0 when unreadable), however long the
// file is.
int64_t zv_os_read_boot_time();

#endif  // BRIVEX_OS_PROC_INFO_H
