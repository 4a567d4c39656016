#include "util/json.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// ---- UTF-8 ---------------------------------------------------------------

// Length of the valid UTF-8 sequence that starts at text, or 0. At most
// avail bytes are looked at; the bytes are read one by one and the first one
// that does not fit ends the look, so a NUL-terminated text is never read past
// its terminator.
int utf8_validate_cz(const char* text, size_t avail = SIZE_MAX) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (avail == 0) return 0;
  unsigned c = s[0];
  if (c <= 0x7F) return 1;
  if (c <= 0xC1) return 0;
  size_t length;
  unsigned low = 0x80, high = 0xBF;  // range of the second byte
  if (c <= 0xDF) {
    length = 2;
  } else if (c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (avail < length) return 0;
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return static_cast<int>(length);
}

bool _utf8_valid(const char* text) {
  while (*text) {
    int length = utf8_validate_cz(text);
    if (length == 0) return false;
    text += length;
  }
  return true;
}

// Writes the UTF-8 form of code point cp (1..0x10FFFF, no surrogate) to out;
// answers the number of bytes.
int _utf8_encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// ---- Grammar pieces --------------------------------------------------------

bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void _skip_space(const char** sp) {
  const char* s = *sp;
  while (_is_space(*s)) ++s;
  *sp = s;
}

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the number that starts at s by the JSON grammar, or null.
const char* _scan_number(const char* s) {
  if (*s == '-') ++s;
  if (*s == '0') {
    ++s;
  } else if (*s >= '1' && *s <= '9') {
    while (_is_digit(*s)) ++s;
  } else {
    return nullptr;
  }
  if (*s == '.') {
    ++s;
    if (!_is_digit(*s)) return nullptr;
    while (_is_digit(*s)) ++s;
  }
  if (*s == 'e' || *s == 'E') {
    ++s;
    if (*s == '+' || *s == '-') ++s;
    if (!_is_digit(*s)) return nullptr;
    while (_is_digit(*s)) ++s;
  }
  return s;
}

// Four hexadecimal digits of either case at s.
bool _parse_hex4(const char* s, uint32_t* out) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;  // also stops at the terminator
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// ---- Nodes -----------------------------------------------------------------

JsonNode* _mknode(uint32_t tag) {
  auto* node = static_cast<JsonNode*>(calloc(1, sizeof(JsonNode)));
  if (node) node->tag = tag;
  return node;
}

// Links a detached node as the last child; no checks.
void _link_last(JsonNode* container, JsonNode* node) {
  node->parent = container;
  node->prev = container->tail;
  node->next = nullptr;
  if (container->tail) container->tail->next = node;
  else container->head = node;
  container->tail = node;
}

void _link_first(JsonNode* container, JsonNode* node) {
  node->parent = container;
  node->prev = nullptr;
  node->next = container->head;
  if (container->head) container->head->prev = node;
  else container->tail = node;
  container->head = node;
}

// True when node is container itself or one of its ancestors: linking it
// under container would make a cycle.
bool _encloses(const JsonNode* node, const JsonNode* container) {
  for (const JsonNode* p = container; p; p = p->parent) {
    if (p == node) return true;
  }
  return false;
}

// ---- Parser ----------------------------------------------------------------
// Build selects between decoding (a tree is built) and validating (nothing
// is allocated); both walk the same grammar.

// Decoded string text: starts with room for 16 bytes, doubles whenever fewer
// than 4 are free.
struct StringBuffer {
  char* start = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  bool init() {
    start = static_cast<char*>(malloc(16));
    capacity = 16;
    return start != nullptr;
  }
  bool reserve4() {
    if (capacity - length >= 4) return true;
    if (capacity > SIZE_MAX / 2) return false;
    char* grown = static_cast<char*>(realloc(start, capacity * 2));
    if (!grown) return false;
    start = grown;
    capacity *= 2;
    return true;
  }
};

