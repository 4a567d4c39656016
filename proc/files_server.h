// Harvesting the socket and file tables that the intercept library keeps per
// monitored process in the record segment: SOCKETS entries become
// transaction samples, FNAMES entries file samples, and file activity on
// paths that match the FileMonitor pattern goes apart into the process's
// file-monitor list together with the renames that touch such paths.
//
//   zv_monitor_output_start();                        // once per report pass
//   for each process:
//     zv_harvest_socks(sample, sockets, len, proc, proc_len);  // per SOCKETS record
//     zv_harvest_filenames(sample.files, files, len, true, pid);  // per FNAMES record
//     zv_populate_file_monitor(sample);               // after its FNAMES records
//
// The tables lie in shared memory that any user writes. The harvest takes a
// private copy of each entry before it reads it, bounds every text within
// its field, refuses a table that does not fit in the data it was handed
// (len, already checked against the segment by the caller), and writes back
// only the fields it owns: the counters, the activity and verdict bits, the
// address texts and family bits, and the clearing of released entries.
//
// Threads: the harvest and the report pass run on the data collector
// thread; zv_monitor_config is called by the thread that loads the
// configuration and hands the pattern over through a one-slot mailbox
// (guarded by its own mutex).
#ifndef BRIVEX_PROC_FILES_SERVER_H
#define BRIVEX_PROC_FILES_SERVER_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/shm_layout.h"
#include "output/snapshots.h"

// The whole SOCKETS data that the harvest walks: the header and 100 entries.
inline constexpr size_t kZvSocketsTableLen = ZV_SOCKETS_TABLE_LEN;
// The FNAMES data before the entries.
inline constexpr size_t kZvFnamesTableStart = ZV_FNAMES_ENTRIES;

// Formats the 84-byte socket address at address into buffer (size bytes,
// NUL-terminated when size is not 0): dotted IPv4 for family 2 (answers 1),
// IPv6 text for family 26 (2), the stored text for family 0xDEAD cut to
// size - 1 characters and to its 49-byte field (0); any other family writes
// nothing and answers 0.
int zv_sock_to_saddr(const unsigned char* address, char* buffer, size_t size);

// A seconds/microseconds time since 1970 in 100-ns units since 1601; the
// process data is not used.
uint64_t _socket_time_adjust(const unsigned char* process, const struct timeval& tv);

// Harvests the SOCKETS data sockets (len bytes, inside the segment) of the
// process whose private PROC data copy is process (process_len bytes; its
// exit time closes sockets left open by a process that has gone) into
// snapshot.transactions, filtered by the socket filters. True when all 100
// entries are free afterwards. False, with nothing read or changed, when
// len is shorter than the whole table (kZvSocketsTableLen).
bool zv_harvest_socks(ProcessSnapshot& snapshot, unsigned char* sockets, size_t len,
                      const unsigned char* process, size_t process_len);

// Harvests the FNAMES data files (len bytes, inside the segment) of the
// process pid into list; renames and monitored entries are kept aside for
// zv_populate_file_monitor. With release, closed entries are released and
// activity bits cleared. True when every entry is free afterwards; false,
// with nothing changed and the reason logged, for a count or name size that
// is not one of the accepted ones or a table that runs past len.
bool zv_harvest_filenames(std::vector<FileSnapshot>& list, unsigned char* files, size_t len,
                          bool release, int32_t pid);

// Moves the monitored entries and the monitored renames kept by the file
// harvests since the last call into snapshot.file_monitor (newest first);
// both kept lists end empty.
void zv_populate_file_monitor(ProcessSnapshot& snapshot);

// Pairs the kept rename halves by entry id (each half with the next older
// half of the same id) and appends the pairs of the pass kind to list: the
// monitored pairs when monitor, else the others. A monitor pass empties the
// kept list. Linear in the number of kept halves.
void zv_harvest_movelist(std::vector<FileSnapshot>& list, bool monitor);

// Posts a new file-monitor pattern (null: the empty text, monitoring off);
// a posted pattern not yet taken is replaced. Any thread.
void zv_monitor_config(const char* pattern);

// Takes a posted pattern at the start of a report pass: a new pattern is
// compiled (POSIX extended, case-insensitive; one that does not compile, or
// the empty text, leaves no pattern active) and every cached verdict of this
// pass is evaluated again.
void zv_monitor_output_start();

// The active pattern ("" without one), and how many kept copies wait for
// zv_populate_file_monitor (tests).
std::string zv_monitor_pattern();
size_t zv_monitor_pending();

#endif  // BRIVEX_PROC_FILES_SERVER_H
