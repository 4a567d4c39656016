// The stand-in collector's store: one directory that holds what agents sent
// and what the collector remembers about them.
//
//   DIR/address          the address it listens on, "127.0.0.1:PORT"
//   DIR/requests.jsonl   one JSON line per request answered
//   DIR/collectors.json  collector ids handed out, and which agent
//                        configuration each was last given
//   DIR/uploads/NNNNNN-<filename>/
//                        one accepted upload: each file part as a file
//                        named by its part name, the plain parts in
//                        fields.json
//
// Every name that comes from a client goes through safe_name() first, so a
// client can never place a file outside its own upload directory.
#ifndef BRIVEX_PEERS_COLLECTOR_STORE_H
#define BRIVEX_PEERS_COLLECTOR_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "peers/collector/json_lite.h"

namespace stand_in {

// A client-given name made safe for one path component: the part after
// the last '/' or '\', every byte other than [A-Za-z0-9._-] replaced by
// '_', leading dots removed, at most 100 bytes; `fallback` when nothing is
// left.
std::string safe_name(std::string_view raw, std::string_view fallback);

// A request path with runs of '/' collapsed to one, a leading '/' ensured
// and one trailing '/' removed: "//api/collector/init//" and
// "/api/collector/init" both give "/api/collector/init".
std::string normalize_path(std::string_view path);

// The first 12 hex digits of the SHA-256 of `secret`: how the collector
// key is written anywhere in the store.
std::string key_digest(std::string_view secret);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Reads a whole file; false when it cannot be opened or read. `open_flags`
// are added to O_RDONLY (O_NOFOLLOW for a file of the store).
[[nodiscard]] bool read_file(const std::string& path, std::string& out, int open_flags = 0);

// The copy of the log configuration last served, in the store directory:
// the view names log sources from it when the collector runs without one.
inline constexpr char kServedLogConfig[] = "log_config.json";

// Writes `data` to path + ".tmp", then renames it onto `path`.
[[nodiscard]] bool write_file_atomic(const std::string& path, std::string_view data,
                                     unsigned mode = 0644);

class Store;

// One upload being received: file parts are written into a hidden
// directory under DIR/uploads as they arrive; finish() gives the directory
// its number and final name, abort() (or destruction without finish)
// removes it. Used by one thread at a time.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Starts a file part; the file is named safe_name(part_name), made
  // unique within this upload (".2", ".3", ...; never "fields.json").
  [[nodiscard]] bool begin_file(std::string_view part_name);
  // Appends bytes to the current file part.
  [[nodiscard]] bool write(const char* data, size_t size);
  // Records a plain part for fields.json (values as given; the caller
  // replaces secrets first).
  void add_field(std::string name, std::string value);

  // Writes fields.json and renames the directory to
  // DIR/uploads/NNNNNN-<safe_name(filename, "form")>. Answers the final
  // directory name (without the path), or "" on failure (logged).
  std::string finish(std::string_view filename);
  void abort();

  const std::string& error() const { return error_; }

 private:
  friend class Store;
  Upload(Store& store, std::string temp_dir);
  void close_file();

  Store& store_;
  std::string temp_dir_;
  int fd_ = -1;
  std::set<std::string> used_names_;
  Json fields_ = Json::object();
  bool done_ = false;
  std::string error_;
};

class Store {
 public:
  explicit Store(std::string dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates DIR and DIR/uploads when missing, opens requests.jsonl for
  // appending, reads collectors.json, removes hidden leftovers of uploads
  // interrupted by a previous run and continues the upload numbering.
  // False with *error set when any of it fails.
  [[nodiscard]] bool open(std::string* error);

  const std::string& dir() const { return dir_; }

  // Writes DIR/address.
  [[nodiscard]] bool write_address(std::string_view address);

  // Appends one line (the value, written on one line) to requests.jsonl.
  // Thread-safe; each line is written with a single write().
  void append_request(const Json& line);

  // Starts an upload; nullptr (and a message on standard error) when its
  // directory cannot be created.
  std::unique_ptr<Upload> begin_upload();

  // Hands out a new collector id ("1", "2", ...; never "0"), remembered in
  // collectors.json across runs.
  std::string assign_collector_id();

  // Whether the agent with `collector_id` was last given a configuration
  // whose digest differs from `digest` (or was never given one); when so,
  // records `digest` as given. Thread-safe.
  bool take_config_change(const std::string& collector_id, const std::string& digest);

  // Keeps `text`, the log configuration just served, as DIR/log_config.json
  // (rewritten only when it changed). Thread-safe.
  void keep_log_config(std::string_view text);

 private:
  friend class Upload;
  std::string next_upload_name(std::string_view safe_filename);
  void save_state_locked();

  std::string dir_;
  int log_fd_ = -1;
  std::mutex log_mutex_;  // guards writes to log_fd_

  std::mutex state_mutex_;  // guards everything below
  uint64_t next_collector_id_ = 1;
  std::map<std::string, std::string> served_;  // collector id -> digest
  uint64_t next_upload_ = 1;
  uint64_t next_temp_ = 1;
  std::string kept_log_config_digest_;
};

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_STORE_H
