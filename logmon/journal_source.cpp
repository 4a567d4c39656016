#include "logmon/journal_source.h"

#include <cstring>
#include <sstream>

namespace {

constexpr size_t kFieldMost = 64;
constexpr const char* kPriorityNames[] = {"emerg",   "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};
constexpr const char* kUnitTypes[] = {".service", ".socket",    ".target", ".device",
                                      ".mount",   ".automount", ".swap",   ".timer",
                                      ".path",    ".slice",     ".scope"};
// systemd-coredump's message id: the entries of a unit's coredumps.
constexpr const char kCoredumpMessage[] = "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1";

bool _field_ok(const std::string& field) {
  if (field.empty() || field.size() > kFieldMost) return false;
  if (field[0] >= '0' && field[0] <= '9') return false;
  for (char c : field) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A priority as a number or a name; -1 for neither.
int _priority(const std::string& text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return text[0] - '0';
  for (int i = 0; i < 8; ++i) {
    if (text == kPriorityNames[i]) return i;
  }
  return -1;
}

// The priorities of text: "A..B", "A..", "..B", or one priority, which is
// the range 0..X when alone_is_most (journalctl -p) and X alone otherwise.
bool _priorities(const std::string& text, bool alone_is_most, JournalSource::Group* out) {
  int low, high;
  const size_t dots = text.find("..");
  if (dots == std::string::npos) {
    high = _priority(text);
    low = alone_is_most ? 0 : high;
    if (high < 0) return false;
  } else {
    const std::string a = text.substr(0, dots), b = text.substr(dots + 2);
    low = a.empty() ? 0 : _priority(a);
    high = b.empty() ? 7 : _priority(b);
    if (low < 0 || high < 0 || (a.empty() && b.empty())) return false;
    if (low > high) std::swap(low, high);
  }
  out->clear();
  for (int p = low; p <= high; ++p) out->push_back("PRIORITY=" + std::to_string(p));
  return true;
}

std::string _unit_name(const std::string& unit) {
  for (const char* type : kUnitTypes) {
    const size_t n = strlen(type);
    if (unit.size() > n && unit.compare(unit.size() - n, n, type) == 0) return unit;
  }
  return unit + ".service";
}

// The groups of journalctl -u UNIT.
void _unit_groups(const std::string& unit, JournalSource::Clause* clause) {
  clause->push_back({"_SYSTEMD_UNIT=" + unit});
  clause->push_back({kCoredumpMessage, "_UID=0", "COREDUMP_UNIT=" + unit});
  clause->push_back({"_PID=1", "UNIT=" + unit});
  clause->push_back({"_UID=0", "OBJECT_SYSTEMD_UNIT=" + unit});
}

std::string _quoted(const std::string& word) { return "'" + word + "'"; }

}  // namespace

bool zv_log_journal_parse_source(const char* text, JournalSource* out, std::string* why) {
  *out = JournalSource{};
  std::vector<std::string> words;
  {
    std::istringstream in(text ? text : "");
    std::string word;
    while (in >> word) words.push_back(word);
  }
  JournalSource::Clause matches(1);  // the FIELD=VALUE groups, separated by "+"
  JournalSource::Clause units, identifiers;
  JournalSource::Group priorities;
  bool directory_given = false;

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An option's value: "--name=value", or the next word after "-x".
    auto option = [&](const char* short_name, const char* long_name, std::string* value) {
      const std::string with_equals = std::string(long_name) + "=";
      if (word.compare(0, with_equals.size(), with_equals) == 0) {
        *value = word.substr(with_equals.size());
        return true;
      }
      if (word == short_name || word == long_name) {
        *value = i + 1 < words.size() ? words[++i] : "";
        return true;
      }
      return false;
    };
    std::string value;
    if (word == "+") {
      if (matches.back().empty()) {
        *why = "nothing before " + _quoted(word);
        return false;
      }
      matches.emplace_back();
    } else if (option("-D", "--directory", &value)) {
      if (value.empty() || value[0] != '/') {
        *why = "the directory " + _quoted(value) + " is not an absolute path";
        return false;
      }
      if (directory_given) {
        *why = "a second directory " + _quoted(value);
        return false;
      }
      directory_given = true;
      out->directory = value;
    } else if (option("-p", "--priority", &value)) {
      if (!_priorities(value, true, &priorities)) {
        *why = "not a priority or range of priorities: " + _quoted(value);
        return false;
      }
    } else if (option("-t", "--identifier", &value)) {
      if (value.empty()) {
        *why = "no identifier after " + _quoted(word);
        return false;
      }
      identifiers.push_back({"SYSLOG_IDENTIFIER=" + value});
    } else if (option("-u", "--unit", &value)) {
      if (value.empty()) {
        *why = "no unit after " + _quoted(word);
        return false;
      }
      _unit_groups(_unit_name(value), &units);
    } else {
      const size_t equals = word.find('=');
      const std::string field = equals == std::string::npos ? word : word.substr(0, equals);
      if (equals == std::string::npos || !_field_ok(field)) {
        *why = "not a journal match: " + _quoted(word);
        return false;
      }
      const std::string match_value = word.substr(equals + 1);
      JournalSource::Group range;
      if (field == "PRIORITY" && _priority(match_value) < 0 &&
          match_value.find("..") != std::string::npos) {
        if (!_priorities(match_value, false, &range)) {
          *why = "not a range of priorities: " + _quoted(word);
          return false;
        }
      } else if (field == "PRIORITY" && _priority(match_value) >= 0) {
        range.push_back("PRIORITY=" + std::to_string(_priority(match_value)));
      } else {
        range.push_back(word);
      }
      for (std::string& m : range) matches.back().push_back(std::move(m));
    }
  }
  if (matches.size() > 1 && matches.back().empty()) {
    *why = "nothing after '+'";
    return false;
  }
  if (!matches.back().empty()) out->clauses.push_back(std::move(matches));
  if (!units.empty()) out->clauses.push_back(std::move(units));
  if (!identifiers.empty()) out->clauses.push_back(std::move(identifiers));
  if (!priorities.empty()) out->clauses.push_back({std::move(priorities)});
  return true;
}
