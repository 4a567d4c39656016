// Log collection: the log configuration (brivex_log.conf), the table of log
// sources read from it, the slots of their monitor threads, and the helpers
// every log monitor thread shares (stop flag, line filter, interval schedule).
//
//   if (zv_log_load_sources(g_collection_path.log_cfg_file.c_str())) {
//     for (int i = 0; i < g_log_config.source_count(); ++i) ... g_log_config.sources[i] ...
//   }
//   ...
//   zv_log_free_sources();
//
// A configuration is a JSON array of objects, every value a string:
//   [{"type": "FILE", "id": "12", "limit": "500", "source": "/var/log/app.log",
//     "filter": "error|warn"},
//    {"type": "JOURNAL", "id": "13", "limit": "0", "source": "_SYSTEMD_UNIT=ssh.service"}]
//
// Threads: the tables of g_log_config are written by the collector loop's
// thread only, and only while no monitor thread runs; monitor threads read
// them without locks (the log file monitor alone updates the position
// fields of FILE records). The stop flag is written by the collector loop's
// thread and read by the monitor threads.
#ifndef BRIVEX_LOGMON_LOG_MONITOR_H
#define BRIVEX_LOGMON_LOG_MONITOR_H

#include <pthread.h>
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "polled/ccronexpr.h"

// Kinds of log source; the codes are those of the configuration's "type"
// member (compared without regard to case).
enum Log_Type : int32_t {
  ZV_LOG_TYPE_EVENTLOG = 0,  // "EVENTLOG" and any text not listed: no thread on this platform
  ZV_LOG_TYPE_SYSLOG = 1,    // "SYSLOG": one syslog receiver thread per source
  ZV_LOG_TYPE_FILE = 2,      // "FILE": the one log file monitor thread serves them all
  ZV_LOG_TYPE_JOURNAL = 3,   // "JOURNAL": one systemd journal reader thread per source
  ZV_LOG_TYPE_EVENT = 50,    // "HVEVENT", "ZVEVENT": one detail thread per source
  ZV_LOG_TYPE_SQL = 51,      // "HVSQL", "ZVSQL"
  ZV_LOG_TYPE_URL = 52,      // "HVURL", "ZVURL"
};

// The format of the log upload files.
enum LogOutputFormatType : int32_t {
  ZV_LOG_FORMAT_NONE = 0,
  ZV_LOG_FORMAT_JSON = 1,
  ZV_LOG_FORMAT_PROTOBUF = 2,
};

inline constexpr size_t kZvLogSourceSize = 260;   // holds 259 characters
inline constexpr size_t kZvLogFilterSize = 7168;  // holds 7167 characters

struct zv_file_state;  // the log file monitor's state of a FILE record (file_monitor.h)

// One log source, or one file of a directory or wildcard source. A plain
// record, zero-filled when created.
struct log_data {
  int32_t id;  // log id from the configuration ("Log" in the upload file)
  Log_Type type;
  int32_t limit;        // most events per log section of one upload file; <= 0: no limit
  int32_t watch;        // directory watch handle of a directory or wildcard source; 0 none
  uint64_t line_count;  // lines consumed so far plus one
  int64_t offset;       // byte position reached in the file
  uint64_t inode;       // inode of the file when the position was taken
  // A directory or wildcard source: its list of per-file records; a per-file
  // record: the next one. Per-file records come from calloc and belong to
  // the list (zv_log_free_sources frees them).
  log_data* files;
  char source[kZvLogSourceSize];  // the configured path, pattern or name
  char filter[kZvLogFilterSize];  // extended regular expression; "." when none was given
  int32_t has_filter;             // 1: filter_regex holds the compiled filter; 0: every line passes
  regex_t filter_regex;
  // FILE records: what the log file monitor keeps beside the position
  // (device, fingerprint, a rotated copy being read); calloc'd by the
  // monitor, freed with the record. Null otherwise.
  zv_file_state* file_state;
};