template <bool Build>
bool parse_string(const char** sp, char** out) {
  const char* s = *sp;
  if (*s != '"') return false;
  ++s;
  StringBuffer buffer;
  if (Build && !buffer.init()) return false;
  auto fail = [&buffer]() {
    free(buffer.start);
    return false;
  };
  for (;;) {
    if (Build && !buffer.reserve4()) return fail();
    unsigned char c = static_cast<unsigned char>(*s);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {  // plain ASCII, the common case
      if (Build) buffer.start[buffer.length++] = static_cast<char>(c);
      ++s;
      continue;
    }
    if (c == '"') {
      ++s;
      break;
    }
    if (c == '\\') {
      char escaped = s[1];
      s += 2;
      char single;
      switch (escaped) {
        case '"': single = '"'; break;
        case '\\': single = '\\'; break;
        case '/': single = '/'; break;
        case 'b': single = '\b'; break;
        case 'f': single = '\f'; break;
        case 'n': single = '\n'; break;
        case 'r': single = '\r'; break;
        case 't': single = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!_parse_hex4(s, &cp) || cp == 0) return fail();
          s += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (s[0] != '\\' || s[1] != 'u' || !_parse_hex4(s + 2, &low)) return fail();
            if (low < 0xDC00 || low > 0xDFFF) return fail();
            s += 6;
            cp = 0x10000 + ((cp & 0x3FF) << 10 | (low & 0x3FF));
          }
          if (Build) buffer.length += _utf8_encode(cp, buffer.start + buffer.length);
          continue;
        }
        default:
          return fail();  // unknown escape, or the text ends after the backslash
      }
      if (Build) buffer.start[buffer.length++] = single;
      continue;
    }
    if (c < 0x20) return fail();  // raw control character or end of text
    int length = utf8_validate_cz(s);
    if (length == 0) return fail();
    if (Build) {
      memcpy(buffer.start + buffer.length, s, static_cast<size_t>(length));
      buffer.length += static_cast<size_t>(length);
    }
    s += length;
  }
  if (Build) {
    buffer.start[buffer.length] = '\0';  // reserve4 left room
    *out = buffer.start;
  }
  *sp = s;
  return true;
}

template <bool Build>
bool parse_number(const char** sp, double* out) {
  const char* s = *sp;
  const char* end = _scan_number(s);
  if (!end) return false;
  if (Build) {
    // strtod reads more than the JSON grammar (hexadecimal, "inf"), so it
    // gets exactly the scanned text.
    size_t length = static_cast<size_t>(end - s);
    char small[64];
    char* copy = length < sizeof small ? small : static_cast<char*>(malloc(length + 1));
    if (!copy) return false;
    memcpy(copy, s, length);
    copy[length] = '\0';
    *out = strtod(copy, nullptr);
    if (copy != small) free(copy);
  }
  *sp = end;
  return true;
}

