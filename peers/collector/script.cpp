#include "peers/collector/script.h"

#include <cmath>
#include <cstdio>

#include "peers/collector/store.h"

namespace stand_in {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool whole_number(const Json& v, double lo, double hi, long& out) {
  if (!v.is_number() || v.num != std::floor(v.num) || v.num < lo || v.num > hi) return false;
  out = static_cast<long>(v.num);
  return true;
}

std::string scalar_text(const Json& v) { return v.is_string() ? v.str : json_dump(v); }

}  // namespace

std::optional<std::vector<ScriptRule>> parse_script(std::string_view text, std::string* error) {
  std::string why;
  auto doc = json_parse(text, &why);
  auto fail = [&](std::string msg) -> std::optional<std::vector<ScriptRule>> {
    if (error) *error = std::move(msg);
    return std::nullopt;
  };
  if (!doc) return fail(why);
  if (!doc->is_array()) return fail("the script is not a JSON array");
  std::vector<ScriptRule> rules;
  for (size_t i = 0; i < doc->arr.size(); ++i) {
    const Json& r = doc->arr[i];
    std::string where = "rule " + std::to_string(i) + ": ";
    if (!r.is_object()) return fail(where + "not an object");
    ScriptRule rule;
    for (const auto& [name, v] : r.obj) {
      long n = 0;
      if (name == "path") {
        if (!v.is_string()) return fail(where + "\"path\" is not a string");
        rule.path = normalize_path(v.str);
      } else if (name == "method") {
        if (!v.is_string()) return fail(where + "\"method\" is not a string");
        rule.method = upper(v.str);
      } else if (name == "status") {
        if (!whole_number(v, 100, 999, n)) return fail(where + "\"status\" is not 100..999");
        rule.status = static_cast<int>(n);
      } else if (name == "headers") {
        if (!v.is_object()) return fail(where + "\"headers\" is not an object");
        for (const auto& [h, hv] : v.obj) {
          if (h.empty() || h.find_first_of(":\r\n") != std::string::npos) {
            return fail(where + "invalid header name");
          }
          std::string value = scalar_text(hv);
          if (value.find_first_of("\r\n") != std::string::npos) {
            return fail(where + "header value with a line break");
          }
          rule.headers.emplace_back(h, std::move(value));
        }
      } else if (name == "body") {
        rule.body = scalar_text(v);
      } else if (name == "times") {
        if (!whole_number(v, 0, 1e9, n)) return fail(where + "\"times\" is not a count");
        rule.times = n;
      } else if (name == "delay_ms") {
        if (!whole_number(v, 0, 3.6e6, n)) return fail(where + "\"delay_ms\" is not 0..3600000");
        rule.delay_ms = n;
      } else {
        return fail(where + "unknown member \"" + name + "\"");
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

Script::Script(std::string path) : path_(std::move(path)) {}

std::optional<ScriptRule> Script::take(std::string_view method, std::string_view normalized_path) {
  if (path_.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (!read_file(path_, text)) text.clear();
  if (!loaded_ || text != text_) {
    text_ = std::move(text);
    loaded_ = true;
    rules_.clear();
    if (!text_.empty()) {
      std::string error;
      if (auto rules = parse_script(text_, &error)) {
        rules_ = std::move(*rules);
      } else {
        std::fprintf(stderr, "brivex-collector: script %s ignored: %s\n", path_.c_str(),
                     error.c_str());
      }
    }
  }
  std::string m = upper(method);
  for (auto& rule : rules_) {
    if (rule.times == 0) continue;
    if (!rule.path.empty() && rule.path != normalized_path) continue;
    if (!rule.method.empty() && rule.method != m) continue;
    if (rule.times > 0) --rule.times;
    return rule;
  }
  return std::nullopt;
}

}  // namespace stand_in
