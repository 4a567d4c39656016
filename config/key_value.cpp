#include "config/key_value.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "util/fd.h"

namespace {

constexpr int kLineBuffer = 4096;  // one read takes at most 4095 characters

bool _is_blank(char c) { return c == ' ' || c == '\t'; }

// A node, its key and its value in one allocation, freed with the node.
_zv_key_value_t* _make_node(const char* key, const char* value, int line) {
  const size_t key_len = strlen(key);
  const size_t value_len = value ? strlen(value) : 0;
  const size_t size = sizeof(_zv_key_value_t) + key_len + 1 + (value ? value_len + 1 : 0);
  auto* node = static_cast<_zv_key_value_t*>(malloc(size));
  if (!node) return nullptr;
  char* text = reinterpret_cast<char*>(node + 1);
  node->next = nullptr;
  node->line = line;
  node->key = text;
  memcpy(text, key, key_len + 1);
  node->value = nullptr;
  if (value) {
    node->value = text + key_len + 1;
    memcpy(node->value, value, value_len + 1);
  }
  return node;
}

// Splits one line (modified in place) and puts its entry at the head.
void _parse_line(char* line, int number, char separator, bool comments, _zv_key_value_t** head) {
  if (comments) {
    if (char* hash = strchr(line, '#')) *hash = '\0';
  }
  if (char* lf = strchr(line, '\n')) *lf = '\0';
  if (char* cr = strchr(line, '\r')) *cr = '\0';
  char* key = line;
  while (_is_blank(*key)) ++key;
  char* value = nullptr;
  if (char* sep = strchr(key, separator); sep && separator != '\0') {
    *sep = '\0';
    value = sep + 1;
    while (_is_blank(*value)) ++value;
    zv_remove_right_blank(value);
  }
  zv_remove_right_blank(key);
  if (*key == '\0') return;
  _zv_key_value_t* node = _make_node(key, value, number);
  if (!node) return;  // out of memory: the line is skipped
  node->next = *head;
  *head = node;
}

}  // namespace

_zv_key_value_t* zv_cfg_prep(const char* path, char separator, bool comments) {
  return zv_cfg_prep(path, separator, comments, nullptr);
}

_zv_key_value_t* zv_cfg_prep(const char* path, char separator, bool comments, bool* opened) {
  if (opened) *opened = false;
  if (!path) return nullptr;
  UniqueFile file(fopen(path, "r"));
  if (opened) *opened = file != nullptr;
  if (!file) {
    if (!strstr(path, "brivex_proxy")) zv_log(ZV_LOG_ERR, 0, "zv_cfg_prep open (%s) error", path);
    return nullptr;
  }
  _zv_key_value_t* head = nullptr;
  char line[kLineBuffer];
  int number = 1;
  while (fgets(line, sizeof line, file.get())) {
    // A piece that ends the line moves the count on once it is parsed.
    const bool whole = strchr(line, '\n') != nullptr;
    _parse_line(line, number, separator, comments, &head);
    if (whole) ++number;
    if (ftell(file.get()) >= kZvCfgMaxBytes) {
      zv_log(ZV_LOG_WARN, 0, "zv_cfg_prep (%s): only the first %ld bytes are read", path,
             kZvCfgMaxBytes);
      break;
    }
  }
  return head;
}

const char* zv_cfg_get(const _zv_key_value_t* list, const char* key) {
  if (!key) return nullptr;
  for (const _zv_key_value_t* node = list; node; node = node->next) {
    if (strcasecmp(node->key, key) == 0) return node->value;
  }
  return nullptr;
}

void zv_cfg_cleanup(_zv_key_value_t* list) {
  while (list) {
    _zv_key_value_t* next = list->next;
    free(list);
    list = next;
  }
}

bool zv_read_config_bool(const _zv_key_value_t* list, const char* key, bool def) {
  const char* value = zv_cfg_get(list, key);
  return value ? zv_strtobool(value) : def;
}

int32_t zv_read_config_int(const _zv_key_value_t* list, const char* key, int32_t def) {
  const char* value = zv_cfg_get(list, key);
  if (!value) return def;
  long long number = strtoll(value, nullptr, 10);
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  return static_cast<int32_t>(number);
}

uint64_t zv_read_config_uint64(const _zv_key_value_t* list, const char* key, int32_t def) {
  const char* value = zv_cfg_get(list, key);
  if (!value) return static_cast<uint64_t>(static_cast<int64_t>(def));
  const unsigned long long number = strtoull(value, nullptr, 10);
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(number));
  return static_cast<uint64_t>(static_cast<int64_t>(low));
}

void zv_read_config_str(const _zv_key_value_t* list, const char* key, char* dest, size_t size,
                        const char* def) {
  if (!dest || size == 0) return;
  const char* value = zv_cfg_get(list, key);
  const char* source = value ? value : (def ? def : "");
  const size_t length = strnlen(source, size - 1);
  memmove(dest, source, length);
  memset(dest + length, 0, size - length);
}

void zv_read_config_alloc_str(const _zv_key_value_t* list, const char* key, char** target) {
  if (!target) return;
  const char* value = zv_cfg_get(list, key);
  if (!value) return;
  char* copy = strdup(value);
  if (!copy) return;  // out of memory: the old text stays
  free(*target);
  *target = copy;
}

bool zv_strtobool(const char* text) {
  if (!text) return false;
  return strncasecmp(text, "yes", 3) == 0 || strncasecmp(text, "true", 4) == 0 || text[0] == '1';
}

bool zv_is_numeric(const char* text) {
  if (!text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

void zv_remove_right_blank(char* text) {
  if (!text) return;
  size_t length = strlen(text);
  while (length > 1 && _is_blank(text[length - 1])) text[--length] = '\0';
}
