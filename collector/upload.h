// Uploads to the collector and the commands its answers carry.
//
// Every upload item (data directory, system information file, log data
// file, diagnostic archive, the application-configuration init file, a file
// the collector asked for) is sent as one multipart form POST by
// _curl_upload. The answer's status decides whether the item is finished
// with and whether uploads pause (zv_config.upload_next, upload_next_data,
// upload_next_logs, monotonic seconds); its body may carry commands, which
// set g_server_cmds and streamer_req_backoff for the collector loop.
//
//   if (_curl_upload(path, "hostname", zv_config.hostname, left)) remove_or_keep(path);
//   else stop_the_pass();
//
// Threads: everything here runs on the collector loop's thread, which alone
// reads and clears the flags.
#ifndef BRIVEX_COLLECTOR_UPLOAD_H
#define BRIVEX_COLLECTOR_UPLOAD_H

#include <cstdint>
#include <string>

class HttpRequest;
struct JsonNode;

// Command indexes of g_server_cmds.
enum ZvServerCommand : int {
  kZvCmdSendSystemFile = 1,   // "send_system_file"
  kZvCmdGetAgentConfig = 2,   // "get_agent_config"
  kZvCmdGetAgentUpdate = 3,   // "get_agent_update"
  kZvCmdGetPdConfig = 4,      // "get_pd_config"
  kZvCmdGetLogConfig = 5,     // "get_log_config"
  kZvCmdFileRequest = 6,      // number only
  kZvCmdFileRequest2 = 7,     // number only
  kZvCmdReloadPlugins = 8,    // number only
  kZvCmdSendDiagnostic = 9,   // "send_diagnostic"
  kZvCmdPurgeUploads = 10,    // "purge_uploads"
};
inline constexpr int kZvCmdCount = 10;

// Command flags, indexed 1..kZvCmdCount (entry 0 unused): set by upload
// answers, cleared by the collector loop once it carried a command out.
extern uint8_t g_server_cmds[kZvCmdCount + 1];

// Set when the collector asked for a back-off (set_data_backoff,
// set_log_backoff); the collector loop ends its upload pass and clears it.
extern bool streamer_req_backoff;

// Uploads the item at path, of the kind its name selects: true when the item
// is finished with (accepted, refused for good, or not uploadable), false
// when the upload failed and should be tried again later. extra_name and
// extra_value (both or neither null) make one more form part; pending_count
// is the number of items of the caller's pass still to go, this one
// included (0: the "pending" part says 1).
bool _curl_upload(const char* path, const char* extra_name, const char* extra_value,
                  int pending_count);

// A file the caller opened and checked: its descriptor (the caller's, open
// until the upload returns, read from its current offset) and the bytes to
// send.
struct ZvOpenedFile {
  int fd = -1;
  uint64_t size = 0;
};

// _curl_upload of the item at path (its name selects the kind) whose file
// part is read from file rather than opened by name: exactly file.size
// bytes. A data directory's parts are still found by name.
bool zv_upload_opened_file(const char* path, const ZvOpenedFile& file, const char* extra_name,
                           const char* extra_value, int pending_count);

// Adds the common parts and "Expect:" to request, performs it and acts on
// the answer (status rules, commands); the result of _curl_upload. A 505
// answer removes the intercept library's preload and ends the process with
// status 0.
bool _curl_finish_upload(HttpRequest& request, const char* path, const char* extra_name,
                         const char* extra_value, int pending_count);

// Reads the commands of an answer body: a JSON object whose members name
// commands (and set_data_keep, set_data_backoff, set_log_backoff), or a
// plain number 1..10. Anything else is ignored.
void zv_upload_read_commands(const std::string& body);

// The command members. Each takes a number or a string holding one (the
// collector sends numbers as strings too); any other value is ignored
// (logged). set_data_keep sets zv_config.data_keep; the back-offs move
// upload_next_data / upload_next_logs to now + N for N > 0 and set
// streamer_req_backoff.
void set_data_keep(JsonNode* value);
void set_data_backoff(JsonNode* value);
void set_log_backoff(JsonNode* value);

// The longest wait a 503 answer's Retry-After can set, in seconds.
inline constexpr uint64_t kZvRetryAfterMaxSec = 3600;

// The seconds of "Retry-After:" in response headers (name in any case, at a
// line start): only plain decimal digits count, with blanks around them; a
// value with a sign, with anything else in it, or missing answers 0, as if
// the header were absent; a value above kZvRetryAfterMaxSec (however many
// digits) answers kZvRetryAfterMaxSec.
uint64_t zv_retry_after_seconds(const std::string& headers);

// When *pending is set: uploads the init file (g_collection_path.init_file)
// with init_file = "success"; once it is finished with, clears *pending and
// deletes the file. The caller passes the program's flag.
void upload_app_config_init_file(int* pending);

#endif  // BRIVEX_COLLECTOR_UPLOAD_H