// depth: the number of arrays and objects around the value.
template <bool Build>
bool parse_value(const char** sp, JsonNode** out, int depth) {
  const char* s = *sp;
  switch (*s) {
    case '"': {
      char* text = nullptr;
      if (!parse_string<Build>(&s, &text)) return false;
      if (Build) {
        JsonNode* node = _mknode(JSON_STRING);
        if (!node) {
          free(text);
          return false;
        }
        node->string_ = text;
        *out = node;
      }
      *sp = s;
      return true;
    }
    case '[': {
      if (depth >= ZV_JSON_MAX_DEPTH) return false;
      JsonNode* array = nullptr;
      if (Build && !(array = _mknode(JSON_ARRAY))) return false;
      ++s;
      _skip_space(&s);
      if (*s == ']') {
        ++s;
      } else {
        for (;;) {
          JsonNode* element = nullptr;
          if (!parse_value<Build>(&s, &element, depth + 1)) {
            zv_json_delete(array);
            return false;
          }
          if (Build) _link_last(array, element);
          _skip_space(&s);
          if (*s == ']') {
            ++s;
            break;
          }
          if (*s != ',') {
            zv_json_delete(array);
            return false;
          }
          ++s;
          _skip_space(&s);
        }
      }
      if (Build) *out = array;
      *sp = s;
      return true;
    }
    case '{': {
      if (depth >= ZV_JSON_MAX_DEPTH) return false;
      JsonNode* object = nullptr;
      if (Build && !(object = _mknode(JSON_OBJECT))) return false;
      ++s;
      _skip_space(&s);
      if (*s == '}') {
        ++s;
      } else {
        for (;;) {
          char* key = nullptr;
          JsonNode* value = nullptr;
          bool ok = parse_string<Build>(&s, &key);
          if (ok) {
            _skip_space(&s);
            ok = *s == ':';
          }
          if (ok) {
            ++s;
            _skip_space(&s);
            ok = parse_value<Build>(&s, &value, depth + 1);
          }
          if (!ok) {
            free(key);
            zv_json_delete(object);
            return false;
          }
          if (Build) {
            value->key = key;
            _link_last(object, value);
          }
          _skip_space(&s);
          if (*s == '}') {
            ++s;
            break;
          }
          if (*s != ',') {
            zv_json_delete(object);
            return false;
          }
          ++s;
          _skip_space(&s);
        }
      }
      if (Build) *out = object;
      *sp = s;
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      // strncmp stops at the terminator, so a cut word is never read past.
      JsonNode* node = nullptr;
      if (strncmp(s, "true", 4) == 0) {
        if (Build && (node = _mknode(JSON_BOOL))) node->bool_ = 1;
        s += 4;
      } else if (strncmp(s, "false", 5) == 0) {
        if (Build) node = _mknode(JSON_BOOL);
        s += 5;
      } else if (strncmp(s, "null", 4) == 0) {
        if (Build) node = _mknode(JSON_NULL);
        s += 4;
      } else {
        return false;
      }
      if (Build) {
        if (!node) return false;
        *out = node;
      }
      *sp = s;
      return true;
    }
    default: {
      double number = 0;
      if (!parse_number<Build>(&s, &number)) return false;
      if (Build) {
        JsonNode* node = _mknode(JSON_NUMBER);
        if (!node) return false;
        node->number_ = number;
        *out = node;
      }
      *sp = s;
      return true;
    }
  }
}

// ---- Encoder ---------------------------------------------------------------

// The growable output text: capacity starts at 16 bytes and doubles until a
// write fits; the block always has one more byte for the terminator. After a
// failed allocation every write is dropped and finish() answers null.
struct SB {
  char* start = nullptr;
  char* cur = nullptr;
  char* end = nullptr;
  bool failed = false;

  SB() {
    start = static_cast<char*>(malloc(16 + 1));
    if (!start) {
      failed = true;
      return;
    }
    cur = start;
    end = start + 16;
  }
  ~SB() { free(start); }
  SB(const SB&) = delete;
  SB& operator=(const SB&) = delete;

  // Room for need more bytes.
  bool need(size_t need) {
    if (failed) return false;
    size_t used = static_cast<size_t>(cur - start);
    size_t capacity = static_cast<size_t>(end - start);
    if (capacity - used >= need) return true;
    while (capacity - used < need) {
      if (capacity > (SIZE_MAX - 1) / 2) {
        failed = true;
        return false;
      }
      capacity *= 2;
    }
    char* grown = static_cast<char*>(realloc(start, capacity + 1));
    if (!grown) {
      failed = true;
      return false;
    }
    start = grown;
    cur = grown + used;
    end = grown + capacity;
    return true;
  }
  void put(const char* bytes, size_t length) {
    if (!need(length)) return;
    memcpy(cur, bytes, length);
    cur += length;
  }
  void put(const char* text) { put(text, strlen(text)); }
  void put(char c) {
    if (!need(1)) return;
    *cur++ = c;
  }
  // The text, handed to the caller; null after a failure.
  char* finish() {
    if (failed) return nullptr;
    *cur = '\0';
    char* text = start;
    start = cur = end = nullptr;
    return text;
  }
};

