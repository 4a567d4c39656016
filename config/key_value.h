// Key-value configuration files: one key and one value on a line, separated
// by a character the caller chooses (brivex.conf, brivex_proxy.conf,
// log_archive.conf). The reader knows no key names; the typed readers take
// the caller's defaults.
//
//   KeyValueList list(zv_cfg_prep(path, ' ', true));     // null: no file or no entry
//   int period = zv_read_config_int(list.get(), "CollectPeriod", 20);
//   const char* dir = zv_cfg_get(list.get(), "datadir");  // keys without case
//
// Every reader accepts an absent list and answers its default. Nothing here
// keeps state; any thread may read its own list.
#ifndef BRIVEX_CONFIG_KEY_VALUE_H
#define BRIVEX_CONFIG_KEY_VALUE_H

#include <cstddef>
#include <cstdint>
#include <memory>

// One entry of a parsed file. The list stands in the reverse order of the
// lines (the last line is the head), so that the last line of a repeated key
// wins. key and value are NUL-terminated strings held in the node's own
// allocation (freed with the node); value is null when the line held no
// separator. line is the number (from 1) of the file's line the entry came
// from; the pieces of an over-long line share its number.
struct _zv_key_value_t {
  _zv_key_value_t* next;
  char* key;
  char* value;
  int line;
};

// The largest part of a file that is read; what follows is ignored with a
// warning, so that a huge file cannot exhaust memory.
inline constexpr long kZvCfgMaxBytes = 4L * 1024 * 1024;

// Parses the file into a new list that the caller owns (release it with
// zv_cfg_cleanup, or hold it in a KeyValueList). Lines are read in pieces of
// at most 4095 characters; with comments, a line is cut at its first "#";
// CR LF ends read like LF. Null when the file cannot be opened (logged as
// "zv_cfg_prep open (%s) error", except for a path containing "brivex_proxy",
// which is optional) or holds no entry.
_zv_key_value_t* zv_cfg_prep(const char* path, char separator, bool comments);
// The same; *opened (when given) tells whether the file could be opened, so
// that a caller can tell a file without any entry from one that is missing.
_zv_key_value_t* zv_cfg_prep(const char* path, char separator, bool comments, bool* opened);

// The value of the first entry whose key matches without regard to case; null
// when none matches or the matching entry has no value.
const char* zv_cfg_get(const _zv_key_value_t* list, const char* key);

// Frees every node, key and value. Null is accepted.
void zv_cfg_cleanup(_zv_key_value_t* list);

struct KeyValueListDeleter {
  void operator()(_zv_key_value_t* list) const { zv_cfg_cleanup(list); }
};
// Owns a list from zv_cfg_prep.
using KeyValueList = std::unique_ptr<_zv_key_value_t, KeyValueListDeleter>;

// zv_strtobool of the value, or the default when zv_cfg_get gives none (an
// empty value is present and reads false).
bool zv_read_config_bool(const _zv_key_value_t* list, const char* key, bool def);

// The value as a base-10 signed integer (leading blanks and a sign allowed,
// parsing stops at the first non-digit, no digits give 0; values beyond the
// 32-bit range are held at its ends), or the default.
int32_t zv_read_config_int(const _zv_key_value_t* list, const char* key, int32_t def);

// The value as a base-10 unsigned integer of which only the low 32 bits count,
// read as a signed 32-bit number and widened with its sign (2^32 + 100 gives
// 100, 2^31 gives -2^31 in 64 bits); or the default, widened with its sign.
uint64_t zv_read_config_uint64(const _zv_key_value_t* list, const char* key, int32_t def);

// Copies the value, or def (null counts as empty) when zv_cfg_get gives none,
// into dest: at most size - 1 characters, the rest of the buffer NUL-filled,
// dest[size - 1] always NUL. def may be dest itself. A size of 0 writes nothing.
void zv_read_config_str(const _zv_key_value_t* list, const char* key, char* dest, size_t size,
                        const char* def);

// When the key has a value: frees *target (malloc'd or null) and stores a
// malloc'd copy of the value. Otherwise *target is left untouched, so a key
// removed from a file keeps its earlier text on a reload.
void zv_read_config_alloc_str(const _zv_key_value_t* list, const char* key, char** target);

// True when text begins, without regard to case, with "yes", "true" or "1".
bool zv_strtobool(const char* text);

// True when every character is a decimal digit (the empty text counts).
bool zv_is_numeric(const char* text);

// Removes trailing blanks and tabs in place, but never below one character.
// Null is accepted.
void zv_remove_right_blank(char* text);

#endif  // BRIVEX_CONFIG_KEY_VALUE_H
