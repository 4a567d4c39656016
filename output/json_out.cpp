#include "output/json_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/logging.h"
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

// The parts of the text, each with the message that a short write of it logs.
enum Part : uint32_t {
  kComma,
  kNewlineIndent,
  kMemberName,
  kObjectOpen,
  kArrayOpen,
  kObjectClose,
  kArrayClose,
  kStringValue,
  kNumericValue,
  kTreeValue,
  kPartCount,
};
constexpr const char* kPartMessage[] = {
    "comma",
    "newline_indent",
    "zv_jsonMemberName",
    "zv_jsonObjectOpen",
    "zv_jsonArrayOpen",
    "zv_jsonObjectClose",
    "zv_jsonArrayClose",
    "error zv_jsonWriteStringValue",
    "error zv_jsonWriteNumericValue",
    "zv_jsonJsonObject",
};
static_assert(sizeof kPartMessage / sizeof kPartMessage[0] == kPartCount, "one message per part");

// The text is gathered in a staging buffer beside the writer and handed to
// the stream in chunks of up to kStageBytes: a few large writes cost stdio
// and the kernel far less than one write per piece of text and one system
// call per 4096 bytes. The buffer is handed over when it is full, whenever
// the writer is back at the root (so the stream holds the whole document as
// soon as its root value is complete, before a caller flushes or checks the
// stream), and at close. For each part the buffer remembers where its last
// piece ends; when the stream takes fewer bytes than given, the message of
// every part with a piece that the stream did not take (wholly) is logged
// once, and the rest of the chunk is dropped (as stdio drops a buffer that it
// cannot write).
constexpr uint32_t kStageBytes = 256 * 1024;

// The writer handed out as _jsonOutFile*: the public record first, then the
// staging buffer (one allocation; everything before stage starts zeroed).
struct StagedWriter {
  _jsonOutFile out;
  uint32_t used;                  // bytes staged
  uint32_t last_end[kPartCount];  // per part, the end of its last piece staged
  char stage[kStageBytes];
};
static_assert(std::is_standard_layout_v<StagedWriter> && offsetof(StagedWriter, out) == 0,
              "a _jsonOutFile* is also the StagedWriter* that holds it");

inline StagedWriter* _staged(_jsonOutFile* w) { return reinterpret_cast<StagedWriter*>(w); }

// Hands the staged bytes to the stream (the writer belongs to one thread, so
// the stream's lock is not taken).
[[gnu::noinline]] void _flush(StagedWriter* s) {
  if (s->used == 0) return;
  const size_t taken = fwrite_unlocked(s->stage, 1, s->used, s->out.file);
  for (uint32_t part = 0; part < kPartCount; ++part) {
    if (s->last_end[part] > taken) _error(kPartMessage[part]);
    s->last_end[part] = 0;
  }
  s->used = 0;
}

// Where an operation writes into the staging buffer: held in registers while
// it writes (a byte store could otherwise change any field of the writer, as
// far as the compiler knows), stored back by _commit.
struct Cursor {
  char* p;             // next byte
  char* stage;         // start of the staging buffer
  uint32_t* last_end;  // the writer's last_end
};

// Room for n more bytes (n <= kStageBytes).
inline Cursor _room(StagedWriter* s, size_t n) {
  if (n > kStageBytes - s->used) _flush(s);
  return {s->stage + s->used, s->stage, s->last_end};
}

// Ends a piece of part at the cursor.
inline void _mark(Cursor& c, Part part) { c.last_end[part] = static_cast<uint32_t>(c.p - c.stage); }

inline void _commit(StagedWriter* s, const Cursor& c) {
  s->used = static_cast<uint32_t>(c.p - c.stage);
}

// One piece of any length; longer than the whole staging buffer, it goes
// straight to the stream.
void _put(StagedWriter* s, const char* text, size_t n, Part part) {
  if (n == 0) return;
  if (n > kStageBytes) {
    _flush(s);
    if (fwrite_unlocked(text, 1, n, s->out.file) != n) _error(kPartMessage[part]);
    return;
  }
  Cursor c = _room(s, n);
  memcpy(c.p, text, n);
  c.p += n;
  _mark(c, part);
  _commit(s, c);
}