// The escaped text, without quotes; length bytes at most (0: up to the NUL).
void _emit_string_body(SB* out, const char* text, unsigned long length) {
  if (!text) return;
  size_t left = length == 0 ? strlen(text) : length;
  const char* s = text;
  static const char kHex[] = "0123456789ABCDEF";
  while (left > 0) {
    if (!out->need(14)) return;
    unsigned char c = static_cast<unsigned char>(*s);
    char escape = 0;
    switch (c) {
      case '\b': escape = 'b'; break;
      case '\t': escape = 't'; break;
      case '\n': escape = 'n'; break;
      case '\f': escape = 'f'; break;
      case '\r': escape = 'r'; break;
      case '"': escape = '"'; break;
      case '\\': escape = '\\'; break;
      case '\0': return;  // a NUL ends the text
      default: break;
    }
    if (escape) {
      *out->cur++ = '\\';
      *out->cur++ = escape;
      ++s;
      --left;
      continue;
    }
    int sequence = utf8_validate_cz(s, left);
    if (sequence == 0) {
      memcpy(out->cur, "\xEF\xBF\xBD", 3);
      out->cur += 3;
      ++s;
      --left;
      continue;
    }
    if (c < 0x20) {
      memcpy(out->cur, "\\u00", 4);
      out->cur[4] = kHex[c >> 4];
      out->cur[5] = kHex[c & 0xF];
      out->cur += 6;
      ++s;
      --left;
      continue;
    }
    memcpy(out->cur, s, static_cast<size_t>(sequence));
    out->cur += sequence;
    s += sequence;
    left -= static_cast<size_t>(sequence);
  }
}

void emit_string(SB* out, const char* text) {
  out->put('"');
  _emit_string_body(out, text, 0);
  out->put('"');
}

void emit_number(SB* out, double number) {
  char text[64];
  snprintf(text, sizeof text, "%.16g", number);
  const char* end = _scan_number(text);
  if (end && *end == '\0') out->put(text);
  else out->put("null");  // infinities and NaN have no JSON form
}

void emit_value(SB* out, const JsonNode* node) {
  switch (node->tag) {
    case JSON_NULL: out->put("null", 4); break;
    case JSON_BOOL: node->bool_ ? out->put("true", 4) : out->put("false", 5); break;
    case JSON_STRING: emit_string(out, node->string_); break;
    case JSON_NUMBER: emit_number(out, node->number_); break;
    case JSON_ARRAY:
    case JSON_OBJECT: {
      bool object = node->tag == JSON_OBJECT;
      out->put(object ? '{' : '[');
      for (const JsonNode* child = node->head; child; child = child->next) {
        if (object) {
          emit_string(out, child->key);
          out->put(':');
        }
        emit_value(out, child);
        if (child->next) out->put(',');
      }
      out->put(object ? '}' : ']');
      break;
    }
    default: break;  // an invalid tag writes nothing
  }
}

void _emit_indent(SB* out, const char* space, size_t space_length, int depth) {
  for (int i = 0; i < depth; ++i) out->put(space, space_length);
}

void emit_value_indented(SB* out, const JsonNode* node, const char* space, size_t space_length,
                         int depth) {
  if (node->tag != JSON_ARRAY && node->tag != JSON_OBJECT) {
    emit_value(out, node);
    return;
  }
  bool object = node->tag == JSON_OBJECT;
  if (!node->head) {
    out->put(object ? "{}" : "[]", 2);
    return;
  }
  out->put(object ? "{\n" : "[\n", 2);
  for (const JsonNode* child = node->head; child; child = child->next) {
    _emit_indent(out, space, space_length, depth + 1);
    if (object) {
      emit_string(out, child->key);
      out->put(": ", 2);
    }
    emit_value_indented(out, child, space, space_length, depth + 1);
    out->put(child->next ? ",\n" : "\n");
  }
  _emit_indent(out, space, space_length, depth);
  out->put(object ? '}' : ']');
}

// ---- Check -------------------------------------------------------------------

bool _problem(char* errmsg, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool _problem(char* errmsg, const char* format, ...) {
  if (errmsg) {
    va_list args;
    va_start(args, format);
    vsnprintf(errmsg, 256, format, args);
    va_end(args);
  }
  return false;
}

}  // namespace

