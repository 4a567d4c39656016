// File and path helpers shared by the whole agent. Failures are logged here
// (agent log) and answered as plain values; nothing throws. Paths are cut at
// 259 characters wherever one is composed.
#ifndef BRIVEX_UTIL_PATH_UTILS_H
#define BRIVEX_UTIL_PATH_UTILS_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Opens the directory at path (O_DIRECTORY, close-on-exec) for the agent to
// work in through the descriptor, walking it one component at a time:
// - a symbolic link is followed only where its directory is writable by its
//   owner alone and that owner is root or the agent's user (as /var/run ->
//   /run); a link planted where others can write (/tmp, a group's folder)
//   is refused;
// - every directory met must be owned by root or the agent's user and, when
//   every user may write it, carry the sticky bit (as /tmp does);
// - with create, missing components are made with mode; only those get the
//   named group (when group is not null) and, with set_gid, the
//   set-group-id bit, through their own descriptor. Existing directories
//   are never changed.
// The caller owns the descriptor. -1 on failure: "Could not create directory
// <path>" when a creation fails, "not using directory <path>: <component> is
// <reason>" when a component is refused; a missing component without create
// answers -1 with errno ENOENT and logs nothing.
//
//   UniqueFd keep(zv_open_dir("/tmp/brivex/data", 0775, true, "brivex", true));
//   if (keep) renameat(AT_FDCWD, entry, keep.get(), name);
int zv_open_dir(const char* path, mode_t mode, bool set_gid, const char* group, bool create);

// zv_open_dir with create, the descriptor closed: 0 when the directory can
// be used at the end, -1 on failure (also for a path longer than 259
// characters, which is never cut).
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
// links are removed themselves, never followed: trees are walked through
// directory descriptors, so an entry swapped for a link between the check
// and the removal is removed itself too. zv_unlink_dir logs "unable to stat"
// for an entry it cannot examine (or whose path would be longer than 259
// characters) and leaves it; it answers whether the directory itself could
// be removed (a link in its place is removed itself, and counts as gone).
bool zv_unlink(const char* path);
bool zv_unlink_dir(const char* path);

// zv_unlink of the entry name in the directory dirfd; shown is its path in
// messages (name when null).
bool zv_unlink_at(int dirfd, const char* name, const char* shown = nullptr);

// True when the path exists or every missing directory could be created
// (mode 0775).
bool zv_mkpath(const char* path);

// Copies a file (same permission bits as the source, never a set-id bit) in
// 1024-byte blocks; true on success. Neither end is followed through a
// symbolic link: the source is opened with O_NOFOLLOW (and O_NONBLOCK, so a
// FIFO cannot hang the open) and a FIFO, socket or device there is refused
// ("unable to copy <source>: not a regular file"), never read; a stale
// destination entry is removed first and
// the copy created with O_EXCL | O_NOFOLLOW, so a link planted there never
// leads the copy elsewhere. A failed copy may leave a partial destination.
bool zv_copy_file(const char* source, const char* destination);

// The same with each name taken in a directory descriptor (AT_FDCWD for
// the working directory).
bool zv_copy_file_at(int source_dir, const char* source, int destination_dir,
                     const char* destination);

// Copies every entry of the source directory with zv_copy_file into the
// destination (created with the source's mode through zv_open_dir, parents
// included); subdirectories are not descended into, so an entry that is a
// directory fails. True when every entry was copied, and for an empty source
// (the destination is then not created); false when the source cannot be
// listed or is a symbolic link.
bool zv_copy_dir(const char* source, const char* destination);

// The same with each name taken in a directory descriptor; the destination
// is one level, created with mkdirat (an existing one must be the agent's).
bool zv_copy_dir_at(int source_dir, const char* source, int destination_dir,
                    const char* destination);

// Bytes allocated to the directory tree (symbolic links count for
// themselves and are not followed; a subdirectory that cannot be opened
// counts for its own blocks), or all bits set when path cannot be opened.
uint64_t zv_calc_dir_usage(const char* path);

// Compresses path into path + ".gz" (mode 0664) with gzip and removes path;
// on failure path stays and nothing new is left behind.
bool zv_zlib_compress(const char* path);

// Runs command through the shell; its termination status (0 for a clean
// exit with 0), or -1 when it could not be started (logged: "popen() failed
// for '%s' : %d") or waited for, so that a caller can tell a command that
// never ran from one that succeeded. Only for command texts fixed in the
// source: a command that carries a name, a setting or a collector's answer
// is started with an argument vector (zv_spawn_run, base/spawn.h), never
// through here. The agent itself no longer uses it.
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
