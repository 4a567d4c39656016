#include "logmon/log_monitor.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/logging.h"
#include "config/config.h"
#include "logmon/detail_reader.h"
#include "logmon/file_monitor.h"
#include "logmon/journal_reader.h"
#include "logmon/log_file.h"
#include "logmon/syslog_receiver.h"
#include "util/fd.h"
#include "util/json.h"

LogConfig g_log_config;

namespace {

// Raised when the threads are to stop; written by the collector loop's
// thread, read by the monitor threads.
std::atomic<bool> g_log_thread_stop{false};

constexpr const char kTestSourceName[] = "AgentTestSource";
constexpr int32_t kTestSourceLimit = 90000;

struct TypeName {
  const char* text;
  Log_Type type;
};
constexpr TypeName kTypeNames[] = {
    {"EVENTLOG", ZV_LOG_TYPE_EVENTLOG}, {"SYSLOG", ZV_LOG_TYPE_SYSLOG}, {"FILE", ZV_LOG_TYPE_FILE},
    {"JOURNAL", ZV_LOG_TYPE_JOURNAL},   {"HVEVENT", ZV_LOG_TYPE_EVENT}, {"ZVEVENT", ZV_LOG_TYPE_EVENT},
    {"HVSQL", ZV_LOG_TYPE_SQL},         {"ZVSQL", ZV_LOG_TYPE_SQL},     {"HVURL", ZV_LOG_TYPE_URL},
    {"ZVURL", ZV_LOG_TYPE_URL},
};

Log_Type _log_type(const char* text) {
  for (const TypeName& name : kTypeNames) {
    if (strcasecmp(text, name.text) == 0) return name.type;
  }
  return ZV_LOG_TYPE_EVENTLOG;
}

bool _has_thread(Log_Type type) {
  return type == ZV_LOG_TYPE_SYSLOG || type == ZV_LOG_TYPE_JOURNAL || type == ZV_LOG_TYPE_EVENT ||
         type == ZV_LOG_TYPE_SQL || type == ZV_LOG_TYPE_URL;
}

// The thread body of a source with a thread of its own, and the words of
// its messages.
struct ThreadKind {
  void* (*body)(void*);
  const char* created;
  const char* failed;
};

ThreadKind _thread_kind(Log_Type type) {
  switch (type) {
    case ZV_LOG_TYPE_SYSLOG:
      return {zv_log_syslog_thread, "LogData : syslog monitor thread created (0x%016llX)",
              "pthread_create: syslog: %s"};
    case ZV_LOG_TYPE_JOURNAL:
      return {zv_log_journal_thread, "LogData : journal monitor thread created (0x%016llX)",
              "pthread_create: journal: %s"};
    default:
      return {zv_log_details_thread, "LogData : detail monitor thread created (0x%016llX)",
              "pthread_create: detail: %s"};
  }
}

// A base-10 number from the leading digits of text (an optional sign first);
// no digits give 0, values beyond 32 bits stop at the nearest end.
int32_t _to_int(const char* text) {
  errno = 0;
  const long long value = strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The text of the string member key of entry, or null when it is missing or
// not a string.
const char* _string_member(JsonNode* entry, const char* key) {
  JsonNode* node = zv_json_find_member(entry, key);
  return node && node->tag == JSON_STRING ? node->string_ : nullptr;
}

// Copies text into a buffer of size bytes, cut to size - 1 characters.
template <size_t N>
void _copy(char (&buffer)[N], const char* text) {
  snprintf(buffer, N, "%s", text);
}

void _release_filter(log_data* record) {
  if (record->has_filter) regfree(&record->filter_regex);
  record->has_filter = 0;
}

void _clear_sources() {
  for (log_data& record : g_log_config.sources) {
    for (log_data* file = record.files; file;) {
      log_data* next = file->files;
      _release_filter(file);
      free(file->file_state);
      free(file);
      file = next;
    }
    record.files = nullptr;
    _release_filter(&record);
    free(record.file_state);
    record.file_state = nullptr;
  }
  std::vector<log_data>().swap(g_log_config.sources);
}

// Parses one entry of the configuration into a new record of the source table.
void _add_entry(JsonNode* entry) {
  const char* type = _string_member(entry, "type");
  const char* limit = _string_member(entry, "limit");
  const char* id = _string_member(entry, "id");
  const char* source = _string_member(entry, "source");
  if (!type || !limit || !id || !source) return;  // not a source: skipped without a message

  std::vector<log_data>& table = g_log_config.sources;
  try {
    table.push_back(log_data{});
  } catch (const std::bad_alloc&) {
    zv_log(ZV_LOG_ERR, 0, "Error allocating memory for log config");
    return;
  }
  log_data& record = table.back();
  _copy(record.source, source);
  if (record.source[0] == '\0') zv_log(ZV_LOG_WARN, 0, "WARNING: no log source file supplied");

  const char* filter = _string_member(entry, "filter");
  if (filter && filter[0] != '\0') {
    _copy(record.filter, filter);
    regex_t trial;
    if (!parse_filter(&trial, record.filter)) {
      table.pop_back();
      return;
    }
    regfree(&trial);
  } else {
    _copy(record.filter, ".");
  }
  record.id = _to_int(id);
  record.limit = _to_int(limit);
  record.type = _log_type(type);
}

// The JSON reader first for a text that looks like JSON, else the protobuf
// reader first; the other one when the first fails.
int _read_config(const char* text, int length) {
  if (length > 0 && (text[0] == '[' || text[0] == '{')) {
    return get_log_config_info_json(text, length) || get_log_config_info_protobuf(text, length);
  }
  return get_log_config_info_protobuf(text, length) || get_log_config_info_json(text, length);
}

// Adds the test source of type unless a source of that type exists; the
// thread table grows by the slot of its thread. True when it was added.
bool _add_test_source(Log_Type type) {
  for (const log_data& record : g_log_config.sources) {
    if (record.type == type) return false;
  }
  LogConfig& config = g_log_config;
  try {
    config.sources.push_back(log_data{});
    try {
      config.threads.resize(static_cast<size_t>(config.thread_count) + 2, pthread_t{});
    } catch (const std::bad_alloc&) {
      config.sources.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
    return false;
  }
  config.thread_count += 1;
  log_data& record = config.sources.back();
  record.id = type;
  record.type = type;
  record.limit = kTestSourceLimit;
  _copy(record.source, kTestSourceName);
  return true;
}

}  // namespace

// ---- Upload file operations --------------------------------------------------------------

namespace {

struct UploadOps {
  _LogUploadFile* (*create)(int);
  int (*set_log)(_LogUploadFile*, int);
  int (*set_name)(_LogUploadFile*, const char*);
  int (*add_event)(_LogUploadFile*, const char*, int);
  void (*publish)(_LogUploadFile**);
  void (*destroy)(_LogUploadFile**);
  int (*out_of_space)(_LogUploadFile*, int, int);
  int (*add_event_at)(_LogUploadFile*, const char*, int, uint64_t);
};

constexpr UploadOps kJsonOps = {upload_file_create_json,       upload_file_set_log_json,
                                upload_file_set_name_json,     upload_file_add_event_json,
                                upload_file_publish_json,      upload_file_destroy_json,
                                upload_file_out_of_space_json, upload_file_add_event_at_json};
constexpr UploadOps kProtobufOps = {
    upload_file_create_protobuf,    upload_file_set_log_protobuf,  upload_file_set_name_protobuf,
    upload_file_add_event_protobuf, upload_file_publish_protobuf, upload_file_destroy_protobuf,
    upload_file_out_of_space_protobuf, upload_file_add_event_at_protobuf};

// Written only while no monitor thread runs.
UploadOps g_upload_ops{};

}  // namespace

void setLogOutputFormat(LogOutputFormatType format) {
  if (format == ZV_LOG_FORMAT_JSON) {
    g_upload_ops = kJsonOps;
  } else if (format == ZV_LOG_FORMAT_PROTOBUF) {
    g_upload_ops = kProtobufOps;
  } else {
    zv_log(ZV_LOG_ERR, 0, "Unexpected log format requested");
    g_upload_ops = UploadOps{};
    g_log_config.format = ZV_LOG_FORMAT_NONE;
    return;
  }
  g_log_config.format = format;
}

_LogUploadFile* upload_file_create(int id) {
  return g_upload_ops.create ? g_upload_ops.create(id) : nullptr;
}
int upload_file_set_log(_LogUploadFile* file, int id) {
  return g_upload_ops.set_log ? g_upload_ops.set_log(file, id) : 0;
}
int upload_file_set_name(_LogUploadFile* file, const char* name) {
  return g_upload_ops.set_name ? g_upload_ops.set_name(file, name) : 0;
}
int upload_file_add_event(_LogUploadFile* file, const char* text, int length) {
  return g_upload_ops.add_event ? g_upload_ops.add_event(file, text, length) : 0;
}
void upload_file_publish(_LogUploadFile** file) {
  if (g_upload_ops.publish) g_upload_ops.publish(file);
}
void upload_file_destroy(_LogUploadFile** file) {
  if (g_upload_ops.destroy) g_upload_ops.destroy(file);
}
int upload_file_out_of_space(_LogUploadFile* file, int limit, int length) {
  return g_upload_ops.out_of_space ? g_upload_ops.out_of_space(file, limit, length) : 1;
}
int upload_file_add_event_at(_LogUploadFile* file, const char* text, int length,
                             uint64_t unix_seconds) {
  return g_upload_ops.add_event_at ? g_upload_ops.add_event_at(file, text, length, unix_seconds)
                                   : 0;
}

_LogUploadFile* upload_file_create_protobuf(int) { return nullptr; }
int upload_file_set_log_protobuf(_LogUploadFile*, int) { return 0; }
int upload_file_set_name_protobuf(_LogUploadFile*, const char*) { return 0; }
int upload_file_add_event_protobuf(_LogUploadFile*, const char*, int) { return 0; }
void upload_file_publish_protobuf(_LogUploadFile**) {}
void upload_file_destroy_protobuf(_LogUploadFile**) {}
int upload_file_out_of_space_protobuf(_LogUploadFile*, int, int) { return 1; }
int upload_file_add_event_at_protobuf(_LogUploadFile*, const char*, int, uint64_t) { return 0; }

// ---- Threads -------------------------------------------------------------------------------

int zv_log_stop_fd() {
  static const int fd = [] {
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) zv_log(ZV_LOG_ERR, 0, "eventfd: log threads wake once a second on stop: %s",
                         strerror(errno));
    return made;
  }();
  return fd;
}

namespace {

void _raise_stop() {
  g_log_thread_stop.store(true, std::memory_order_release);
  const int fd = zv_log_stop_fd();
  if (fd >= 0) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void _clear_stop() {
  const int fd = zv_log_stop_fd();
  if (fd >= 0) {
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
  g_log_thread_stop.store(false, std::memory_order_release);
}

unsigned long long _handle(pthread_t thread) {
  return static_cast<unsigned long long>(thread);
}

}  // namespace

void start_log_threads(const char* path) {
  if (!zv_log_load_sources(path)) {
    zv_log_file_handover_clear();
    return;
  }
  LogConfig& config = g_log_config;
  if (!config.has_file) zv_log_file_handover_clear();
  _clear_stop();
  size_t slot = 1;
  for (log_data& record : config.sources) {
    if (config.threads.empty()) break;
    if (record.type == ZV_LOG_TYPE_FILE) {
      if (config.threads[0] == pthread_t{}) {
        pthread_t thread;
        const int status = pthread_create(&thread, nullptr, zv_log_file_thread, nullptr);
        if (status != 0) {
          zv_log(ZV_LOG_SYSERR, 0, "pthread_create: %s", strerror(status));
          break;
        }
        config.threads[0] = thread;
      }
      zv_log(ZV_LOG_INFO, 0, "LogData : file monitor thread created (0x%016llX)",
             _handle(config.threads[0]));
      continue;
    }
    if (!_has_thread(record.type)) continue;
    if (slot >= config.threads.size()) break;
    const ThreadKind kind = _thread_kind(record.type);
    pthread_t thread;
    const int status = pthread_create(&thread, nullptr, kind.body, &record);
    if (status != 0) {
      zv_log(ZV_LOG_SYSERR, 0, kind.failed, strerror(status));
      break;
    }
    config.threads[slot++] = thread;
    zv_log(ZV_LOG_INFO, 0, kind.created, _handle(thread));
  }
}

void stop_log_threads() {
  _raise_stop();
  LogConfig& config = g_log_config;
  if (config.threads.empty()) return;
  for (pthread_t& thread : config.threads) {
    if (thread == pthread_t{}) continue;
    pthread_join(thread, nullptr);
    zv_log(ZV_LOG_INFO, 0, "LogData : monitor thread stopped (0x%016llX)", _handle(thread));
    thread = pthread_t{};
  }
  zv_log_free_sources();
}

bool zv_log_should_thread_stop() { return g_log_thread_stop.load(std::memory_order_acquire); }

namespace {

time_t _seconds(int64_t ms) { return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000); }

}  // namespace

LogPublicationTimes::LogPublicationTimes(const cron_expr* schedule, time_t period)
    : schedule_(schedule), period_(period > 0 ? period : 60), next_(0) {
  next_ = _next_after(_seconds(wall_ms()));
}

int64_t LogPublicationTimes::wall_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

time_t LogPublicationTimes::_next_after(time_t now) const {
  const time_t next = schedule_ ? cron_next(schedule_, now) : -1;
  return next > now ? next : now + period_;
}

int LogPublicationTimes::wait_ms(int64_t now) {
  // The clock was set back: the time is worked out again from now.
  if (static_cast<int64_t>(next_) * 1000 - now > static_cast<int64_t>(period_) * 1000) {
    next_ = _next_after(_seconds(now));
  }
  const int64_t ms = static_cast<int64_t>(next_) * 1000 - now;
  return ms > 0 ? static_cast<int>(ms) : 0;
}

void LogPublicationTimes::published(int64_t now) { next_ = _next_after(_seconds(now)); }

unsigned zv_log_period_seconds() {
  const char* text = getenv("ZV_LOG_FILE_PERIOD");
  if (!text || !*text) return 60;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 60) return 60;
  return static_cast<unsigned>(value);
}

bool get_log_config_contents(const char* path, std::string* text) {
  text->clear();
  if (const char* test = zv_test_config_log_get()) {
    zv_log(ZV_LOG_INFO, 0, "LogData : Using test log configuration : %s", test);
    path = test;
  }
  // Read-only: the agent never writes the file. A link or anything but a
  // regular file is refused (a FIFO would block the collector loop).
  UniqueFd fd(path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  struct stat status;
  const bool opened = static_cast<bool>(fd);
  const bool stated = opened && fstat(fd.get(), &status) == 0;
  if (!opened || (stated && !S_ISREG(status.st_mode))) {
    zv_log(ZV_LOG_ERR, 0, "No log data config file: log data collection is disabled");
    return false;
  }
  if (!stated) {
    zv_log(ZV_LOG_ERR, 0, "Empty log data config file: log data collection is disabled");
    return false;
  }
  if (status.st_size == 0) {
    zv_log(ZV_LOG_INFO, 0, "Empty log data config file: log data collection is disabled");
    return false;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  try {
    text->resize(size);
  } catch (const std::exception&) {
    zv_log(ZV_LOG_ERR, 0, "malloc: log data collection is disabled");
    return false;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd.get(), text->data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < size) {
    text->clear();
    zv_log(ZV_LOG_ERR, 0, "read: log data collection is disabled");
    return false;
  }
  return true;
}

int get_log_config_info_json(const char* text, int length) {
  _clear_sources();
  // A NUL inside the text would hide the rest of it from the parser.
  if (!text || length < 0 || memchr(text, '\0', static_cast<size_t>(length)) ||
      !zv_json_validate(text)) {
    zv_log(ZV_LOG_ERR, 0,
           "Json log config file can not be validated: log data collection is disabled");
    return 0;
  }
  JsonTree root(zv_json_decode(text));
  if (!root) {
    zv_log(ZV_LOG_ERR, 0,
           "Json log config file can not be decoded: log data collection is disabled");
    return 0;
  }
  setLogOutputFormat(ZV_LOG_FORMAT_JSON);
  for (JsonNode* entry = zv_json_first_child(root.get()); entry; entry = entry->next) {
    _add_entry(entry);
  }
  return 1;
}

int get_log_config_info_protobuf(const char* text, int length) {
  (void)text;
  (void)length;
  return 0;
}

bool zv_log_load_sources(const char* path) {
  zv_log_free_sources();
  LogConfig& config = g_log_config;
  std::string text;
  if (get_log_config_contents(path, &text)) {
    if (text.size() <= static_cast<size_t>(INT_MAX)) {
      // A configuration that parsed says which journal positions stay.
      if (_read_config(text.c_str(), static_cast<int>(text.size()))) {
        zv_log_journal_forget_others(config.sources);
      }
    } else {
      zv_log(ZV_LOG_ERR, 0, "read: log data collection is disabled");
    }
  }
  const size_t configured = config.sources.size();

  int threads = 0;
  bool has_file = false;
  for (const log_data& record : config.sources) {
    if (_has_thread(record.type)) threads += 1;
    if (record.type == ZV_LOG_TYPE_FILE) has_file = true;
  }
  if (threads != 0 || has_file) {
    try {
      config.threads.assign(static_cast<size_t>(threads) + 1, pthread_t{});
    } catch (const std::bad_alloc&) {
      zv_log(ZV_LOG_ERR, 0, "malloc: log data collection is disabled");
      threads = 0;
      has_file = false;
    }
  }
  config.thread_count = config.threads.empty() ? 0 : threads;
  config.has_file = has_file;

  // The test sources go in before the filters are compiled, so that no
  // compiled filter moves when the table grows; they have no filter.
  bool added = false;
  if (zv_config.test_mode) {
    if (zv_config.log_url && _add_test_source(ZV_LOG_TYPE_URL)) added = true;
    if (zv_config.log_sql && _add_test_source(ZV_LOG_TYPE_SQL)) added = true;
  }
  for (size_t i = 0; i < configured; ++i) {
    log_data& record = config.sources[i];
    record.has_filter =
        strcmp(record.filter, ".") == 0 ? 0 : parse_filter(&record.filter_regex, record.filter);
  }
  if (!added && (config.sources.empty() || config.threads.empty())) {
    zv_log(ZV_LOG_INFO, 0, "LogData : No log configuration defined");
    return false;
  }
  return true;
}

void zv_log_free_sources() {
  _clear_sources();
  std::vector<pthread_t>().swap(g_log_config.threads);
  g_log_config.thread_count = 0;
  g_log_config.has_file = false;
}

int parse_filter(regex_t* re, const char* pattern) {
  const int status = regcomp(re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (status == 0) return 1;
  char message[1024];
  regerror(status, re, message, sizeof message);
  zv_log(ZV_LOG_ERR, 0, "invalid regular expression \"%s\": %s", pattern, message);
  return 0;
}

bool filter_allows_contents(log_data* record, const char* line) {
  if (!record) return false;
  if (!record->has_filter) return true;
  return line && regexec(&record->filter_regex, line, 0, nullptr, 0) == 0;
}

char* zv_log_cron_interval_calc(unsigned seconds, cron_expr** out, unsigned align) {
  if (seconds == 0 || !out) return nullptr;
  auto* expr = static_cast<cron_expr*>(calloc(1, sizeof(cron_expr)));
  char* text = static_cast<char*>(malloc(64));
  if (!expr || !text) {
    free(expr);
    free(text);
    *out = nullptr;
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
    return nullptr;
  }
  char suffix[16] = "";
  int first = 0;
  if (seconds == 60) {
    first = align ? 0 : 59;
  } else {
    snprintf(suffix, sizeof suffix, "/%u", seconds);
  }
  snprintf(text, 64, "%d%s * * * * *", first, suffix);
  const char* error = nullptr;
  cron_parse_expr(text, expr, &error);
  if (error) {
    zv_log(ZV_LOG_ERR, 0, "cron_error '%s'", error);
    free(expr);
    free(text);
    *out = nullptr;
    return nullptr;
  }
  *out = expr;
  return text;
}