// ---- Parsing and reading -------------------------------------------------------

JsonNode* zv_json_decode(const char* text) {
  if (!text) return nullptr;
  const char* s = text;
  JsonNode* root = nullptr;
  _skip_space(&s);
  if (!parse_value<true>(&s, &root, 0)) return nullptr;
  _skip_space(&s);
  if (*s != '\0') {
    zv_json_delete(root);
    return nullptr;
  }
  return root;
}

int zv_json_validate(const char* text) {
  if (!text) return 0;
  const char* s = text;
  _skip_space(&s);
  if (!parse_value<false>(&s, nullptr, 0)) return 0;
  _skip_space(&s);
  return *s == '\0' ? 1 : 0;
}

JsonNode* zv_json_first_child(const JsonNode* node) {
  if (node && (node->tag == JSON_ARRAY || node->tag == JSON_OBJECT)) return node->head;
  return nullptr;
}

JsonNode* zv_json_find_element(JsonNode* array, int index) {
  if (!array || array->tag != JSON_ARRAY || index < 0) return nullptr;
  JsonNode* element = array->head;
  for (int i = 0; element && i < index; ++i) element = element->next;
  return element;
}

JsonNode* zv_json_find_member(JsonNode* object, const char* key) {
  if (!object || object->tag != JSON_OBJECT || !key) return nullptr;
  for (JsonNode* member = object->head; member; member = member->next) {
    if (member->key && strcmp(member->key, key) == 0) return member;
  }
  return nullptr;
}

int zv_json_decode_string(JsonNode* node, char** out) {
  if (!out || !json_is_valid(node)) return 0;
  *out = strdup(node->string_);
  return *out ? 1 : 0;
}

bool json_is_valid(JsonNode* node) {
  return node && node->tag == JSON_STRING && node->string_ && node->string_[0] != '\0';
}

// ---- Building ------------------------------------------------------------------

JsonNode* zv_json_mknull() { return _mknode(JSON_NULL); }

JsonNode* zv_json_mkbool(unsigned value) {
  JsonNode* node = _mknode(JSON_BOOL);
  if (node) node->bool_ = value ? 1 : 0;
  return node;
}

JsonNode* zv_json_mkstring(const char* text) {
  char* copy = strdup(text ? text : "");
  if (!copy) return nullptr;
  JsonNode* node = _mknode(JSON_STRING);
  if (!node) {
    free(copy);
    return nullptr;
  }
  node->string_ = copy;
  return node;
}

JsonNode* zv_json_mknumber(double value) {
  JsonNode* node = _mknode(JSON_NUMBER);
  if (node) node->number_ = value;
  return node;
}

JsonNode* zv_json_mkarray() { return _mknode(JSON_ARRAY); }

JsonNode* zv_json_mkobject() { return _mknode(JSON_OBJECT); }

namespace {

// Shared part of the four linking operations; key null for array elements.
void _attach(JsonNode* container, uint32_t tag, const char* key, JsonNode* node, bool last) {
  if (!container || !node || container->tag != tag || _encloses(node, container)) return;
  char* copy = nullptr;
  if (tag == JSON_OBJECT) {
    if (!key || !(copy = strdup(key))) return;
  }
  zv_json_remove_from_parent(node);
  free(node->key);
  node->key = copy;
  if (last) _link_last(container, node);
  else _link_first(container, node);
}

}  // namespace

void zv_json_append_element(JsonNode* array, JsonNode* node) {
  _attach(array, JSON_ARRAY, nullptr, node, true);
}

void zv_json_prepend_element(JsonNode* array, JsonNode* node) {
  _attach(array, JSON_ARRAY, nullptr, node, false);
}

void zv_json_append_member(JsonNode* object, const char* key, JsonNode* node) {
  _attach(object, JSON_OBJECT, key, node, true);
}

void zv_json_prepend_member(JsonNode* object, const char* key, JsonNode* node) {
  _attach(object, JSON_OBJECT, key, node, false);
}

