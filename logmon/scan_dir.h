// The directory watcher of the log file monitor: a polling watcher that
// learns when files appear in, or vanish from, the directories of directory
// and wildcard log sources.
//
//   int notify = zv_os_notify_init(_new_log_file_entry_created, _remove_log_file_entry);
//   source->watch = zv_os_notify_add_path(notify, source, source->source);  // -1: not watched
//   ...
//   zv_os_notify_poll(notify);   // once per pass: created(source, base name), removed(source, path)
//   ...
//   zv_os_notify_rm_watch(notify, source->watch);
//
// Each poll reads the status of every known directory and file and lists a
// directory again only when its modification or status-change time changed
// (to the nanosecond), or when the previous listing was taken so soon after
// the directory's latest change that a change in the same clock tick could
// have been missed.
//
// A watched directory is often writable by others (/var/log/app, /tmp), so
// nothing planted in it is followed: entries are examined as they stand
// (fstatat with AT_SYMLINK_NOFOLLOW), subdirectories are opened from their
// parent's descriptor with O_NOFOLLOW, and only regular files and real
// directories are recorded and reported; symbolic links, FIFOs, sockets and
// devices are passed over. A known entry that turns into something of
// another kind (a file replaced by a link) is reported as removed. Only the
// watched directory itself may be a symbolic link, and only one that root
// owns (as an administrator's /var/log/app -> /data/app).
//
// Threads: every function runs on the log file monitor's thread; the lists
// and the registry are process-wide and not locked.
#ifndef BRIVEX_LOGMON_SCAN_DIR_H
#define BRIVEX_LOGMON_SCAN_DIR_H

#include <sys/stat.h>

#include <cstdint>

struct log_data;  // a log source (kept as a pointer, never read here)

// Events of zv_poll_dirs.
enum : int {
  ZV_WATCH_CREATED = 1,
  ZV_WATCH_REMOVED = 2,
};

// One known directory or file.
struct zv_watch_entry {
  struct stat status;  // taken when recorded or last listed (never through a link)
  char path[256];      // full path
  int32_t watch;       // handle of the watch it belongs to
  int32_t root;        // 1: the watched directory itself
  int32_t missing;     // 1: the watched directory is gone; it is looked for each poll
  int32_t racy;        // 1: listed within the tick of its latest change: list again
  uint32_t listed;     // the poll that listed it last
  zv_watch_entry* prev;
  zv_watch_entry* next;
};

// A doubly linked list of entries with its count.
struct zv_watch_list {
  zv_watch_entry* head;
  zv_watch_entry* tail;
  uint32_t count;
};

// The callbacks of the notification layer: the source that registered the
// watch, and the base name of a created entry or the full path of a removed
// one (a buffer the callee may change, valid during the call).
using zv_notify_callback = void (*)(log_data* source, char* name);

// The callback of zv_poll_dirs: full path, event, watch handle.
using zv_watch_callback = void (*)(const char* path, int event, int watch);

// ---- Notification layer -----------------------------------------------------

// Stores the callbacks; answers 1, the handle that says the layer is
// available (nothing to close).
int zv_os_notify_init(zv_notify_callback created, zv_notify_callback removed);

// Registers the directory of a source's configured path: the directory part
// when the last component holds '*' or '?' (entries must then match that
// component as a shell pattern), else the path itself. The watch handle for
// the source, or -1 (no layer handle, or zv_add_watch failed).
int zv_os_notify_add_path(int handle, log_data* source, const char* configured);

// zv_rm_watch(watch); -1 when nothing was ever watched.
int zv_os_notify_rm_watch(int handle, int watch);

// The source's directory (see zv_os_notify_add_path with its configured
// text): the watch handle, or -1. The mask is not used.
int zv_os_notify_add(int handle, log_data* source, unsigned mask);

// Unregisters the source's watch (its watch member): 0, or -1 when nothing
// was ever watched.
int zv_os_notify_rm(int handle, log_data* source);

// One poll: every event goes to the source that registered its watch,
// created(source, base name) for ZV_WATCH_CREATED and removed(source, full
// path) for ZV_WATCH_REMOVED.
void zv_os_notify_poll(int handle);

// ---- The polling watcher ------------------------------------------------------

// Records path under a new handle (handles start at 1) for source; entries
// found in it must match pattern as a shell pattern (fnmatch, FNM_PATHNAME)
// unless pattern is null or empty. A directory is listed at once, without
// reporting, so that its current entries (and the whole tree below it) are
// known. -1 when the path's status cannot be read, when it is a symbolic
// link that root does not own (logged), or when memory runs out ("malloc
// failed").
int zv_add_watch(const char* path, log_data* source, const char* pattern);

// Removes every entry of the watch from both lists: 0, or -1 when the lists
// were never created.
int zv_rm_watch(int watch);

// One poll: entries gone (or of another kind) are reported removed and
// dropped, the directory list first, and the entries below a dropped
// directory with it; then every directory whose times changed is listed
// again and its new entries are reported created.
void zv_poll_dirs(zv_watch_callback callback);

// ---- Inspection and tests -------------------------------------------------------

// The directory list and the file list (empty lists before first use).
const zv_watch_list* zv_watch_dir_list();
const zv_watch_list* zv_watch_file_list();

// Frees both lists and every watch and starts the handles at 1 again.
void zv_watch_reset();

#endif  // BRIVEX_LOGMON_SCAN_DIR_H
