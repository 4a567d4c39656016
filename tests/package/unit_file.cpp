#include "tests/package/unit_file.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

std::string _trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

UnitFile UnitFile::Parse(const std::string& text) {
  UnitFile unit;
  std::istringstream in(text);
  std::string raw;
  std::string section;
  std::string pending;  // a line continued with a trailing backslash
  while (std::getline(in, raw)) {
    std::string line = _trim(raw);
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    if (!pending.empty() && !line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      pending += line + " ";
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    const std::string key = _trim(line.substr(0, eq));
    const std::string value = _trim(line.substr(eq + 1));
    std::vector<std::string>& values = unit.sections_[section][key];
    if (value.empty()) {
      values.clear();
    } else {
      values.push_back(value);
    }
  }
  return unit;
}

std::string UnitFile::Get(const std::string& section, const std::string& key,
                          const std::string& fallback) const {
  const std::vector<std::string> values = GetAll(section, key);
  return values.empty() ? fallback : values.back();
}

std::vector<std::string> UnitFile::GetAll(const std::string& section,
                                          const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return {};
  auto k = s->second.find(key);
  if (k == s->second.end()) return {};
  return k->second;
}

bool UnitFile::Has(const std::string& section, const std::string& key) const {
  return !GetAll(section, key).empty();
}

std::vector<std::string> UnitFile::Command(const std::string& section,
                                           const std::string& key) const {
  const std::vector<std::string> values = GetAll(section, key);
  if (values.empty()) return {};
  std::string line = values.front();
  bool at = false;
  size_t i = 0;
  while (i < line.size() && strchr("-@:+!", line[i])) {
    if (line[i] == '@') at = true;
    ++i;
  }
  std::vector<std::string> words = SplitCommand(line.substr(i));
  if (at && words.size() >= 2) words.erase(words.begin() + 1);
  return words;
}

int UnitFile::KillSignal() const {
  std::string value = Get("Service", "KillSignal", "SIGTERM");
  if (!value.empty() && isdigit(static_cast<unsigned char>(value[0]))) return atoi(value.c_str());
  if (value.compare(0, 3, "SIG") == 0) value = value.substr(3);
  static const std::map<std::string, int> kSignals = {
      {"TERM", SIGTERM}, {"INT", SIGINT},   {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
      {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  auto it = kSignals.find(value);
  return it == kSignals.end() ? -1 : it->second;
}

std::vector<std::string> UnitFile::SplitCommand(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}
