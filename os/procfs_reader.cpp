#include "os/procfs_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "os/os.h"
#include "util/fd.h"

namespace {

bool _compose(char* buffer, size_t size, const char* root, const char* format, va_list args) {
  if (!buffer || size == 0) return false;
  int head = snprintf(buffer, size, "%s", root);
  if (head < 0 || static_cast<size_t>(head) >= size) return false;
  int tail = vsnprintf(buffer + head, size - static_cast<size_t>(head), format, args);
  return tail >= 0 && static_cast<size_t>(head) + static_cast<size_t>(tail) < size;
}

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool zv_os_proc_path(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = _compose(buffer, size, zv_os_proc_root(), format, args);
  va_end(args);
  return ok;
}

bool zv_os_sys_path(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = _compose(buffer, size, zv_os_sys_root(), format, args);
  va_end(args);
  return ok;
}

ssize_t zv_os_read_file(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  buffer[0] = '\0';
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return -1;
  size_t total = 0;
  while (total < size - 1) {
    ssize_t n = read(fd.get(), buffer + total, size - 1 - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      buffer[0] = '\0';
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  buffer[total] = '\0';
  return static_cast<ssize_t>(total);
}

bool zv_os_read_whole_file(const char* path, std::string* text) {
  text->clear();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      text->clear();
      errno = saved;
      return false;
    }
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
  }
}

ssize_t zv_os_read_link(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = readlink(path, buffer, size - 1);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[n] = '\0';
  return n;
}

bool zv_os_parse_u64(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool zv_os_parse_i64(std::string_view text, int64_t* value) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  if (!zv_os_parse_u64(text, &magnitude)) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool zv_os_next_line(std::string_view* text, std::string_view* line) {
  if (text->empty()) return false;
  size_t end = text->find('\n');
  if (end == std::string_view::npos) {
    *line = *text;
    *text = std::string_view();
  } else {
    *line = text->substr(0, end);
    text->remove_prefix(end + 1);
  }
  return true;
}

bool zv_os_find_key(std::string_view text, std::string_view key, std::string_view* value) {
  std::string_view line;
  while (zv_os_next_line(&text, &line)) {
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == ':') {
      line.remove_prefix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    while (!line.empty() && _is_blank(line.back())) line.remove_suffix(1);
    *value = line;
    return true;
  }
  return false;
}

bool FieldTokenizer::next(std::string_view* word) {
  size_t start = 0;
  while (start < text_.size() && _is_blank(text_[start])) ++start;
  if (start == text_.size()) {
    text_ = std::string_view();
    return false;
  }
  size_t end = start;
  while (end < text_.size() && !_is_blank(text_[end])) ++end;
  *word = text_.substr(start, end - start);
  text_.remove_prefix(end);
  return true;
}

bool FieldTokenizer::next_u64(uint64_t* value) {
  std::string_view word;
  return next(&word) && zv_os_parse_u64(word, value);
}

bool FieldTokenizer::next_i64(int64_t* value) {
  std::string_view word;
  return next(&word) && zv_os_parse_i64(word, value);
}

bool FieldTokenizer::skip(int count) {
  std::string_view word;
  for (int i = 0; i < count; ++i) {
    if (!next(&word)) return false;
  }
  return true;
}
