// Log upload files: the JSON documents into which the log monitor threads
// collect the lines and events they read, one section per log, bounded in
// events per section and in total size, published into the data directory
// for the upload cycle.
//
//   _LogUploadFile* f = upload_file_create_json(-1);    // null: nothing may be written now
//   upload_file_set_log_json(f, source->id);
//   upload_file_set_name_json(f, path);                  // must outlive the events
//   for (each line) {
//     if (upload_file_out_of_space_json(f, source->limit, length)) break;
//     if (!upload_file_add_event_json(f, line, length)) break;   // see add_event
//   }
//   upload_file_publish_json(&f);                        // f is null afterwards
//
// The document is written compactly:
//   {"Version" : "1.0","Messages" : [{"Log" : "<id>","Events" : [["<text>","<name>","<unix s>"],...]
//    [,"Status" : ["EventLimitReached"]]},...][,"Status" : ["FileSizeLimitReached"]]}
// Texts and names are escaped by the JSON string encoder (control characters,
// quotes, backslashes; invalid UTF-8 becomes U+FFFD).
//
// A file belongs to the thread that created it; nothing here is locked but
// g_new_upload_files (atomic).
#ifndef BRIVEX_LOGMON_LOG_FILE_H
#define BRIVEX_LOGMON_LOG_FILE_H

#include <cstdint>

#include "config/arguments.h"

struct _jsonOutFile;

// Log upload files are mode 0660: they hold copies of logs that may be
// readable by root alone.
inline constexpr unsigned kZvLogFileMode = 0660;

// One log upload file being written; allocated zero-filled by create and
// freed by publish or destroy.
struct _LogUploadFile {
  char path[kZvPathSize];  // the hidden name being written, or "/dev/null"
  int32_t discard;         // 1: written to /dev/null, never exposed or deleted
  // Estimate of the finished file's size in bytes: what has been written,
  // with the escaping of every text and name, plus the closing brackets and
  // both status members that may still come. The file never grows past it.
  uint64_t size;
  const char* name;        // stamped on each event; not owned
  int32_t name_length;     // strlen(name) + 1, or 1 for a null name
  _jsonOutFile* out;       // the writer; null once the document is finished
  uint32_t sections;       // log sections opened so far
  int32_t section_events;  // events in the current section
  int32_t event_limit_reached;  // results of the latest out-of-space test
  int32_t size_limit_reached;
  // The name as written (escaped; owned, malloc'd) and its length. Null
  // when the name is written as it stands.
  char* escaped_name;
  uint32_t escaped_name_length;
};

// A new upload file for log id (the id only names the file: "-<id>.bin",
// ".bin" for -1). When the disk budget allows new data
// (zv_should_create_data with DiskSpacePruneOld), a new hidden file of the
// data directory, created exclusively (never through a link) with mode
// 0660; otherwise, with KeepLogFilesCurrent on, a discard file on /dev/null
// (lines are consumed and dropped), else null. Null also when the name or
// the file cannot be made (logged). The document is opened: "Version" and
// the "Messages" array.
[[nodiscard]] _LogUploadFile* upload_file_create_json(int id);

// Closes the open section (with "Status" ["EventLimitReached"] when the
// latest out-of-space test found the section full) and opens a new one for
// log id ("Log" is written as the unsigned 64-bit value of id, so -1 gives
// 18446744073709551615). 1, or 0 for a null file.
int upload_file_set_log_json(_LogUploadFile* file, int id);

// The name stamped on the following events (null writes ""); the pointer
// is kept, not copied. 1, or 0 for a null file (or when the escaped copy
// cannot be allocated: logged).
int upload_file_set_name_json(_LogUploadFile* file, const char* name);

// Adds the event [text, name, now in Unix seconds] to the open section. text
// is NUL-terminated; length is the bytes that reading it consumed (the
// caller's measure, used by the out-of-space test). 1 when written; 0 for a
// null file or text, without an open section ("Set log before adding
// events", error), or when the event as escaped would bring the size to
// MaxUploadSize: the out-of-space test can only count length, so the event
// is refused here, size_limit_reached is set and the caller handles it as
// it handles a full file (the line stays unread).
int upload_file_add_event_json(_LogUploadFile* file, const char* text, int length);

// upload_file_add_event_json with the event's own time (Unix seconds) in
// place of now: for events that carry the time they happened at.
int upload_file_add_event_at_json(_LogUploadFile* file, const char* text, int length,
                                  uint64_t unix_seconds);

// True when the next event of length bytes must not be added: sets
// event_limit_reached (the section holds limit events; a limit of 0 or less
// never stops) and size_limit_reached (the event, counted at length bytes
// with the escaped name, would bring the size to MaxUploadSize), and answers
// either. A null file answers true.
int upload_file_out_of_space_json(_LogUploadFile* file, int limit, int length);

// Finishes the document and, for a file of the data directory, publishes it
// under its visible name and adds one to g_new_upload_files; then destroys
// it. A file whose writer failed (anything written did not reach the file)
// is logged and removed, never published. Null pointers are ignored.
void upload_file_publish_json(_LogUploadFile** file);

// Finishes the document if still open, deletes the file at path (not a
// discard file; a published file is no longer there), frees the record and
// sets *file to null. Null pointers are ignored.
void upload_file_destroy_json(_LogUploadFile** file);

// Owner of an upload file that destroys it unpublished.
struct LogUploadFileDestroyer {
  void operator()(_LogUploadFile* file) const { upload_file_destroy_json(&file); }
};

#endif  // BRIVEX_LOGMON_LOG_FILE_H