// The log part of the configuration.
struct LogConfig {
  // The source table, in configuration order (test sources last). Records
  // never move while monitor threads run, so a thread may keep a pointer.
  std::vector<log_data> sources;
  // The thread table: slot 0 for the log file monitor, slots 1..N for the
  // syslog, journal and detail threads in table order; empty, or N + 1
  // slots. A zero slot holds no thread.
  std::vector<pthread_t> threads;
  int thread_count = 0;   // N: the syslog, journal and detail sources
  bool has_file = false;  // at least one FILE source
  LogOutputFormatType format = ZV_LOG_FORMAT_NONE;

  int source_count() const { return static_cast<int>(sources.size()); }
};

// Written by the collector loop's thread only (see the top of this file).
extern LogConfig g_log_config;

// Starts the monitor threads of the log configuration at path (see
// zv_log_load_sources): clears the stop flag, then, in table order, the log
// file monitor in slot 0 for the first FILE source ("LogData : file monitor
// thread created (0x%016llX)", info, logged again for every further FILE
// source), one syslog receiver per SYSLOG source, one journal reader per
// JOURNAL source and one detail reader per detail source (types 50 to 52)
// in the next slots ("LogData : syslog monitor thread created (0x%016llX)",
// "LogData : journal monitor thread created (0x%016llX)", "LogData : detail
// monitor thread created (0x%016llX)"). A thread that cannot be created is
// logged ("pthread_create: <error>", "pthread_create: syslog: ...",
// "pthread_create: journal: ...", "pthread_create: detail: ...") and no
// later thread starts. The positions
// that the previous log file monitor handed over serve the FILE sources
// that stay configured. Call stop_log_threads before starting again.
void start_log_threads(const char* path);

// Raises the stop flag (which wakes every waiting monitor thread at once),
// joins every thread, logging "LogData : monitor thread stopped (0x%016llX)"
// (info) after each, and frees the tables. Without a thread table only the
// flag is raised. Safe to call again.
void stop_log_threads();

// True once the stop flag is raised (by stopping the threads); every monitor
// thread polls it. Safe on any thread.
bool zv_log_should_thread_stop();

// A descriptor that polls readable (POLLIN) from the moment the stop flag is
// raised until the next start: monitor threads put it in their poll sets so
// that a stop never waits out a period. Never read it. -1 when none could
// be made (logged); the threads then wake at least once a second.
int zv_log_stop_fd();

// Seconds between two publications of the log file monitor and the journal
// readers: 60 (second 59 of every minute), or ZV_LOG_FILE_PERIOD of the
// environment (whole seconds, 1 to 60), counted from second 0 of each minute.
unsigned zv_log_period_seconds();

// The publication times of a log thread, the times of a schedule made by
// zv_log_cron_interval_calc (or every period seconds without one). Every
// time is decided, and the next one worked out, from one reading of the
// wall clock, so that a period never yields two publications: time() reads
// a coarse clock that lags CLOCK_REALTIME by up to a tick, and a next time
// worked out from it would come out as the one just made. A clock set back
// by more than a period is followed. Belongs to one thread.
class LogPublicationTimes {
 public:
  // The first time is the schedule's first after now.
  LogPublicationTimes(const cron_expr* schedule, time_t period);
  // CLOCK_REALTIME in milliseconds since 1970.
  static int64_t wall_ms();
  // Milliseconds from now (a reading of wall_ms) until the publication
  // time; 0 when it has come.
  int wait_ms(int64_t now);
  // A publication was made at now: the next time is the first after it.
  void published(int64_t now);

 private:
  time_t _next_after(time_t now) const;
  const cron_expr* schedule_;
  time_t period_;
  time_t next_;
};

struct _LogUploadFile;

// Installs the operations that write log upload files: ZV_LOG_FORMAT_JSON
// the JSON files of log_file.h, ZV_LOG_FORMAT_PROTOBUF operations that write
// nothing; any other value logs "Unexpected log format requested" (error)
// and clears them. Call only while no monitor thread runs.
void setLogOutputFormat(LogOutputFormatType format);

