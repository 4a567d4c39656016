// The one small-file reader and tokenizer behind every procfs and sysfs
// reading of this folder.
//
// procfs and sysfs files report a size of 0, so a file is read to its end
// into a caller's buffer, never sized from st_size. Parsing works on the text
// (std::string_view) and is tested with strings.
//
//   char path[4096], text[4096];
//   if (!zv_os_proc_path(path, sizeof path, "/%d/stat", pid)) return 0;
//   ssize_t n = zv_os_read_file(path, text, sizeof text);
//   FieldTokenizer words(std::string_view(text, n > 0 ? n : 0));
#ifndef BRIVEX_OS_PROCFS_READER_H
#define BRIVEX_OS_PROCFS_READER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Composes the procfs (or sysfs) root followed by the formatted suffix into
// buffer. False when the result does not fit (the buffer then holds a
// terminated prefix).
[[nodiscard]] bool zv_os_proc_path(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] bool zv_os_sys_path(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads the file to its end, at most size - 1 bytes, and terminates the text.
// Answers the number of bytes read, or -1 with errno set when the file cannot
// be opened or read (the buffer then holds an empty text). A file longer than
// the buffer is cut; the caller's parser sees the cut text. Never logs.
ssize_t zv_os_read_file(const char* path, char* buffer, size_t size);

// Reads the whole file, however long, into text (replacing its contents);
// false with errno set when it cannot be opened or read.
[[nodiscard]] bool zv_os_read_whole_file(const char* path, std::string* text);

// The target of a symbolic link, at most size - 1 bytes, terminated; the
// length, or -1 (buffer empty) when the link cannot be read.
ssize_t zv_os_read_link(const char* path, char* buffer, size_t size);

// Decimal numbers: the whole text must be digits (with an optional leading
// "-" for the signed form); false on an empty text, a stray character or an
// overflow.
[[nodiscard]] bool zv_os_parse_u64(std::string_view text, uint64_t* value);
[[nodiscard]] bool zv_os_parse_i64(std::string_view text, int64_t* value);

// Splits text into the next line (without its "\n") and the rest; false when
// nothing is left.
bool zv_os_next_line(std::string_view* text, std::string_view* line);

// The value of the first line that begins with key ("VmStk:", "cpu MHz"),
// with the blanks and tabs after the key (and an optional ":" after them)
// removed; false when no line begins with key.
[[nodiscard]] bool zv_os_find_key(std::string_view text, std::string_view key,
                                  std::string_view* value);

// Words separated by blanks, tabs and newlines.
class FieldTokenizer {
 public:
  explicit FieldTokenizer(std::string_view text) : text_(text) {}

  // The next word; false at the end of the text.
  bool next(std::string_view* word);
  // The next word as a number; false at the end or when it is not a number.
  bool next_u64(uint64_t* value);
  bool next_i64(int64_t* value);
  // Skips count words; false when fewer were left.
  bool skip(int count);
  // What has not been read yet.
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

#endif  // BRIVEX_OS_PROCFS_READER_H