inline void _put(StagedWriter* s, char c, Part part) { _put(s, &c, 1, part); }

// What goes before a value or a member name: a comma, a line break with the
// indentation of the depth, both, or nothing.
enum Separator : int { kNothing = 0, kCommaFirst = 1, kLineBreak = 2, kDropValue = -1 };

// Room for the longest separator (a comma, a newline and 2 x 63 spaces) and
// for the 16 bytes of indentation that are always copied.
constexpr size_t kSeparatorRoom = 2 + 2 * ZV_JSON_MAX_NESTING + 16;

inline void _separator(Cursor& c, int separator, int32_t depth) {
  if (separator & kCommaFirst) {
    *c.p++ = ',';
    _mark(c, kComma);
  }
  if (separator & kLineBreak) {
    const size_t n = 2 * static_cast<size_t>(depth) + 1;
    // The usual shallow indentation in one fixed copy.
    if (n <= 16) {
      memcpy(c.p, kIndent, 16);
    } else {
      memcpy(c.p, kIndent, n);
    }
    c.p += n;
    _mark(c, kNewlineIndent);
  }
}

// The separator alone.
inline void _put_separator(StagedWriter* s, int separator) {
  if (separator == kNothing) return;
  Cursor c = _room(s, kSeparatorRoom);
  _separator(c, separator, s->out.depth);
  _commit(s, c);
}

// Value placement, run before every value and every open: updates the state
// and answers the separator to write, or kDropValue when the value must not
// be written (a container being dropped is open, or a value stands where a
// member name is due: written, it would break the document).
[[gnu::noinline]] int _place_other(StagedWriter* s) {
  _jsonOutFile* w = &s->out;
  if (w->skip > 0) return kDropValue;
  if (w->depth == 0 && w->stack[0].state != ZV_JSON_STATE_EMPTY) {
    _error("Can not write a second root value");
    return kNothing;
  }
  _jsonOutEntry& entry = w->stack[w->depth];
  if (entry.kind == ZV_JSON_KIND_OBJECT) {
    if (entry.state == ZV_JSON_STATE_NAME) {
      entry.state = ZV_JSON_STATE_VALUE;
      return kNothing;
    }
    _error("Expected member name before value");
    return kDropValue;
  }
  int separator = kNothing;
  if (entry.state == ZV_JSON_STATE_VALUE) separator |= kCommaFirst;
  if (entry.kind == ZV_JSON_KIND_ARRAY && w->pretty_print) separator |= kLineBreak;
  entry.state = ZV_JSON_STATE_VALUE;
  return separator;
}

inline int _place(StagedWriter* s) {
  // The usual cases first: the value of a member whose name was just
  // written, and an element of an array.
  _jsonOutEntry& entry = s->out.stack[s->out.depth];
  if (s->out.skip == 0) {
    if (entry.kind == ZV_JSON_KIND_OBJECT && entry.state == ZV_JSON_STATE_NAME) {
      entry.state = ZV_JSON_STATE_VALUE;
      return kNothing;
    }
    if (entry.kind == ZV_JSON_KIND_ARRAY) {
      const int separator = (entry.state == ZV_JSON_STATE_VALUE ? kCommaFirst : kNothing) |
                            (s->out.pretty_print ? kLineBreak : kNothing);
      entry.state = ZV_JSON_STATE_VALUE;
      return separator;
    }
  }
  return _place_other(s);
}

// End of an operation: back at the root, the stream gets everything staged.
inline void _settle(StagedWriter* s) {
  if (s->out.depth == 0) _flush(s);
}

