// A small JSON value, reader and writer for the stand-in collector's own
// files: the script of answers, fields.json, requests.jsonl and its state.
//
//   std::string error;
//   auto doc = stand_in::json_parse(R"([{"status": 503}])", &error);
//   if (doc && doc->is_array()) ... doc->arr[0].find("status")->num ...
//
// Objects keep their members in order (a repeated name stays repeated).
// Strings are bytes: the reader decodes escapes into UTF-8, the writer
// escapes control characters and any byte that is not part of valid UTF-8
// (as \u00XX), so every text it writes is valid JSON.
#ifndef BRIVEX_PEERS_COLLECTOR_JSON_LITE_H
#define BRIVEX_PEERS_COLLECTOR_JSON_LITE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stand_in {

class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Json() = default;
  static Json boolean(bool v);
  static Json number(double v);
  static Json string(std::string v);
  static Json array();
  static Json object();

  bool is_null() const { return type == Type::kNull; }
  bool is_bool() const { return type == Type::kBool; }
  bool is_number() const { return type == Type::kNumber; }
  bool is_string() const { return type == Type::kString; }
  bool is_array() const { return type == Type::kArray; }
  bool is_object() const { return type == Type::kObject; }

  // The first member called `name` of an object; nullptr when absent or
  // when this is not an object.
  const Json* find(std::string_view name) const;
  // Appends a member to an object / an element to an array; answers *this.
  Json& add(std::string name, Json value);
  Json& push(Json value);

  Type type = Type::kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::vector<std::pair<std::string, Json>> obj;
};

// Parses one JSON text (surrounding white space allowed). Answers nullopt
// and sets *error (when given) to a message with the byte offset on a
// syntax error, trailing text or nesting deeper than 64 levels.
std::optional<Json> json_parse(std::string_view text, std::string* error = nullptr);

// Appends `text` as a quoted JSON string literal to `out`.
void json_quote(std::string& out, std::string_view text);

// Writes `value` on one line with no white space between tokens. Numbers
// that are whole and within ±2^53 are written without a fraction.
std::string json_dump(const Json& value);

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_JSON_LITE_H
