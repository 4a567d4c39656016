// An ordered list of compiled POSIX extended regular expressions; the list
// owns each regex_t and releases it exactly once.
#ifndef BRIVEX_CONFIG_REGEX_LIST_H
#define BRIVEX_CONFIG_REGEX_LIST_H

#include <regex.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class RegexList {
 public:
  RegexList() = default;
  RegexList(const RegexList&) = delete;
  RegexList& operator=(const RegexList&) = delete;
  RegexList(RegexList&&) = default;
  RegexList& operator=(RegexList&&) = default;

  // Compiles pattern with REG_EXTENDED (and no other flag) and appends it.
  // False, with the library's error text (at most 255 characters) in *error,
  // when it does not compile; the list is then unchanged.
  bool add(const char* pattern, std::string* error);

  // Matches text against the expression at index over the whole text: 1 match,
  // 0 no match, -1 a matching error (its text in *error).
  int match(size_t index, const char* text, std::string* error) const;

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  void clear() { list_.clear(); }

 private:
  struct RegexFree {
    void operator()(regex_t* re) const {
      regfree(re);
      delete re;
    }
  };
  std::vector<std::unique_ptr<regex_t, RegexFree>> list_;
};

#endif  // BRIVEX_CONFIG_REGEX_LIST_H