// The separator, then text (in double quotes when quoted) as one piece of
// part.
void _text(StagedWriter* s, int separator, const char* text, size_t n, bool quoted, Part part) {
  if (n <= kStageBytes - kSeparatorRoom - 2) {
    const int32_t depth = s->out.depth;
    Cursor c = _room(s, kSeparatorRoom + n + 2);
    _separator(c, separator, depth);
    char* const start = c.p;
    if (quoted) *c.p++ = '"';
    memcpy(c.p, text, n);
    c.p += n;
    if (quoted) *c.p++ = '"';
    if (c.p != start) _mark(c, part);
    _commit(s, c);
    return;
  }
  _put_separator(s, separator);
  if (quoted) _put(s, '"', part);
  _put(s, text, n, part);
  if (quoted) _put(s, '"', part);
}

// Decimal integers are formatted straight into the staging buffer: the
// longest (20 digits, or a sign and 10) and its quotes always fit, so the
// formatting cannot fail.
constexpr size_t kIntegerRoom = 24;

struct DigitPairs {
  char text[200];  // "00" "01" ... "99"
};
constexpr DigitPairs _digit_pairs() {
  DigitPairs pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs.text[2 * i] = static_cast<char>('0' + i / 10);
    pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
constexpr DigitPairs kDigitPairs = _digit_pairs();

// 10^0 ... 10^19.
constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (auto& p : powers) {
    p = power;
    power *= 10;  // wraps harmlessly after the last
  }
  return powers;
}();

inline void _two_digits(char* p, uint32_t v) { memcpy(p, kDigitPairs.text + 2 * v, 2); }

// Exactly eight digits of v < 10^8 (with leading zeros), in two independent
// halves.
inline void _eight_digits(char* p, uint32_t v) {
  const uint32_t high = v / 10000;
  const uint32_t low = v % 10000;
  _two_digits(p, high / 100);
  _two_digits(p + 2, high % 100);
  _two_digits(p + 4, low / 100);
  _two_digits(p + 6, low % 100);
}

// The decimal digits of v at p ("%lu"); answers their end. The number of
// digits comes first (from the bit length), then the digits from the last,
// eight at a time while the number is large.
inline char* _decimal(char* p, uint64_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  const unsigned estimate = static_cast<unsigned>(64 - std::countl_zero(v)) * 1233 >> 12;
  char* const end = p + estimate + (v >= kPowersOf10[estimate] ? 1 : 0);
  char* q = end;
  while (v >= 100000000) {
    q -= 8;
    _eight_digits(q, static_cast<uint32_t>(v % 100000000));
    v /= 100000000;
  }
  auto x = static_cast<uint32_t>(v);
  while (x >= 100) {
    q -= 2;
    _two_digits(q, x % 100);
    x /= 100;
  }
  if (x >= 10) {
    _two_digits(q - 2, x);
  } else {
    q[-1] = static_cast<char>('0' + x);
  }
  return end;
}

inline char* _decimal(char* p, int v) {
  if (v >= 0) return _decimal(p, static_cast<uint64_t>(v));
  *p++ = '-';
  return _decimal(p, 0 - static_cast<uint64_t>(static_cast<int64_t>(v)));
}

template <typename T>
inline void _integer(StagedWriter* s, T value) {
  const int separator = _place(s);
  if (separator == kDropValue) return;
  const bool quoted = s->out.use_quotes != 0;
  const int32_t depth = s->out.depth;
  Cursor c = _room(s, kSeparatorRoom + kIntegerRoom);
  _separator(c, separator, depth);
  if (quoted) *c.p++ = '"';
  c.p = _decimal(c.p, value);
  if (quoted) *c.p++ = '"';
  _mark(c, kNumericValue);
  _commit(s, c);
  _settle(s);
}

