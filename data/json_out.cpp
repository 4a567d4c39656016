#include "data/json_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "agent/logging.h"
#include "util/json.h"

namespace {

constexpr size_t kNumberBuffer = 260;
constexpr size_t kStreamBuffer = 4096;

// A newline followed by 128 spaces: the first 2 x depth + 1 characters are
// the line break and indentation at depth.
constexpr char kIndent[] =
    "\n                                                                "
    "                                                                ";
static_assert(sizeof kIndent == 130, "newline + 128 spaces + NUL");

void _error(const char* message) { zv_log(ZV_LOG_ERR, 0, "%s", message); }

inline bool _usable(const _jsonOutFile* w) { return w != nullptr && w->file != nullptr; }

// The text of one operation, gathered so that it reaches the stream in one
// fwrite (the writer belongs to one thread, so the stream's lock is not
// taken). Each piece remembers the message of its part; when the stream takes
// fewer bytes than given, the parts it did not take are logged, each once.
class Out {
 public:
  explicit Out(_jsonOutFile* w) : w_(w) {}
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void put(const char* text, size_t n, const char* message) {
    if (n > sizeof buf_ - used_ || pieces_ == kPieces) {
      flush();
      if (n > sizeof buf_) {
        if (fwrite_unlocked(text, 1, n, w_->file) != n) _error(message);
        return;
      }
    }
    memcpy(buf_ + used_, text, n);
    used_ += n;
    _mark(message);
  }

  void put(char c, const char* message) {
    if (used_ == sizeof buf_ || pieces_ == kPieces) flush();
    buf_[used_++] = c;
    _mark(message);
  }

  void flush() {
    if (used_ == 0) return;
    const size_t written = fwrite_unlocked(buf_, 1, used_, w_->file);
    if (written < used_) {
      for (int i = 0; i < pieces_; ++i) {
        if (piece_[i].end > written) _error(piece_[i].message);
      }
    }
    used_ = 0;
    pieces_ = 0;
  }

 private:
  // The bytes up to used_ belong to the part of message.
  void _mark(const char* message) {
    if (pieces_ > 0 && piece_[pieces_ - 1].message == message) {
      piece_[pieces_ - 1].end = used_;
    } else {
      piece_[pieces_++] = {used_, message};
    }
  }

