#include "util/string_set.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"

StringSetType* createStringSet() {
  auto* set = static_cast<StringSetType*>(calloc(1, sizeof(StringSetType)));
  char** items = set ? static_cast<char**>(calloc(16, sizeof(char*))) : nullptr;
  if (!items) {
    free(set);
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
    return nullptr;
  }
  set->capacity = 16;
  set->items = items;
  return set;
}

void destroyStringSet(StringSetType** set) {
  if (!set || !*set) return;
  for (int32_t i = 0; i < (*set)->count; ++i) free((*set)->items[i]);
  free((*set)->items);
  free(*set);
  *set = nullptr;
}

int stringSetContains(StringSetType* set, const char* text) {
  if (!set || !text) return 0;
  for (int32_t i = 0; i < set->count; ++i) {
    if (strcmp(set->items[i], text) == 0) return 1;
  }
  return 0;
}

int addStringToSet(StringSetType* set, const char* text) {
  if (!set || !text) return 0;
  if (stringSetContains(set, text)) return 1;
  if (set->count == set->capacity) {
    int32_t capacity = set->capacity * 2;
    auto* items = static_cast<char**>(realloc(set->items, sizeof(char*) * capacity));
    if (!items) {
      zv_log(ZV_LOG_ERR, 0, "Out of memory");
      return 0;
    }
    memset(items + set->capacity, 0, sizeof(char*) * (capacity - set->capacity));
    set->items = items;
    set->capacity = capacity;
  }
  char* copy = strdup(text);
  if (!copy) {
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
    return 0;
  }
  set->items[set->count++] = copy;
  return 1;
}

StringSetType* stringSetUnion(StringSetType* a, StringSetType* b) {
  StringSetType* out = createStringSet();
  if (!out) return nullptr;
  for (StringSetType* source : {a, b}) {
    for (int32_t i = 0; source && i < source->count; ++i) {
      if (!addStringToSet(out, source->items[i])) {
        destroyStringSet(&out);
        return nullptr;
      }
    }
  }
  return out;
}
