// Helpers of the JSON writer and snapshot tests: capture a document in
// memory, split a container into its top-level elements, check a text with
// an outside strict JSON parser (python3), and collect the log lines.
#ifndef BRIVEX_OUTPUT_JSON_TEST_SUPPORT_H
#define BRIVEX_OUTPUT_JSON_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "output/json_out.h"

namespace json_test {

// Writes one document through a writer on a memory stream and answers its
// bytes. pretty and quotes set the writer's switches.
inline std::string Capture(const std::function<void(_jsonOutFile*)>& body, bool pretty = true,
                           bool quotes = true) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) return "<open_memstream failed>";
  _jsonOutFile* w = zv_jsonOutfileFromFile(stream);
  if (w == nullptr) {
    fclose(stream);
    free(data);
    return "<no writer>";
  }
  zv_jsonOutfilePrettyPrint(w, pretty ? 1 : 0);
  zv_jsonOutfileUseQuotes(w, quotes ? 1 : 0);
  body(w);
  zv_closeJsonOutfile(w);
  std::string text(data, size);
  free(data);
  return text;
}

// The top-level elements of a compact array or object text ("[a,b]" gives
// "a" and "b"; an object gives its members as "\"k\" : v"). Commas inside
// strings and nested containers do not split.
inline std::vector<std::string> Elements(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() < 2) return out;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return out;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(text.substr(start));
  return out;
}

// The value text of a member "\"k\" : v".
inline std::string MemberValue(const std::string& member) {
  const size_t at = member.find("\" : ");
  return at == std::string::npos ? std::string() : member.substr(at + 4);
}

// The python3 interpreter, or null when there is none.
inline const char* Python() {
  static const char* found = [] () -> const char* {
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    if (system("command -v python3 >/dev/null 2>&1") == 0) return "python3";
    return nullptr;
  }();
  return found;
}

enum class Strict { kValid, kInvalid, kNoParser };

// Feeds text to Python's json module in strict mode: UTF-8 only, no NaN or
// Infinity, no raw control characters, exactly one document.
inline Strict StrictJson(const std::string& text, std::string* why = nullptr) {
  const char* python = Python();
  if (python == nullptr) return Strict::kNoParser;
  char path[] = "/tmp/json_strict_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return Strict::kNoParser;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string command = std::string(python) +
                        " -c 'import json,sys\n"
                        "def bad(c): raise ValueError(\"constant \" + c)\n"
                        "json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"), parse_constant=bad)' " +
                        path + " 2>&1";
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    const int status = pclose(p);
    unlink(path);
    if (why) *why = output;
    return written && status == 0 ? Strict::kValid : Strict::kInvalid;
  }
  unlink(path);
  return Strict::kNoParser;
}

// Expects text to be valid strict JSON; skips the check when there is no
// python3.
inline void ExpectStrictJson(const std::string& text) {
  std::string why;
  const Strict result = StrictJson(text, &why);
  if (result == Strict::kNoParser) {
    GTEST_LOG_(INFO) << "python3 not found: strict JSON check skipped";
    return;
  }
  EXPECT_EQ(result, Strict::kValid) << why << "\n--- document ---\n" << text;
}

// The syslog lines of the agent log while a LogCapture lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
    zv_log_set_syslog_sink(&LogCapture::Sink);
  }
  ~LogCapture() { zv_log_set_syslog_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(int, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(message);
  }
};

}  // namespace json_test

#endif  // BRIVEX_OUTPUT_JSON_TEST_SUPPORT_H