  static constexpr int kPieces = 8;
  struct Piece {
    size_t end;
    const char* message;
  };
  _jsonOutFile* w_;
  char buf_[512];
  size_t used_ = 0;
  Piece piece_[kPieces];
  int pieces_ = 0;
};

inline void _newline_indent(const _jsonOutFile* w, Out& out) {
  out.put(kIndent, 2 * static_cast<size_t>(w->depth) + 1, "newline_indent");
}

// Value placement, run before every value and every open. Answers false when
// the value must not be written: a container being dropped is open, or a
// value stands where a member name is due (written, it would break the
// document).
bool _place(_jsonOutFile* w, Out& out) {
  if (w->skip > 0) return false;
  if (w->depth == 0 && w->stack[0].state != ZV_JSON_STATE_EMPTY) {
    _error("Can not write a second root value");
    return true;
  }
  _jsonOutEntry& entry = w->stack[w->depth];
  if (entry.kind == ZV_JSON_KIND_OBJECT) {
    if (entry.state == ZV_JSON_STATE_NAME) {
      entry.state = ZV_JSON_STATE_VALUE;
      return true;
    }
    _error("Expected member name before value");
    return false;
  }
  if (entry.state == ZV_JSON_STATE_VALUE) out.put(',', "comma");
  if (entry.kind == ZV_JSON_KIND_ARRAY && w->pretty_print) _newline_indent(w, out);
  entry.state = ZV_JSON_STATE_VALUE;
  return true;
}

// A string between double quotes.
void _quoted(Out& out, const char* text, size_t n, const char* failure) {
  out.put('"', failure);
  out.put(text, n, failure);
  out.put('"', failure);
}

// A number's text, quoted per use_quotes.
void _numeric(const _jsonOutFile* w, Out& out, const char* text, size_t n) {
  if (w->use_quotes) {
    _quoted(out, text, n, "error zv_jsonWriteNumericValue");
  } else {
    out.put(text, n, "error zv_jsonWriteNumericValue");
  }
}

template <typename T>
void _integer(_jsonOutFile* w, T value, const char* conversion_failure) {
  if (!_usable(w)) return;
  Out out(w);
  if (!_place(w, out)) return;
  char buf[kNumberBuffer];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  size_t n = static_cast<size_t>(result.ptr - buf);
  if (result.ec != std::errc()) {
    _error(conversion_failure);
    n = 0;
  }
  _numeric(w, out, buf, n);
}

// "0x" and at least two hexadecimal digits ("0x%02x" / "0x%02lX").
size_t _hex(char* buf, uint64_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[16];
  size_t n = 0;
  do {
    reversed[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (n < 2) reversed[n++] = '0';
  buf[0] = '0';
  buf[1] = 'x';
  for (size_t i = 0; i < n; ++i) buf[2 + i] = reversed[n - 1 - i];
  return n + 2;
}

void _hex_value(_jsonOutFile* w, uint64_t value, bool upper) {
  if (!_usable(w)) return;
  Out out(w);
  if (!_place(w, out)) return;
  char buf[kNumberBuffer];
  _quoted(out, buf, _hex(buf, value, upper), "error zv_jsonWriteStringValue");
}

void _open(_jsonOutFile* w, int32_t kind) {
  if (!_usable(w)) return;
  if (w->skip > 0) {
    ++w->skip;
    return;
  }
  Out out(w);
  if (!_place(w, out)) {
    // Dropped with everything inside it.
    w->skip = 1;
    w->skip_close = 0;
    return;
  }
  const bool object = kind == ZV_JSON_KIND_OBJECT;
  out.put(object ? '{' : '[', object ? "zv_jsonObjectOpen" : "zv_jsonArrayOpen");
  if (w->depth >= ZV_JSON_MAX_NESTING) {
    _error("push failed.  Structure is too deeply nested.");
    // The bracket stands; the container stays empty and its close ends it.
    w->skip = 1;
    w->skip_close = object ? '}' : ']';
    return;
  }
  ++w->depth;
  w->stack[w->depth] = {kind, ZV_JSON_STATE_EMPTY};
}

void _close(_jsonOutFile* w, int32_t kind) {
  if (!_usable(w)) return;
  const bool object = kind == ZV_JSON_KIND_OBJECT;
  const char* failure = object ? "zv_jsonObjectClose" : "zv_jsonArrayClose";
  Out out(w);
  if (w->skip > 0) {
    if (--w->skip == 0 && w->skip_close != 0) {
      out.put(static_cast<char>(w->skip_close), failure);
      w->skip_close = 0;
    }
    return;
  }
  _jsonOutEntry& entry = w->stack[w->depth];
  if (entry.kind != kind) {
    _error(object ? "Object not open.  Close failed." : "Array not open.  Close failed.");
    return;
  }
  if (object && entry.state == ZV_JSON_STATE_NAME) {
    _error("Can't close object after member name.  Value is required.");
    return;
  }
  const int32_t state = entry.state;
  entry = {ZV_JSON_KIND_NONE, ZV_JSON_STATE_EMPTY};
  --w->depth;
  if (state == ZV_JSON_STATE_VALUE && w->pretty_print) _newline_indent(w, out);
  out.put(object ? '}' : ']', failure);
}

// Writes the serialised tree text (owned by the caller) as a raw value.
void _raw_tree(_jsonOutFile* w, const char* text) {
  Out out(w);
  if (!_place(w, out)) return;
  out.put(text, strlen(text), "zv_jsonJsonObject");
}

char* _stringify(const _jsonOutFile* w, const JsonNode* node) {
  return zv_json_stringify(node, w->pretty_print ? "  " : nullptr);
}

}  // namespace

// ---- Creation and end ----------------------------------------------------------

_jsonOutFile* zv_jsonOutfileFromFile(FILE* stream) {
  auto* w = static_cast<_jsonOutFile*>(calloc(1, sizeof(_jsonOutFile)));
  if (w == nullptr) {
    _error("calloc failed");
    return nullptr;
  }
  if (stream == nullptr) {
    _error("dup failed");
    free(w);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
  w->file = stream;
  w->depth = 0;
  w->pretty_print = 1;
  w->use_quotes = 1;
  return w;
}

_jsonOutFile* zv_jsonOutfileFromFileDesc(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
  if (stream == nullptr && copy >= 0) close(copy);
  _jsonOutFile* w = zv_jsonOutfileFromFile(stream);
  if (w == nullptr && stream != nullptr) fclose(stream);
  return w;
}

_jsonOutFile* zv_openJsonOutfile(const char* path) {
  const int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664) : -1;
  if (fd < 0) {
    _error("open failed");
    return nullptr;
  }
  _jsonOutFile* w = zv_jsonOutfileFromFileDesc(fd);
  close(fd);
  return w;
}

void zv_closeJsonOutfile(_jsonOutFile* w) {
  if (!_usable(w)) return;
  if (w->depth != 0 || w->skip != 0) _error("Uneven number of object/array open/close operations");
  if (w->pretty_print) {
    Out out(w);
    _newline_indent(w, out);
  }
  if (fclose(w->file) != 0) _error("close failed");
  free(w);
}

// ---- Switches ------------------------------------------------------------------------

void zv_jsonOutfilePrettyPrint(_jsonOutFile* w, int on) {
  if (w) w->pretty_print = on;
}

void zv_jsonOutfileUseQuotes(_jsonOutFile* w, int on) {
  if (w) w->use_quotes = on;
}

// ---- Structure -------------------------------------------------------------------------

void zv_jsonObjectOpen(_jsonOutFile* w) { _open(w, ZV_JSON_KIND_OBJECT); }
void zv_jsonArrayOpen(_jsonOutFile* w) { _open(w, ZV_JSON_KIND_ARRAY); }
void zv_jsonObjectClose(_jsonOutFile* w) { _close(w, ZV_JSON_KIND_OBJECT); }
void zv_jsonArrayClose(_jsonOutFile* w) { _close(w, ZV_JSON_KIND_ARRAY); }

void zv_jsonMemberName(_jsonOutFile* w, const char* name) {
  if (!_usable(w) || w->skip > 0) return;
  _jsonOutEntry& entry = w->stack[w->depth];
  if (entry.kind != ZV_JSON_KIND_OBJECT) {
    _error("Can't add member name outside of an object");
    return;
  }
  if (entry.state == ZV_JSON_STATE_NAME) {
    _error("Two member names in a row.  A value must follow a member name.");
    return;
  }
  Out out(w);
  if (entry.state == ZV_JSON_STATE_VALUE) out.put(',', "comma");
  if (w->pretty_print) _newline_indent(w, out);
  entry.state = ZV_JSON_STATE_NAME;
  if (name == nullptr) name = "";
  out.put('"', "zv_jsonMemberName");
  out.put(name, strlen(name), "zv_jsonMemberName");
  out.put("\" : ", 4, "zv_jsonMemberName");
}

// ---- Values ------------------------------------------------------------------------------

void zv_jsonStringValue(_jsonOutFile* w, const char* value) {
  if (!_usable(w)) return;
  Out out(w);
  if (!_place(w, out)) return;
  if (value == nullptr) value = "";
  _quoted(out, value, strlen(value), "error zv_jsonWriteStringValue");
}

void zv_jsonEscapeStringValue(_jsonOutFile* w, const char* value) {
  if (!_usable(w)) return;
  Out out(w);
  if (!_place(w, out)) return;
  if (value == nullptr || *value == '\0') {
    _quoted(out, "", 0, "error zv_jsonWriteStringValue");
    return;
  }
  char* escaped = zv_json_encode_string_value(value, strlen(value));
  if (escaped == nullptr) {
    _error("json_encode_string_value failed");
    _quoted(out, "", 0, "error zv_jsonWriteStringValue");
    return;
  }
  _quoted(out, escaped, strlen(escaped), "error zv_jsonWriteStringValue");
  free(escaped);
}

void zv_jsonULValue(_jsonOutFile* w, unsigned long value) { _integer(w, value, "convert unsigned long to str"); }

void zv_jsonU64Value(_jsonOutFile* w, uint64_t value) { _integer(w, value, "convert uint64_t to str"); }

void zv_jsonSignedValue(_jsonOutFile* w, int value) { _integer(w, value, "convert int to str"); }

void zv_jsonDoubleValue(_jsonOutFile* w, double value) {
  if (!_usable(w)) return;
  Out out(w);
  if (!_place(w, out)) return;
  char buf[kNumberBuffer];
  const int n = snprintf(buf, sizeof buf, "%f", value);
  size_t length = static_cast<size_t>(n);
  if (n < 0 || length >= sizeof buf) {
    _error("convert double to str");
    length = 0;
  }
  if (!w->use_quotes && (length == 0 || !std::isfinite(value))) {
    out.put("null", 4, "error zv_jsonWriteNumericValue");
    return;
  }
  _numeric(w, out, buf, length);
}

void zv_jsonHexValue(_jsonOutFile* w, int value) { _hex_value(w, static_cast<unsigned>(value), false); }

void zv_jsonHex64Value(_jsonOutFile* w, uint64_t value) { _hex_value(w, value, true); }

void zv_jsonJsonNode(_jsonOutFile* w, JsonNode* node) {
  if (!_usable(w) || node == nullptr) return;
  char* text = _stringify(w, node);
  if (text == nullptr) return;
  _raw_tree(w, text);
  free(text);
}

// ---- Named forms ---------------------------------------------------------------------------

void zv_jsonNamedStringValue(_jsonOutFile* w, const char* name, const char* value) {
  zv_jsonMemberName(w, name);
  zv_jsonStringValue(w, value);
}

void zv_jsonNamedEscapeStringValue(_jsonOutFile* w, const char* name, const char* value) {
  zv_jsonMemberName(w, name);
  zv_jsonEscapeStringValue(w, value);
}

void zv_jsonNamedU64Value(_jsonOutFile* w, const char* name, uint64_t value) {
  zv_jsonMemberName(w, name);
  zv_jsonU64Value(w, value);
}

void zv_jsonNamedHexValue(_jsonOutFile* w, const char* name, int value) {
  zv_jsonMemberName(w, name);
  zv_jsonHexValue(w, value);
}

void zv_jsonNamedHex64Value(_jsonOutFile* w, const char* name, uint64_t value) {
  zv_jsonMemberName(w, name);
  zv_jsonHex64Value(w, value);
}

void zv_jsonNamedJsonNode(_jsonOutFile* w, const char* name, JsonNode* node) {
  // The tree is serialised first: a tree that writes nothing leaves no
  // member name waiting for a value.
  if (!_usable(w) || node == nullptr) return;
  char* text = _stringify(w, node);
  if (text == nullptr) return;
  zv_jsonMemberName(w, name);
  _raw_tree(w, text);
  free(text);
}

void zv_jsonNamedSignedValue(_jsonOutFile* w, const char* name, int value) {
  zv_jsonMemberName(w, name);
  zv_jsonSignedValue(w, value);
}
