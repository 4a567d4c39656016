// The JSON document model: a strict parser into a tree of JsonNode, tree
// builders, and a compact and an indented encoder. Plain functions over plain
// structures; no global state, so any number of threads may parse and encode
// at once (one tree is used by one thread at a time).
//
//   JsonTree root(zv_json_decode(text));            // null: not one JSON value
//   JsonNode* list = zv_json_find_member(root.get(), "items");
//   for (JsonNode* item = zv_json_first_child(list); item; item = item->next) {
//     char* name = nullptr;
//     if (zv_json_decode_string(zv_json_find_member(item, "name"), &name)) { ...; free(name); }
//   }
//
//   JsonTree doc(zv_json_mkobject());
//   zv_json_append_member(doc.get(), "id", zv_json_mkstring("42"));
//   JsonText out(zv_json_stringify(doc.get(), "  "));
//
// Memory: nodes, keys and strings come from malloc/calloc and are released
// with free by zv_json_delete; every text returned by an encoder or by
// zv_json_decode_string belongs to the caller, who frees it with free.
//
// Input safety: the parser accepts exactly one JSON value (RFC 8259 grammar,
// strings of valid UTF-8, no "\u0000") surrounded by optional blanks (space,
// tab, line feed, carriage return). Arrays and objects may nest at most
// ZV_JSON_MAX_DEPTH levels; a deeper text is refused like any other fault, so
// parsing never exhausts the stack. Memory use is proportional to the text.
#ifndef BRIVEX_UTIL_JSON_H
#define BRIVEX_UTIL_JSON_H

#include <cstdint>
#include <cstdlib>
#include <memory>

// Kinds of value, the values of JsonNode::tag.
enum JsonTag : uint32_t {
  JSON_NULL = 0,
  JSON_BOOL = 1,
  JSON_STRING = 2,
  JSON_NUMBER = 3,
  JSON_ARRAY = 4,
  JSON_OBJECT = 5,
};

// Deepest nesting of arrays and objects that zv_json_decode and
// zv_json_validate accept: the top-level container is level 1.
constexpr int ZV_JSON_MAX_DEPTH = 512;

// One JSON value. A node owns its key, its string and all its children.
struct JsonNode {
  JsonNode* parent;  // the array or object holding this node; null for a root
  JsonNode* prev;    // previous sibling; null for the first child
  JsonNode* next;    // next sibling; null for the last child
  char* key;         // member name (UTF-8) for members of an object, else null
  uint32_t tag;      // a JsonTag
  union {
    uint32_t bool_;   // JSON_BOOL: 0 or 1
    char* string_;    // JSON_STRING: NUL-terminated UTF-8, never null
    double number_;   // JSON_NUMBER
    struct {          // JSON_ARRAY, JSON_OBJECT: both null when empty
      JsonNode* head;
      JsonNode* tail;
    };
  };
};

// ---- Parsing and reading -------------------------------------------------

// The root of the tree parsed from text, or null when the text is not exactly
// one JSON value with optional blanks around it (or is null, or nests deeper
// than ZV_JSON_MAX_DEPTH, or memory runs out). The caller owns the tree.
JsonNode* zv_json_decode(const char* text);

// 1 when zv_json_decode would succeed on text, else 0; builds nothing. A null
// text gives 0.
int zv_json_validate(const char* text);

// The first child of an array or object; null for any other node and for null.
JsonNode* zv_json_first_child(const JsonNode* node);

// The element at the zero-based index of an array; null when the node is not
// an array or the index is out of range (negative indexes find nothing).
JsonNode* zv_json_find_element(JsonNode* array, int index);

// The first member whose key equals key (byte comparison); null when the node
// is not an object, key is null or nothing matches.
JsonNode* zv_json_find_member(JsonNode* object, const char* key);

// For a string node with a non-empty value and a non-null out: 1, and *out
// receives a malloc'd copy of the value. Otherwise 0 and *out is untouched;
// when the copy cannot be allocated, 0 and *out is set to null.
int zv_json_decode_string(JsonNode* node, char** out);

// True when node is a string node with a non-empty value.
bool json_is_valid(JsonNode* node);

// ---- Building --------------------------------------------------------------

// New detached nodes; null when memory runs out. zv_json_mkstring copies the
// text (a null text gives an empty string); zv_json_mkbool stores 1 for any
// non-zero value.
JsonNode* zv_json_mknull();
JsonNode* zv_json_mkbool(unsigned value);
JsonNode* zv_json_mkstring(const char* text);
JsonNode* zv_json_mknumber(double value);
JsonNode* zv_json_mkarray();
JsonNode* zv_json_mkobject();

// Link node as the last (append) or first (prepend) element of an array. A
// node that still sits in a container is taken out of it first; any key it
// had is dropped. Nothing happens when either pointer is null or array is not
// an array (the caller then still owns node).
void zv_json_append_element(JsonNode* array, JsonNode* node);
void zv_json_prepend_element(JsonNode* array, JsonNode* node);

// Copy key into node->key and link node as the last (append) or first
// (prepend) member of an object. When the key cannot be copied the node stays
// unlinked (and owned by the caller); likewise when a pointer is null or
// object is not an object. A node that still sits in a container is taken out
// of it first. Duplicate keys are kept in order.
void zv_json_append_member(JsonNode* object, const char* key, JsonNode* node);
void zv_json_prepend_member(JsonNode* object, const char* key, JsonNode* node);

// Unlinks node from its container and frees its key; node becomes a root of
// its own that the caller must delete. A node without parent is left alone.
void zv_json_remove_from_parent(JsonNode* node);

// Removes node from its parent and frees it with its whole subtree. Null-safe.
void zv_json_delete(JsonNode* node);

// ---- Encoding ----------------------------------------------------------------
// Every text returned is malloc'd and NUL-terminated; the caller frees it.
// The tree encoders answer null for a null node or when memory runs out in
// the middle of encoding; a node with an invalid tag contributes nothing.

// The compact form: zv_json_stringify(node, nullptr).
char* zv_json_encode(const JsonNode* node);

// The compact form when space is null, else the indented form with space as
// one level of indentation (empty containers stay "[]" and "{}").
char* zv_json_stringify(const JsonNode* node, const char* space);

// text as a JSON string literal with its quotes (encode_string) or without
// them (encode_string_value). length 0 means up to the terminating NUL; a NUL
// inside the length ends the text. Bytes that are not valid UTF-8 become
// U+FFFD, control characters are escaped, everything else is copied
// unchanged. A null text counts as empty. Null when memory runs out.
char* zv_json_encode_string(const char* text, unsigned long length);
char* zv_json_encode_string_value(const char* text, unsigned long length);

// 1 when the subtree keeps every structural invariant (valid UTF-8 keys and
// strings, known tags, bool_ 0 or 1, consistent head/tail/prev/next/parent
// links, keys on object members only, no cycles); else 0 and, when errmsg is
// not null, the first fault found (at most 255 characters; errmsg must hold
// 256 bytes). A null node passes.
int zv_json_check(const JsonNode* node, char* errmsg);

// ---- Owners ----------------------------------------------------------------------

struct JsonNodeDeleter {
  void operator()(JsonNode* node) const { zv_json_delete(node); }
};
// Owns a tree (the root of a decoded document or a detached node).
using JsonTree = std::unique_ptr<JsonNode, JsonNodeDeleter>;

struct JsonFreeDeleter {
  void operator()(char* text) const { free(text); }
};
// Owns a text returned by an encoder or zv_json_decode_string.
using JsonText = std::unique_ptr<char, JsonFreeDeleter>;

#endif  // BRIVEX_UTIL_JSON_H
