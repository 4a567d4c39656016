// Scripted answers: a JSON array of rules in a file that a test (or a
// person) may rewrite at any time.
//
//   [{"path": "/SaveData.py/save_data", "method": "POST", "status": 503,
//     "headers": {"Retry-After": "120"}, "times": 1},
//    {"path": "/SaveData.py/save_data", "body": "{\"send_system_file\": 1}"},
//    {"status": 500, "delay_ms": 200}]
//
// A request takes the first rule whose path (compared after
// normalize_path) and method (without regard to case) match, a missing one
// matching anything, and that has times left ("times" missing: no limit).
// "body" is a string sent as it is; any other JSON value is sent as its
// JSON text. "status" defaults to 200. The file is read again whenever its
// content changes (which resets the counts); a file that is missing or
// cannot be parsed means no rules, and a parse failure is reported on
// standard error once per content. Write the file atomically (temporary
// file and rename) so that a request never reads half of it.
#ifndef BRIVEX_PEERS_COLLECTOR_SCRIPT_H
#define BRIVEX_PEERS_COLLECTOR_SCRIPT_H

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/collector/json_lite.h"

namespace stand_in {

struct ScriptRule {
  std::string path;    // normalised; empty matches every path
  std::string method;  // upper case; empty matches every method
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long times = -1;  // answers left; -1 without limit
  long delay_ms = 0;
};

// Parses the rules of a script text. nullopt with *error set when the text
// is not a JSON array of rule objects with members of the right types.
std::optional<std::vector<ScriptRule>> parse_script(std::string_view text, std::string* error);

class Script {
 public:
  // `path` empty: no script, take() always answers nullopt.
  explicit Script(std::string path);

  // Re-reads the file when its content changed, then answers a copy of the
  // first matching rule with times left and counts one use of it.
  // Thread-safe.
  std::optional<ScriptRule> take(std::string_view method, std::string_view normalized_path);

 private:
  std::string path_;
  std::mutex mutex_;  // guards the members below
  std::string text_;
  bool loaded_ = false;
  std::vector<ScriptRule> rules_;
};

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_SCRIPT_H
