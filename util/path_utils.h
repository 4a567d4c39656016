// File and path helpers shared by the whole agent. Failures are logged here
// (agent log) and answered as plain values; nothing throws. Paths are cut at
// 259 characters wherever one is composed.
#ifndef BRIVEX_UTIL_PATH_UTILS_H
#define BRIVEX_UTIL_PATH_UTILS_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Creates the directory and its missing parents with mode; each new
// directory gets the named group (when group is not null) and, with set_gid,
// the set-group-id bit. Existing directories are left untouched. 0 when the
// directory exists at the end, -1 on failure ("Could not create directory",
// also for a path longer than 259 characters, which is never cut).
int zv_recursive_mkdir(const char* path, mode_t mode, bool set_gid, const char* group);

// Changes the group of path to the named group: chown's result (0 success),
// -1 when the group does not exist.
int zv_chgrp(const char* path, const char* group);

// Opens path with an fopen-style mode ("r", "w", "a", with "+", "x", "e"),
// creating it with exactly permissions. A descriptor, or -1.
int zv_open(const char* path, const char* mode_text, mode_t permissions);

// zv_open wrapped in a stream with the same mode text, or NULL.
FILE* zv_fopen(const char* path, const char* mode_text, mode_t permissions);

// True when the path is gone at the end (directories recursively). Symbolic
// links are removed themselves, never followed. zv_unlink_dir logs "unable to
// stat" for an entry it cannot examine (or whose path would have to be cut)
// and leaves it; it answers whether the directory itself could be removed.
bool zv_unlink(const char* path);
bool zv_unlink_dir(const char* path);

// True when the path exists or every missing directory could be created
// (mode 0775).
bool zv_mkpath(const char* path);

// Copies a file (same mode as the source) in 1024-byte blocks; true on
// success. A failed copy may leave a partial destination behind.
bool zv_copy_file(const char* source, const char* destination);

// Copies every entry of the source directory with zv_copy_file into the
// destination (created with the source's mode); subdirectories are not
// descended into, so an entry that is a directory fails. True when every
// entry was copied, and for an empty source (the destination is then not
// created); false when the source cannot be listed.
bool zv_copy_dir(const char* source, const char* destination);

// Bytes allocated to the directory tree (symbolic links count for
// themselves and are not followed; a subdirectory that cannot be opened
// counts for its own blocks), or all bits set when path cannot be opened.
uint64_t zv_calc_dir_usage(const char* path);

// Compresses path into path + ".gz" (mode 0664) with gzip and removes path;
// on failure path stays and nothing new is left behind.
bool zv_zlib_compress(const char* path);

// Runs command through the shell; its termination status, 0 when it could
// not be started. Only for command texts fixed in the source: a command that
// carries a name, a setting or a collector's answer is started with an
// argument vector (zv_spawn_wait, base/spawn.h), never through here.
int zv_exec_cmd(const char* command);

// The next line that is not empty and not only "\n", without its newline;
// NULL at end of input or on a read error (logged at most once an hour), and
// for a size below 2. A line longer than size - 1 comes in pieces.
char* zv_getline(char* buffer, int size, FILE* stream);

// "directory/name" (or fallback_name for a null name), allocated with
// malloc; NULL when both names are null or the result is empty.
char* zv_combine_path_file(const char* directory, const char* name, const char* fallback_name);

// Hex dump of length bytes for diagnostic output: one row per 16 bytes
// ("0x%08x (%08d) : <bytes 7..0> : <bytes 15..8> : <characters>"), runs of
// identical rows folded into a "[0x%06x]" count. A trailing part of fewer
// than 16 bytes is not dumped.
void zv_raw_dump(FILE* stream, const char* title, const void* data, size_t length);

#endif  // BRIVEX_UTIL_PATH_UTILS_H
