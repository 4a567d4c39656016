// The data directory: names of upload items, publishing, the caches kept
// beside the items, the system information file and the clean-up of hidden
// items.
//
// Every producer writes its item under a hidden name beginning with
// ".brivex-" and publishes it by renaming it to the same name without the
// dot; the uploader only looks at names beginning with "brivex-", so it sees
// an item either complete or not at all.
//
//   char path[kZvPathSize];
//   if (zv_buildSystemFileName(path)) {      // D/.brivex-<time>-US<usec>.sys.json
//     ... write path ...
//     zv_expose_upload_file(path);            // D/brivex-<time>-US<usec>.sys.json
//   }
//
// Names are composed from zv_config.data_dir (D) in kZvPathSize buffers; a
// name that would have to be cut is a failure (logged), never used (the
// configuration refuses a DataDir longer than kZvDataDirMax, so the agent's
// own names always fit). Items that cannot be published stay hidden and are
// removed by the next start-up clean-up.
//
// Threads: name building and publishing may run on any producer thread. The
// caches (data cache, system file cache) are touched only by the collector
// loop's thread; the data cache's "initialised" flag is read by the clean-up
// on other threads (atomic).
#ifndef BRIVEX_OUTPUT_DATA_DIRECTORY_H
#define BRIVEX_OUTPUT_DATA_DIRECTORY_H

#include "config/arguments.h"

struct _jsonOutFile;

// ---- Names (each buffer holds kZvPathSize characters) ------------------------

// "D/.brivex-%Y-%m-%d-H%H-M%M-S%S-US<usec>" of the current UTC time. A null
// buffer logs "No storage for filename" (error) and answers false; so does a
// name longer than kZvPathSize - 1 characters (here and below, logged).
[[nodiscard]] bool zv_buildHiddenFileName(char* buffer);

// The same without the dot, then ".diag" (the diagnostic archive's base).
[[nodiscard]] bool zv_buildDiagFileName(char* buffer);

// The hidden name, then ".sys.json".
[[nodiscard]] bool zv_buildSystemFileName(char* buffer);

// The hidden name, then ".bin" (n == -1) or "-<n>.bin".
[[nodiscard]] bool zv_buildLogDataFileName(char* buffer, int n);

// Publishes a hidden item: renames path to D + "/" + the text after the dot
// of its ".brivex-" marker (searched in the item's own name, so a data
// directory whose path holds the marker is no trouble). False when the
// marker is missing or the rename fails (logged).
[[nodiscard]] bool zv_expose_upload_file(const char* path);

// ---- Caches ------------------------------------------------------------------

// Once per process: computes D/.brivex-active and creates it as a directory
// (0775, group brivex, set-group-id). Collector loop.
void zv_data_cache_init();

// After a data directory was uploaded: replaces the data cache by path
// (deletes the cache, renames path to it). Nothing without a path or before
// zv_data_cache_init.
void zv_data_cache_unlink_and_rename(const char* path);

// After an entry was moved to the data-keep directory: replaces the data
// cache by a copy of path (a file or a directory's files). Nothing without a
// path or before zv_data_cache_init.
void zv_datafile_cache_datakeep(const char* path);

// D/.brivex-active.sys.json: the last system information file the collector
// accepted.
const char* zv_data_cache_get_sysfile_name();

// Copies the system information file at path into the system file cache,
// unless path is the re-send copy ("brivex-0.sys.json"). The cache is
// replaced whole (copy to a hidden temporary, then rename), so it never holds
// a partial file. True on success (and for the re-send copy).
bool zv_sysfile_cache_activate(const char* path);

// Copies the system file cache to D/.brivex-0.sys.json and publishes it as
// D/brivex-0.sys.json; true when both steps succeed. Both fixed names are
// written as zv_copy_file writes (a stale entry removed, the copy created
// exclusively, never through a link) and replaced by rename.
[[nodiscard]] bool zv_sysfile_cache_expose();

// ---- Items -------------------------------------------------------------------

// Which hidden items zv_data_collect_cleanup removes.
enum class ZvCleanup {
  kAll,       // start-up: every hidden item but the caches
  kDataDirs,  // a data collector stopped: only its unfinished hidden
              // directories; never a hidden file another producer writes
};

// Deletes the hidden items (names beginning with ".brivex-") of dir,
// alphabetically, keeping D/.brivex-active.sys.json and, once initialised,
// the data cache. A failed deletion logs "zv_unlink issue" (error).
void zv_data_collect_cleanup(const char* dir, ZvCleanup scope = ZvCleanup::kAll);

// Closes a writer (zv_closeJsonOutfile) and answers whether everything
// written reached the file at path: false, logged with the path, when the
// stream could not be flushed. The caller removes such a file rather than
// publish it.
bool zv_close_json_complete(_jsonOutFile* out, const char* path);

// Forgets the computed cache paths and the data cache's "initialised" flag
// (tests, which change zv_config.data_dir between cases).
void zv_data_directory_reset();

#endif  // BRIVEX_OUTPUT_DATA_DIRECTORY_H
