// The journal reader: one thread per JOURNAL log source reads the systemd
// journal through libsystemd's sd-journal and keeps each entry that its
// matches (journal_source.h) and its filter let through as one event of a
// log upload file: the message (cut to 4095 bytes, at a character
// boundary), the entry's unit (_SYSTEMD_UNIT), else its SYSLOG_IDENTIFIER,
// else its _COMM, as the name, and the entry's own time (its realtime
// timestamp, in seconds). The file is published on the log file monitor's
// schedule (zv_log_period_seconds), and at once when it is full and
// StreamLogs is on; a full file otherwise leaves the entries in the journal
// until the next one (with KeepLogFilesCurrent they are skipped instead).
//
//   pthread_create(&thread, nullptr, zv_log_journal_thread, &g_log_config.sources[i]);
//   ...
//   stop_log_threads();   // the thread wakes, publishes its file and keeps its place
//
// Without -D in its text a source reads the local system journal, as
// journalctl does (sd_journal_open with SD_JOURNAL_LOCAL_ONLY: the files of
// /var/log/journal and /run/log/journal); -D names a journal folder of its
// own (opened through a descriptor: every folder on the way root's or the
// agent's, the journal's own writable by its owner alone).
//
// libsystemd is loaded when the first reader starts (dlopen of
// libsystemd.so.0): the agent starts and runs without it, and a JOURNAL
// source then logs one warning and reads nothing. So does a source whose
// journal has no files, until files appear (then read from their first
// entry), and a source whose text does not parse (an error).
//
// The place reached is the cursor of the last entry published, kept in a
// file of its own per source (kZvJournalCursorDir beside the data
// directory, mode 0600, written to a temporary name and renamed over the
// old one after every publication), so that a restart of the agent or of
// the log threads reads on after it: exactly once, short of a crash between
// a publication and the rename after it (that file's entries come again).
// A source without a kept place (its first start) begins at the end of
// the journal. When the kept entry is no longer in the journal (rotated
// away, vacuumed, a journal made anew), that is logged and reading goes on
// with the oldest entry after its time, never from the journal's start.
// A source is known by its id and its text: a changed text is a new source.
//
// Threads: each reader owns its journal handle, upload file and cursor
// file; it reads its source record and the stop flag only.
#ifndef BRIVEX_LOGMON_JOURNAL_READER_H
#define BRIVEX_LOGMON_JOURNAL_READER_H

#include <string>
#include <vector>

#include "logmon/log_monitor.h"

// The folder of the kept places, beside the data directory (with the
// default data directory /opt/brivex/data: /opt/brivex/journal). Made 0700.
inline constexpr const char kZvJournalCursorDir[] = "journal";
// Bytes of a message kept as its event; the rest is cut.
inline constexpr size_t kZvJournalMessageBytes = 4095;
// Entries read in one go before the clock and the stop flag are looked at.
inline constexpr int kZvJournalBurst = 4096;

// The folder of the kept places for the current data directory; "" when
// the data directory is not an absolute path.
std::string zv_log_journal_cursor_dir();

// The name of source's kept place in that folder: "<id>-<16 hex digits of
// a hash of its text>.cursor".
std::string zv_log_journal_cursor_name(const log_data& source);

// Removes the kept places of JOURNAL sources that sources does not hold
// (a source taken out of the configuration starts at the end when it comes
// back). Leaves a folder that is not the agent's own alone.
void zv_log_journal_forget_others(const std::vector<log_data>& sources);

// The library the readers load, "libsystemd.so.0" by default; tests name
// one that does not exist. Set only while no reader runs.
void zv_log_journal_set_library(const char* name);

// The reader thread; arg is the source's log_data record, which must stay
// in place until the thread is joined. Returns null.
void* zv_log_journal_thread(void* arg);

#endif  // BRIVEX_LOGMON_JOURNAL_READER_H
