#include "config/regex_list.h"

namespace {

std::string _error_text(int code, const regex_t* re) {
  char text[256];
  regerror(code, re, text, sizeof text);
  return text;
}

}  // namespace

bool RegexList::add(const char* pattern, std::string* error) {
  auto* re = new regex_t;
  const int rc = regcomp(re, pattern ? pattern : "", REG_EXTENDED);
  if (rc != 0) {
    if (error) *error = _error_text(rc, re);
    delete re;  // a failed regcomp leaves nothing to release
    return false;
  }
  list_.emplace_back(re);
  return true;
}

int RegexList::match(size_t index, const char* text, std::string* error) const {
  if (index >= list_.size()) return 0;
  const int rc = regexec(list_[index].get(), text ? text : "", 0, nullptr, 0);
  if (rc == 0) return 1;
  if (rc == REG_NOMATCH) return 0;
  if (error) *error = _error_text(rc, list_[index].get());
  return -1;
}
