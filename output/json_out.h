// The streaming JSON writer of every JSON file the agent writes.
//
// A _jsonOutFile writes to a fully buffered stdio stream (4096 bytes) as the
// caller walks its data; it keeps a nesting stack and a staging buffer
// through which its text reaches the stream in chunks of up to 256 KiB (never
// more of the document than that), and never fails hard: every misuse or
// output error is logged (level 2, no repeat suppression) and writing goes on.
//
// The stream has received every byte of the document once its root value is
// complete (and at close): a caller that flushes or checks the stream itself
// does so then, not in the middle of the document. A write that the stream
// takes only in part is logged with the message of each kind of text that it
// did not take (a comma, a line break, a member name, a value, a bracket).
//
//   _jsonOutFile* w = zv_openJsonOutfile(path);      // null: logged
//   zv_jsonObjectOpen(w);
//   zv_jsonNamedStringValue(w, "name", "SYSTEM");
//   zv_jsonMemberName(w, "Processor");
//   zv_jsonArrayOpen(w);
//   zv_jsonU64Value(w, 42);                          // "42" (use_quotes on)
//   zv_jsonArrayClose(w);
//   zv_jsonObjectClose(w);
//   zv_closeJsonOutfile(w);                          // closes and frees
//
// With pretty printing (the default) every member and array element starts
// on its own line, indented two spaces per open level; an empty container
// stays "{}" or "[]"; the file ends with one newline. Decimal numbers are
// written as quoted strings while use_quotes is set (the default).
//
// Misuse never corrupts the document's structure: a value where a member
// name is due is logged and dropped (a container together with its content);
// closing a container that is not the innermost one, or an object right
// after a member name, is logged and writes nothing; the 64th nested open
// writes its bracket, is logged, and the container it opens stays empty (its
// content is dropped, its close writes the closing bracket). A second value
// at the root is logged and written.
//
// A writer has no lock: it belongs to the thread that created it.
#ifndef BRIVEX_OUTPUT_JSON_OUT_H
#define BRIVEX_OUTPUT_JSON_OUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct JsonNode;

// Kinds and states of a nesting stack entry.
enum : int32_t {
  ZV_JSON_KIND_NONE = 0,    // the root entry
  ZV_JSON_KIND_ARRAY = 4,
  ZV_JSON_KIND_OBJECT = 5,
};
enum : int32_t {
  ZV_JSON_STATE_EMPTY = 0,  // nothing written in this container yet
  ZV_JSON_STATE_NAME = 1,   // a member name was written, its value is due
  ZV_JSON_STATE_VALUE = 2,  // a value was written: the next one needs a comma
};

// Containers that can be open at once (stack indices 1..63).
constexpr int32_t ZV_JSON_MAX_NESTING = 63;

struct _jsonOutEntry {
  int32_t kind;
  int32_t state;
};

// One open output document. Create it with one of the zv_*JsonOutfile*
// functions; zv_closeJsonOutfile closes its stream and frees it.
struct _jsonOutFile {
  _jsonOutEntry stack[ZV_JSON_MAX_NESTING + 1];  // entry 0 is the root context
  int32_t depth;         // index of the innermost open container; 0 = root
  int32_t pretty_print;  // newlines and indentation (default 1)
  int32_t use_quotes;    // decimal numbers as quoted strings (default 1)
  FILE* file;            // owned; closed by zv_closeJsonOutfile
  // Containers being dropped after a misuse (nothing inside is written), and
  // the bracket their outermost close writes (0: none).
  int32_t skip;
  int32_t skip_close;
};

// ---- Creation and end ----------------------------------------------------------

// A writer on stream (owned from now on, switched to full buffering with a
// 4096-byte buffer). Null stream: logs "dup failed"; allocation failure:
// "calloc failed"; both answer null and leave the stream to the caller.
_jsonOutFile* zv_jsonOutfileFromFile(FILE* stream);

// A writer on a duplicate of fd (close-on-exec); the caller keeps and closes
// its own descriptor. Null when the writer cannot be built (logged).
_jsonOutFile* zv_jsonOutfileFromFileDesc(int fd);