// The hexadecimal digits of value, at least two, last digit first; answers
// their number.
inline size_t _hex_digits(uint64_t value, bool upper, char reversed[16]) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t n = 0;
  do {
    reversed[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (n < 2) reversed[n++] = '0';
  return n;
}

// Room for a hexadecimal value: "0x", 16 digits and the quotes.
constexpr size_t kHexRoom = 20;

// "0x" and the digits, quoted.
inline void _hex_text(Cursor& c, const char* reversed, size_t n) {
  *c.p++ = '"';
  *c.p++ = '0';
  *c.p++ = 'x';
  while (n > 0) *c.p++ = reversed[--n];
  *c.p++ = '"';
}

// "0x" and at least two hexadecimal digits ("0x%02x" / "0x%02lX"), quoted.
void _hex_value(StagedWriter* s, uint64_t value, bool upper) {
  const int separator = _place(s);
  if (separator == kDropValue) return;
  char reversed[16];
  const size_t n = _hex_digits(value, upper, reversed);
  const int32_t depth = s->out.depth;
  Cursor c = _room(s, kSeparatorRoom + kHexRoom);
  _separator(c, separator, depth);
  _hex_text(c, reversed, n);
  _mark(c, kStringValue);
  _commit(s, c);
  _settle(s);
}

void _open(_jsonOutFile* w, int32_t kind) {
  if (!_usable(w)) return;
  if (w->skip > 0) {
    ++w->skip;
    return;
  }
  StagedWriter* s = _staged(w);
  const int separator = _place(s);
  if (separator == kDropValue) {
    // Dropped with everything inside it.
    w->skip = 1;
    w->skip_close = 0;
    return;
  }
  const bool object = kind == ZV_JSON_KIND_OBJECT;
  const int32_t depth = w->depth;
  Cursor c = _room(s, kSeparatorRoom + 1);
  _separator(c, separator, depth);
  *c.p++ = object ? '{' : '[';
  _mark(c, object ? kObjectOpen : kArrayOpen);
  _commit(s, c);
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
  const Part part = object ? kObjectClose : kArrayClose;
  StagedWriter* s = _staged(w);
  if (w->skip > 0) {
    if (--w->skip == 0 && w->skip_close != 0) {
      _put(s, static_cast<char>(w->skip_close), part);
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
  const int separator = state == ZV_JSON_STATE_VALUE && w->pretty_print ? kLineBreak : kNothing;
  const int32_t depth = w->depth;
  Cursor c = _room(s, kSeparatorRoom + 1);
  _separator(c, separator, depth);
  *c.p++ = object ? '}' : ']';
  _mark(c, part);
  _commit(s, c);
  _settle(s);
}

// Writes the serialised tree text (owned by the caller) as a raw value.
void _raw_tree(_jsonOutFile* w, const char* text) {
  StagedWriter* s = _staged(w);
  const int separator = _place(s);
  if (separator == kDropValue) return;
  _text(s, separator, text, strlen(text), false, kTreeValue);
  _settle(s);
}

char* _stringify(const _jsonOutFile* w, const JsonNode* node) {
  return zv_json_stringify(node, w->pretty_print ? "  " : nullptr);
}

// True for a byte that the string encoder copies unchanged: printable ASCII
// and DEL, except the quote and the backslash. Not the NUL.
inline bool _plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The member name of zv_jsonMemberName, on a usable writer.
inline void _member_name(StagedWriter* s, const char* name) {
  _jsonOutFile* w = &s->out;
  if (w->skip > 0) return;
  _jsonOutEntry& entry = w->stack[w->depth];
  if (entry.kind != ZV_JSON_KIND_OBJECT) {
    _error("Can't add member name outside of an object");
    return;
  }
  if (entry.state == ZV_JSON_STATE_NAME) {
    _error("Two member names in a row.  A value must follow a member name.");
    return;
  }
  const int separator = (entry.state == ZV_JSON_STATE_VALUE ? kCommaFirst : kNothing) |
                        (w->pretty_print ? kLineBreak : kNothing);
  entry.state = ZV_JSON_STATE_NAME;
  if (name == nullptr) name = "";
  const size_t n = strlen(name);
  if (n > kStageBytes - kSeparatorRoom - 5) {
    _put_separator(s, separator);
    _put(s, '"', kMemberName);
    _put(s, name, n, kMemberName);
    _put(s, "\" : ", 4, kMemberName);
    return;
  }
  const int32_t depth = w->depth;
  Cursor c = _room(s, kSeparatorRoom + n + 5);
  _separator(c, separator, depth);
  *c.p++ = '"';
  memcpy(c.p, name, n);
  c.p += n;
  memcpy(c.p, "\" : ", 4);
  c.p += 4;
  _mark(c, kMemberName);
  _commit(s, c);
}

// The value of zv_jsonStringValue, on a usable writer.
inline void _string_value(StagedWriter* s, const char* value) {
  const int separator = _place(s);
  if (separator == kDropValue) return;
  if (value == nullptr) value = "";
  _text(s, separator, value, strlen(value), true, kStringValue);
  _settle(s);
}

// 0x01 in every byte of a word, and 0x80.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of x is below 0x20, at or above 0x80, a quote or a
// backslash: a byte that _plain refuses (eight bytes at once).
inline uint64_t _unplain_bytes(uint64_t x) {
  const uint64_t low = (x - 0x20 * kOnes) & ~x;
  const uint64_t quote = ((x ^ ('"' * kOnes)) - kOnes) & ~(x ^ ('"' * kOnes));
  const uint64_t backslash = ((x ^ ('\\' * kOnes)) - kOnes) & ~(x ^ ('\\' * kOnes));
  return (low | quote | backslash | x) & kHighs;
}

// The length of the plain start of the n bytes at text (n when all are).
inline size_t _plain_prefix(const char* text, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, text + i, 8);
    if (_unplain_bytes(x) != 0) break;
  }
  while (i < n && _plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// True when every one of the n bytes at text is ASCII.
inline bool _all_ascii(const char* text, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, text + i, 8);
    if ((x & kHighs) != 0) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Longest ASCII text escaped in the staging buffer (at most six bytes each).
constexpr size_t kShortEscaped = 8 * 1024;

// How a text of n bytes is written: as it stands, escaped in place (ASCII,
// not too long), or through the string encoder.
enum EscapeWay { kAsItStands, kEscapeInPlace, kEncoder };
inline EscapeWay _escape_way(const char* text, size_t n) {
  const size_t plain = _plain_prefix(text, n);
  if (plain == n) return kAsItStands;
  if (n <= kShortEscaped && _all_ascii(text + plain, n - plain)) return kEscapeInPlace;
  return kEncoder;
}

// Writes n ASCII bytes at the cursor as the string encoder escapes them:
// quote, backslash and the usual control characters as a backslash and a
// letter, the other control characters as \u00XX, everything else as it is.
// Room: 6 x n.
inline void _escape_ascii(Cursor& c, const char* text, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (_plain(ch)) {
      *c.p++ = static_cast<char>(ch);
      continue;
    }
    char escape = 0;
    switch (ch) {
      case '\b':
        escape = 'b';
        break;
      case '\t':
        escape = 't';
        break;
      case '\n':
        escape = 'n';
        break;
      case '\f':
        escape = 'f';
        break;
      case '\r':
        escape = 'r';
        break;
      case '"':
        escape = '"';
        break;
      case '\\':
        escape = '\\';
        break;
      default:
        break;
    }
    if (escape != 0) {
      *c.p++ = '\\';
      *c.p++ = escape;
      continue;
    }
    memcpy(c.p, "\\u00", 4);
    c.p[4] = kHex[ch >> 4];
    c.p[5] = kHex[ch & 0xF];
    c.p += 6;
  }
}

// The value of zv_jsonEscapeStringValue, on a usable writer.
void _escaped_value(StagedWriter* s, const char* value) {
  const int separator = _place(s);
  if (separator == kDropValue) return;
  if (value == nullptr) value = "";
  // A text that the encoder would copy unchanged is written as it stands,
  // and one of ASCII bytes escaped straight into the staging buffer, both
  // without the encoder's allocation.
  const size_t n = strlen(value);
  const EscapeWay way = _escape_way(value, n);
  if (way == kAsItStands) {
    _text(s, separator, value, n, true, kStringValue);
    _settle(s);
    return;
  }
  if (way == kEscapeInPlace) {
    const int32_t depth = s->out.depth;
    Cursor c = _room(s, kSeparatorRoom + 6 * n + 2);
    _separator(c, separator, depth);
    *c.p++ = '"';
    _escape_ascii(c, value, n);
    *c.p++ = '"';
    _mark(c, kStringValue);
    _commit(s, c);
    _settle(s);
    return;
  }
  char* escaped = zv_json_encode_string_value(value, strlen(value));
  if (escaped == nullptr) {
    _error("json_encode_string_value failed");
    _text(s, separator, "", 0, true, kStringValue);
  } else {
    _text(s, separator, escaped, strlen(escaped), true, kStringValue);
    free(escaped);
  }
  _settle(s);
}

// ---- Named values in one piece ----
// A member of an open object, where no name is waiting, is written with its
// value as one piece: the separator, the name and the value take one look at
// the stack and one reservation of room. Anything else (a container being
// dropped, no object open, a name already waiting, a null or long name, a
// long value) goes the general way, member name first, then the value: the
// bytes are the same either way.

// Names up to this length take the one-piece way.
constexpr size_t kShortName = 256;
// Values up to this length take the one-piece way.
constexpr size_t kShortValue = 64 * 1024;

// Writes the separator and the member name, sets the member's state to
// "value written", and answers a cursor with room for value_room more bytes;
// false (nothing written or changed) when the general way must be taken.
inline bool _named_start(StagedWriter* s, const char* name, size_t value_room, Cursor* out) {
  _jsonOutFile* w = &s->out;
  _jsonOutEntry& entry = w->stack[w->depth];
  if (w->skip != 0 || entry.kind != ZV_JSON_KIND_OBJECT || entry.state == ZV_JSON_STATE_NAME ||
      name == nullptr) {
    return false;
  }
  const size_t n = strlen(name);
  if (n > kShortName) return false;
  const int separator = (entry.state == ZV_JSON_STATE_VALUE ? kCommaFirst : kNothing) |
                        (w->pretty_print ? kLineBreak : kNothing);
  entry.state = ZV_JSON_STATE_VALUE;
  const int32_t depth = w->depth;
  Cursor c = _room(s, kSeparatorRoom + n + 5 + value_room);
  _separator(c, separator, depth);
  *c.p++ = '"';
  memcpy(c.p, name, n);
  c.p += n;
  memcpy(c.p, "\" : ", 4);
  c.p += 4;
  _mark(c, kMemberName);
  *out = c;
  return true;
}

template <typename T>
void _named_integer(StagedWriter* s, const char* name, T value) {
  const bool quoted = s->out.use_quotes != 0;
  Cursor c;
  if (!_named_start(s, name, kIntegerRoom, &c)) {
    _member_name(s, name);
    _integer(s, value);
    return;
  }
  if (quoted) *c.p++ = '"';
  c.p = _decimal(c.p, value);
  if (quoted) *c.p++ = '"';
  _mark(c, kNumericValue);
  _commit(s, c);
}

// The text of n bytes, quoted, as the value of name.
void _named_text(StagedWriter* s, const char* name, const char* text, size_t n) {
  Cursor c;
  if (n > kShortValue || !_named_start(s, name, n + 2, &c)) {
    _member_name(s, name);
    const int separator = _place(s);
    if (separator == kDropValue) return;
    _text(s, separator, text, n, true, kStringValue);
    _settle(s);
    return;
  }
  *c.p++ = '"';
  memcpy(c.p, text, n);
  c.p += n;
  *c.p++ = '"';
  _mark(c, kStringValue);
  _commit(s, c);
}

void _named_hex(StagedWriter* s, const char* name, uint64_t value, bool upper) {
  Cursor c;
  if (!_named_start(s, name, kHexRoom, &c)) {
    _member_name(s, name);
    _hex_value(s, value, upper);
    return;
  }
  char reversed[16];
  const size_t n = _hex_digits(value, upper, reversed);
  _hex_text(c, reversed, n);
  _mark(c, kStringValue);
  _commit(s, c);
}

}  // namespace

// ---- Creation and end ----------------------------------------------------------

_jsonOutFile* zv_jsonOutfileFromFile(FILE* stream) {
  // The staging bytes are not cleared: a small document never touches most
  // of them.
  auto* staged = static_cast<StagedWriter*>(malloc(sizeof(StagedWriter)));
  if (staged == nullptr) {
    _error("calloc failed");
    return nullptr;
  }
  memset(staged, 0, offsetof(StagedWriter, stage));
  if (stream == nullptr) {
    _error("dup failed");
    free(staged);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
  _jsonOutFile* w = &staged->out;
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

_jsonOutFile* zv_createJsonOutfile(const char* path, unsigned mode) {
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  const int fd = path ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits) : -1;
  if (fd < 0) {
    _error("open failed");
    return nullptr;
  }
  // The file is our own new one: its mode is set exactly, not as the umask
  // left it.
  if (fchmod(fd, bits) != 0) _error("open failed");
  _jsonOutFile* w = zv_jsonOutfileFromFileDesc(fd);
  close(fd);
  return w;
}

void zv_closeJsonOutfile(_jsonOutFile* w) {
  if (!_usable(w)) return;
  if (w->depth != 0 || w->skip != 0) _error("Uneven number of object/array open/close operations");
  StagedWriter* s = _staged(w);
  if (w->pretty_print) _put_separator(s, kLineBreak);
  _flush(s);
  if (fclose(w->file) != 0) _error("close failed");
  free(s);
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
  if (_usable(w)) _member_name(_staged(w), name);
}

// ---- Values ------------------------------------------------------------------------------

void zv_jsonStringValue(_jsonOutFile* w, const char* value) {
  if (_usable(w)) _string_value(_staged(w), value);
}

void zv_jsonEscapeStringValue(_jsonOutFile* w, const char* value) {
  if (_usable(w)) _escaped_value(_staged(w), value);
}

void zv_jsonULValue(_jsonOutFile* w, unsigned long value) {
  if (_usable(w)) _integer(_staged(w), value);
}

void zv_jsonU64Value(_jsonOutFile* w, uint64_t value) {
  if (_usable(w)) _integer(_staged(w), value);
}

void zv_jsonU64Values(_jsonOutFile* w, const uint64_t* values, size_t count) {
  if (!_usable(w) || values == nullptr) return;
  StagedWriter* s = _staged(w);
  // Elements of an array, up to a bounded run at a time: one look at the
  // stack and one reservation of room per run.
  constexpr size_t kRun = 64;
  while (count > 0 && w->skip == 0 && w->stack[w->depth].kind == ZV_JSON_KIND_ARRAY) {
    _jsonOutEntry& entry = w->stack[w->depth];
    const size_t n = count < kRun ? count : kRun;
    const int line = w->pretty_print ? kLineBreak : kNothing;
    const bool quoted = w->use_quotes != 0;
    const int32_t depth = w->depth;
    int separator = (entry.state == ZV_JSON_STATE_VALUE ? kCommaFirst : kNothing) | line;
    entry.state = ZV_JSON_STATE_VALUE;
    Cursor c = _room(s, n * (kSeparatorRoom + kIntegerRoom));
    for (size_t i = 0; i < n; ++i) {
      _separator(c, separator, depth);
      if (quoted) *c.p++ = '"';
      c.p = _decimal(c.p, values[i]);
      if (quoted) *c.p++ = '"';
      _mark(c, kNumericValue);
      separator = kCommaFirst | line;
    }
    _commit(s, c);
    values += n;
    count -= n;
  }
  // Anywhere else, one by one.
  for (size_t i = 0; i < count; ++i) _integer(s, values[i]);
}

void zv_jsonSignedValue(_jsonOutFile* w, int value) {
  if (_usable(w)) _integer(_staged(w), value);
}

void zv_jsonDoubleValue(_jsonOutFile* w, double value) {
  if (!_usable(w)) return;
  StagedWriter* s = _staged(w);
  const int separator = _place(s);
  if (separator == kDropValue) return;
  char buf[kNumberBuffer];
  const int n = snprintf(buf, sizeof buf, "%f", value);
  size_t length = static_cast<size_t>(n);
  if (n < 0 || length >= sizeof buf) {
    _error("convert double to str");
    length = 0;
  }
  if (!w->use_quotes && (length == 0 || !std::isfinite(value))) {
    _text(s, separator, "null", 4, false, kNumericValue);
  } else {
    _text(s, separator, buf, length, w->use_quotes != 0, kNumericValue);
  }
  _settle(s);
}

void zv_jsonHexValue(_jsonOutFile* w, int value) {
  if (_usable(w)) _hex_value(_staged(w), static_cast<unsigned>(value), false);
}

void zv_jsonHex64Value(_jsonOutFile* w, uint64_t value) {
  if (_usable(w)) _hex_value(_staged(w), value, true);
}

void zv_jsonJsonNode(_jsonOutFile* w, JsonNode* node) {
  if (!_usable(w) || node == nullptr) return;
  char* text = _stringify(w, node);
  if (text == nullptr) return;
  _raw_tree(w, text);
  free(text);
}

// ---- Named forms ---------------------------------------------------------------------------
// Each is the member name followed by the value, written in one call.

void zv_jsonNamedStringValue(_jsonOutFile* w, const char* name, const char* value) {
  if (!_usable(w)) return;
  if (value == nullptr) value = "";
  _named_text(_staged(w), name, value, strlen(value));
}

void zv_jsonNamedEscapeStringValue(_jsonOutFile* w, const char* name, const char* value) {
  if (!_usable(w)) return;
  // A text that the encoder would copy unchanged, or of ASCII bytes, goes
  // in one piece with its name.
  if (value == nullptr) value = "";
  const size_t n = strlen(value);
  const EscapeWay way = _escape_way(value, n);
  if (way == kAsItStands) {
    _named_text(_staged(w), name, value, n);
    return;
  }
  StagedWriter* s = _staged(w);
  Cursor c;
  if (way == kEscapeInPlace && _named_start(s, name, 6 * n + 2, &c)) {
    *c.p++ = '"';
    _escape_ascii(c, value, n);
    *c.p++ = '"';
    _mark(c, kStringValue);
    _commit(s, c);
    return;
  }
  _member_name(s, name);
  _escaped_value(s, value);
}

void zv_jsonNamedU64Value(_jsonOutFile* w, const char* name, uint64_t value) {
  if (!_usable(w)) return;
  _named_integer(_staged(w), name, value);
}

void zv_jsonNamedHexValue(_jsonOutFile* w, const char* name, int value) {
  if (!_usable(w)) return;
  _named_hex(_staged(w), name, static_cast<unsigned>(value), false);
}

void zv_jsonNamedHex64Value(_jsonOutFile* w, const char* name, uint64_t value) {
  if (!_usable(w)) return;
  _named_hex(_staged(w), name, value, true);
}

void zv_jsonNamedJsonNode(_jsonOutFile* w, const char* name, JsonNode* node) {
  // The tree is serialised first: a tree that writes nothing leaves no
  // member name waiting for a value.
  if (!_usable(w) || node == nullptr) return;
  char* text = _stringify(w, node);
  if (text == nullptr) return;
  _member_name(_staged(w), name);
  _raw_tree(w, text);
  free(text);
}

void zv_jsonNamedSignedValue(_jsonOutFile* w, const char* name, int value) {
  if (!_usable(w)) return;
  _named_integer(_staged(w), name, value);
}
