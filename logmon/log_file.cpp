#include "logmon/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/logging.h"
#include "config/config.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "output/json_out.h"
#include "output/upload_files.h"
#include "util/json.h"

namespace {

// Bytes of the compact document, as the writer lays it out:
// {"Version" : "1.0","Messages" : []}
constexpr uint64_t kFrameBytes = 35;
// ,"Status" : ["FileSizeLimitReached"]
constexpr uint64_t kFileStatusBytes = 36;
// ,{"Log" : "","Events" : []} without the digits of the id
constexpr uint64_t kSectionBytes = 28;
// ,"Status" : ["EventLimitReached"]
constexpr uint64_t kSectionStatusBytes = 33;
// ,["","",""] without the text, the name and the digits of the time
constexpr uint64_t kEventBytes = 12;

uint64_t _digits(uint64_t v) {
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// A byte that the string encoder copies unchanged (the writer's own rule).
inline bool _plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The text as the document holds it: *escaped is null when the text is
// written as it stands, else the encoder's copy (the caller frees it).
// *length receives the bytes between the quotes. False when memory runs
// out (logged).
bool _escape(const char* text, char** escaped, uint64_t* length) {
  *escaped = nullptr;
  const char* end = text;
  while (_plain(static_cast<unsigned char>(*end))) ++end;
  if (*end == '\0') {
    *length = static_cast<uint64_t>(end - text);
    return true;
  }
  *escaped = zv_json_encode_string_value(text, strlen(text));
  if (*escaped == nullptr) {
    zv_log(ZV_LOG_ERR, 0, "json_encode_string_value failed");
    return false;
  }
  *length = strlen(*escaped);
  return true;
}

// The bytes an event adds beside its text.
uint64_t _event_overhead(const _LogUploadFile* f, uint64_t now) {
  const uint64_t name = f->name ? f->escaped_name_length : 0;
  return kEventBytes + name + _digits(now);
}

uint64_t _now() {
  const time_t now = time(nullptr);
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

inline bool _reaches_limit(uint64_t size) {
  return size >= static_cast<uint64_t>(zv_config.max_upload_size > 0 ? zv_config.max_upload_size : 0);
}

void _status(_jsonOutFile* out, const char* text) {
  zv_jsonMemberName(out, "Status");
  zv_jsonArrayOpen(out);
  zv_jsonStringValue(out, text);
  zv_jsonArrayClose(out);
}

void _close_section(_LogUploadFile* f) {
  if (f->sections == 0) return;
  zv_jsonArrayClose(f->out);
  if (f->event_limit_reached) _status(f->out, "EventLimitReached");
  zv_jsonObjectClose(f->out);
}

// Closes every open container; the writer stays open.
void _finish(_LogUploadFile* f) {
  _close_section(f);
  zv_jsonArrayClose(f->out);
  if (f->size_limit_reached) _status(f->out, "FileSizeLimitReached");
  zv_jsonObjectClose(f->out);
}

void _free(_LogUploadFile* f) {
  free(f->escaped_name);
  free(f);
}

}  // namespace

_LogUploadFile* upload_file_create_json(int id) {
  auto* f = static_cast<_LogUploadFile*>(calloc(1, sizeof(_LogUploadFile)));
  if (f == nullptr) {
    zv_log(ZV_LOG_ERR, 0, "calloc failed");
    return nullptr;
  }
  if (zv_should_create_data(zv_config.disk_space_prune_old)) {
    if (!zv_buildLogDataFileName(f->path, id)) {
      _free(f);
      return nullptr;
    }
    f->out = zv_createJsonOutfile(f->path, kZvLogFileMode);
  } else if (zv_config.keep_log_files_current) {
    snprintf(f->path, sizeof f->path, "/dev/null");
    f->discard = 1;
    const int fd = open(f->path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      zv_log(ZV_LOG_ERR, 0, "open failed: %s: %s", f->path, strerror(errno));
    } else {
      f->out = zv_jsonOutfileFromFileDesc(fd);
      close(fd);
    }
  }
  if (f->out == nullptr) {
    _free(f);
    return nullptr;
  }
  f->name_length = 1;
  f->size = kFrameBytes + kFileStatusBytes;
  zv_jsonOutfilePrettyPrint(f->out, 0);
  zv_jsonObjectOpen(f->out);
  zv_jsonNamedStringValue(f->out, "Version", "1.0");
  zv_jsonMemberName(f->out, "Messages");
  zv_jsonArrayOpen(f->out);
  return f;
}

int upload_file_set_log_json(_LogUploadFile* f, int id) {
  if (f == nullptr || f->out == nullptr) return 0;
  _close_section(f);
  const auto log = static_cast<uint64_t>(static_cast<int64_t>(id));
  f->size += kSectionBytes + _digits(log) + kSectionStatusBytes;
  zv_jsonObjectOpen(f->out);
  zv_jsonNamedU64Value(f->out, "Log", log);
  zv_jsonMemberName(f->out, "Events");
  zv_jsonArrayOpen(f->out);
  f->sections += 1;
  f->section_events = 0;
  // The latest test was about the section just closed.
  f->event_limit_reached = 0;
  return 1;
}

int upload_file_set_name_json(_LogUploadFile* f, const char* name) {
  if (f == nullptr) return 0;
  free(f->escaped_name);
  f->escaped_name = nullptr;
  f->escaped_name_length = 0;
  f->name = name;
  f->name_length = name ? static_cast<int32_t>(strlen(name)) + 1 : 1;
  if (name == nullptr) return 1;
  uint64_t length = 0;
  if (!_escape(name, &f->escaped_name, &length)) {
    f->name = nullptr;
    f->name_length = 1;
    return 0;
  }
  f->escaped_name_length = static_cast<uint32_t>(length);
  return 1;
}

int upload_file_add_event_json(_LogUploadFile* f, const char* text, int length) {
  return upload_file_add_event_at_json(f, text, length, _now());
}

int upload_file_add_event_at_json(_LogUploadFile* f, const char* text, int length,
                                  uint64_t unix_seconds) {
  (void)length;  // the out-of-space test's measure; the size counts the text as written
  if (f == nullptr || text == nullptr || f->out == nullptr) return 0;
  if (f->sections == 0) {
    zv_log(ZV_LOG_ERR, 0, "Set log before adding events");
    return 0;
  }
  char* escaped = nullptr;
  uint64_t text_bytes = 0;
  if (!_escape(text, &escaped, &text_bytes)) return 0;
  const uint64_t now = unix_seconds;
  const uint64_t grown = f->size + text_bytes + _event_overhead(f, now);
  if (_reaches_limit(grown)) {
    // Escaping made the event larger than the test could know.
    free(escaped);
    f->size_limit_reached = 1;
    return 0;
  }
  zv_jsonArrayOpen(f->out);
  zv_jsonStringValue(f->out, escaped ? escaped : text);
  zv_jsonStringValue(f->out, f->name == nullptr ? "" : f->escaped_name ? f->escaped_name : f->name);
  zv_jsonU64Value(f->out, now);
  zv_jsonArrayClose(f->out);
  free(escaped);
  f->section_events += 1;
  f->size = grown;
  return 1;
}

int upload_file_out_of_space_json(_LogUploadFile* f, int limit, int length) {
  if (f == nullptr) return 1;
  const int32_t most = limit <= 0 ? INT_MAX : limit;
  f->event_limit_reached = f->section_events >= most ? 1 : 0;
  const uint64_t text = length > 0 ? static_cast<uint64_t>(length) : 0;
  f->size_limit_reached = _reaches_limit(f->size + text + _event_overhead(f, _now())) ? 1 : 0;
  return f->event_limit_reached || f->size_limit_reached;
}

void upload_file_publish_json(_LogUploadFile** file) {
  if (file == nullptr || *file == nullptr) return;
  _LogUploadFile* f = *file;
  if (f->out != nullptr) {
    _finish(f);
    const bool complete = zv_close_json_complete(f->out, f->path);
    f->out = nullptr;
    // A file that did not receive all of its text is removed by destroy.
    if (complete && !f->discard && zv_expose_upload_file(f->path)) {
      g_new_upload_files.fetch_add(1);
      f->path[0] = '\0';  // the hidden name is gone; nothing to delete
    }
  }
  upload_file_destroy_json(file);
}

void upload_file_destroy_json(_LogUploadFile** file) {
  if (file == nullptr || *file == nullptr) return;
  _LogUploadFile* f = *file;
  if (f->out != nullptr) {
    _finish(f);
    zv_closeJsonOutfile(f->out);
    f->out = nullptr;
  }
  if (!f->discard && f->path[0] != '\0' && unlink(f->path) != 0 && errno != ENOENT) {
    zv_log(ZV_LOG_ERR, 0, "unlink failed: %s: %s", f->path, strerror(errno));
  }
  _free(f);
  *file = nullptr;
}