// Creates or truncates path (mode 0664 under the process umask) and answers a
// writer on it. "open failed" logged and null when it cannot be opened; a
// file created stays (empty) when the writer cannot be built.
_jsonOutFile* zv_openJsonOutfile(const char* path);

// Creates path as a new file with exactly mode (whatever the umask) and
// answers a writer on it. The name must not exist yet: an entry already
// there, a symbolic link included, is never opened, followed or truncated
// (O_CREAT | O_EXCL | O_NOFOLLOW), so a name that others can plant in the
// directory cannot lead the writer elsewhere. "open failed" logged and null
// when it cannot be created; a file created stays (empty) when the writer
// cannot be built.
_jsonOutFile* zv_createJsonOutfile(const char* path, unsigned mode);

// Ends the document: logs "Uneven number of object/array open/close
// operations" when containers are still open, writes the final newline (and
// indentation) when pretty printing, closes the stream ("close failed") and
// frees the writer. Nothing for a null writer or stream.
void zv_closeJsonOutfile(_jsonOutFile* w);

// ---- Switches (a null writer is ignored) -----------------------------------------

void zv_jsonOutfilePrettyPrint(_jsonOutFile* w, int on);
void zv_jsonOutfileUseQuotes(_jsonOutFile* w, int on);

// ---- Structure -----------------------------------------------------------------------

void zv_jsonObjectOpen(_jsonOutFile* w);
void zv_jsonArrayOpen(_jsonOutFile* w);
void zv_jsonObjectClose(_jsonOutFile* w);
void zv_jsonArrayClose(_jsonOutFile* w);

// Starts a member of the innermost object: "\"name\" : " (the name is written
// as given, not escaped: names are the agent's own constants).
void zv_jsonMemberName(_jsonOutFile* w, const char* name);

// ---- Values ----------------------------------------------------------------------------

// The text as is, in double quotes; null writes "".
void zv_jsonStringValue(_jsonOutFile* w, const char* value);
// The text escaped as a JSON string (control characters, quotes, backslashes;
// invalid UTF-8 becomes U+FFFD), in double quotes; null writes "".
void zv_jsonEscapeStringValue(_jsonOutFile* w, const char* value);
// Decimal numbers, quoted per use_quotes.
void zv_jsonULValue(_jsonOutFile* w, unsigned long value);
void zv_jsonU64Value(_jsonOutFile* w, uint64_t value);
// The count values as consecutive values: exactly what count calls of
// zv_jsonU64Value write, in one go when they are elements of an array.
void zv_jsonU64Values(_jsonOutFile* w, const uint64_t* values, size_t count);
void zv_jsonSignedValue(_jsonOutFile* w, int value);
// "%f" (six decimals), quoted per use_quotes. Written bare, a value that is
// not a JSON number (NaN, an infinity, too long to format) becomes null.
void zv_jsonDoubleValue(_jsonOutFile* w, double value);
// "0x%02x" and "0x%02lX", always quoted.
void zv_jsonHexValue(_jsonOutFile* w, int value);
void zv_jsonHex64Value(_jsonOutFile* w, uint64_t value);
// The tree serialised by zv_json_stringify (indented by two spaces when
// pretty printing), raw. Nothing at all for a null writer or node, or when
// the tree cannot be serialised.
void zv_jsonJsonNode(_jsonOutFile* w, JsonNode* node);

// Named forms: zv_jsonMemberName followed by the value. zv_jsonNamedJsonNode
// serialises first and writes nothing at all (not even the name) when the
// tree writes nothing, so no member name is left waiting for a value.
void zv_jsonNamedStringValue(_jsonOutFile* w, const char* name, const char* value);
void zv_jsonNamedEscapeStringValue(_jsonOutFile* w, const char* name, const char* value);
void zv_jsonNamedU64Value(_jsonOutFile* w, const char* name, uint64_t value);
void zv_jsonNamedHexValue(_jsonOutFile* w, const char* name, int value);
void zv_jsonNamedHex64Value(_jsonOutFile* w, const char* name, uint64_t value);
void zv_jsonNamedJsonNode(_jsonOutFile* w, const char* name, JsonNode* node);
void zv_jsonNamedSignedValue(_jsonOutFile* w, const char* name, int value);

#endif  // BRIVEX_OUTPUT_JSON_OUT_H