void zv_json_remove_from_parent(JsonNode* node) {
  if (!node || !node->parent) return;
  JsonNode* parent = node->parent;
  if (node->prev) node->prev->next = node->next;
  else parent->head = node->next;
  if (node->next) node->next->prev = node->prev;
  else parent->tail = node->prev;
  free(node->key);
  node->key = nullptr;
  node->parent = node->prev = node->next = nullptr;
}

void zv_json_delete(JsonNode* node) {
  if (!node) return;
  zv_json_remove_from_parent(node);
  // Depth-first without recursion: descend by unlinking the first child,
  // free a node once it has no children left, then go back up.
  JsonNode* current = node;
  while (current) {
    if ((current->tag == JSON_ARRAY || current->tag == JSON_OBJECT) && current->head) {
      JsonNode* child = current->head;
      current->head = child->next;
      if (!current->head) current->tail = nullptr;
      child->parent = current;
      current = child;
      continue;
    }
    JsonNode* up = current == node ? nullptr : current->parent;
    free(current->key);
    if (current->tag == JSON_STRING) free(current->string_);
    free(current);
    current = up;
  }
}

// ---- Encoding ------------------------------------------------------------------

char* zv_json_encode(const JsonNode* node) { return zv_json_stringify(node, nullptr); }

char* zv_json_stringify(const JsonNode* node, const char* space) {
  if (!node) return nullptr;
  SB out;
  if (space) emit_value_indented(&out, node, space, strlen(space), 0);
  else emit_value(&out, node);
  return out.finish();
}

char* zv_json_encode_string(const char* text, unsigned long length) {
  SB out;
  out.put('"');
  _emit_string_body(&out, text, length);
  out.put('"');
  return out.finish();
}

char* zv_json_encode_string_value(const char* text, unsigned long length) {
  SB out;
  _emit_string_body(&out, text, length);
  return out.finish();
}

int zv_json_check(const JsonNode* node, char* errmsg) {
  if (!node) return 1;
  if (node->key && !_utf8_valid(node->key)) return _problem(errmsg, "key contains invalid UTF-8");
  if (node->tag > JSON_OBJECT) return _problem(errmsg, "tag is invalid (%u)", node->tag);
  if (node->tag == JSON_BOOL && node->bool_ != 0 && node->bool_ != 1) {
    return _problem(errmsg, "bool_ is neither false (%d) nor true (%d)", 0, 1);
  }
  if (node->tag == JSON_STRING) {
    if (!node->string_) return _problem(errmsg, "string_ is NULL");
    if (!_utf8_valid(node->string_)) return _problem(errmsg, "string_ contains invalid UTF-8");
  }
  if (node->tag != JSON_ARRAY && node->tag != JSON_OBJECT) return 1;

  const JsonNode* head = node->head;
  const JsonNode* tail = node->tail;
  if (!head && tail) return _problem(errmsg, "head is NULL, but tail is not");
  if (head && !tail) return _problem(errmsg, "tail is NULL, but head is not");
  if (!head) return 1;
  if (head->prev) return _problem(errmsg, "First child's prev pointer is not NULL");
  const JsonNode* last = nullptr;
  for (const JsonNode* child = head; child; last = child, child = child->next) {
    if (child == node) return _problem(errmsg, "node is its own child");
    if (child->next == child) return _problem(errmsg, "child->next == child (cycle)");
    if (child->next == head) return _problem(errmsg, "child->next == head (cycle)");
    if (child->parent != node) return _problem(errmsg, "child does not point back to parent");
    if (child->next && child->next->prev != child) {
      return _problem(errmsg, "child->next does not point back to child");
    }
    if (node->tag == JSON_ARRAY && child->key) {
      return _problem(errmsg, "Array element's key is not NULL");
    }
    if (node->tag == JSON_OBJECT && !child->key) {
      return _problem(errmsg, "Object member's key is NULL");
    }
    if (!zv_json_check(child, errmsg)) return 0;
  }
  if (last != tail) {
    return _problem(errmsg,
                    "tail does not match pointer found by starting at head and following next links");
  }
  return 1;
}