// The dispatchers the monitor threads write through, each calling the
// installed operation (see log_file.h). With none installed: create gives
// null, set log, set name and add event 0, publish and destroy do nothing,
// out of space answers 1 (full).
_LogUploadFile* upload_file_create(int id);
int upload_file_set_log(_LogUploadFile* file, int id);
int upload_file_set_name(_LogUploadFile* file, const char* name);
int upload_file_add_event(_LogUploadFile* file, const char* text, int length);
void upload_file_publish(_LogUploadFile** file);
void upload_file_destroy(_LogUploadFile** file);
int upload_file_out_of_space(_LogUploadFile* file, int limit, int length);
// Add event with the event's own time (Unix seconds) in place of now; with
// no operation installed, 0.
int upload_file_add_event_at(_LogUploadFile* file, const char* text, int length,
                             uint64_t unix_seconds);

// The protobuf operations: they write nothing (create gives null, the others
// 0, out of space 1).
_LogUploadFile* upload_file_create_protobuf(int id);
int upload_file_set_log_protobuf(_LogUploadFile* file, int id);
int upload_file_set_name_protobuf(_LogUploadFile* file, const char* name);
int upload_file_add_event_protobuf(_LogUploadFile* file, const char* text, int length);
void upload_file_publish_protobuf(_LogUploadFile** file);
void upload_file_destroy_protobuf(_LogUploadFile** file);
int upload_file_out_of_space_protobuf(_LogUploadFile* file, int limit, int length);
int upload_file_add_event_at_protobuf(_LogUploadFile* file, const char* text, int length,
                                      uint64_t unix_seconds);

// Reads the log configuration for a start of the threads: the file at path
// (or the test log configuration named in brivex_test.conf, with the info
// line "LogData : Using test log configuration : %s"), parses it into the
// source table, sizes the thread table, compiles the filters other than
// ".", and adds the test sources of test mode ("TestMode" with "LogURL":
// type 52, with "LogSQL": type 51; id the type, limit 90000, source
// "AgentTestSource", each only when no source of its type exists). True when
// there is a thread to start; false after "LogData : No log configuration
// defined" (info) otherwise. Every failure to read or parse leaves the
// table empty and is logged once. Frees a table loaded before. After a
// configuration that parsed, the kept journal positions of JOURNAL sources
// it no longer holds are forgotten (journal_reader.h).
bool zv_log_load_sources(const char* path);

// Frees the source table (every per-file record and compiled filter) and
// the thread table. The threads must have been joined.
void zv_log_free_sources();

// Reads the whole configuration file at path into *text: true, or false after
// logging why ("No log data config file: log data collection is disabled" for
// a file that cannot be opened, is a symbolic link or is not a regular file;
// "Empty log data config file: ..." (error when its status cannot be read,
// info when it is empty); "malloc: ...", "read: ..." as errors). The test log
// configuration's path replaces path when one is set.
bool get_log_config_contents(const char* path, std::string* text);

// Parses a JSON log configuration into the source table (emptied first): 1
// when the text was a valid JSON configuration (entries may have been
// skipped), else 0 after "Json log config file can not be validated: log data
// collection is disabled" or "... can not be decoded: ..." (errors). An
// entry lacking one of the string members "type", "limit", "id", "source" is
// skipped silently; one whose filter does not compile is skipped with the
// message of parse_filter. Sets the upload format to JSON.
int get_log_config_info_json(const char* text, int length);

// The protobuf reader: parses nothing and answers 0.
int get_log_config_info_protobuf(const char* text, int length);

// Compiles pattern into *re (extended, without case, no sub-matches): 1, or 0
// after logging "invalid regular expression \"%s\": %s" (error) with the
// library's text. After 1 the caller owns *re and releases it with regfree.
int parse_filter(regex_t* re, const char* pattern);

// True when record is not null and either has no compiled filter or line
// matches it anywhere.
bool filter_allows_contents(log_data* record, const char* line);

// The schedule that fires every `seconds`: the text of a six-field cron
// expression and, in *out, its parsed form. With align the schedule counts
// from second 0 of each minute ("0/N * * * * *", or "0 * * * * *" for 60);
// without align, 60 seconds is second 59 of every minute ("59 * * * * *")
// and any other interval is the aligned one. Both the text and *out come
// from malloc and belong to the caller (free). Null, with *out untouched,
// when seconds is 0 or out is null; null with *out null after logging
// "cron_error '%s'" (error) when the text does not parse.
char* zv_log_cron_interval_calc(unsigned seconds, cron_expr** out, unsigned align);

#endif  // BRIVEX_LOGMON_LOG_MONITOR_H
