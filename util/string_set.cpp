#include "util/string_set.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace {
constexpr int32_t kInitialCapacity = 16;
}  // namespace

StringSetType* createStringSet() {
  auto* set = static_cast<StringSetType*>(calloc(1, sizeof(StringSetType)));
  char** items = static_cast<char**>(calloc(kInitialCapacity, sizeof(char*)));
  if (!set || !items) {
    free(set);
    free(items);
    zv_log(ZV_LOG_ERR, 0, "Out of memory");
    return nullptr;
  }
  set->capacity = kInitialCapacity;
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

int stringSetContains(const StringSetType* set, const char* text) {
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
    auto* items = static_cast<char**>(realloc(set->items, sizeof(char*) * static_cast<size_t>(capacity)));
    if (!items) {
      zv_log(ZV_LOG_ERR, 0, "Out of memory");
      return 0;
    }
    memset(items + set->capacity, 0, sizeof(char*) * static_cast<size_t>(capacity - set->capacity));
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

StringSetType* stringSetUnion(const StringSetType* a, const StringSetType* b) {
  StringSetType* u = createStringSet();
  if (!u) return nullptr;
  for (const StringSetType* s : {a, b}) {
    for (int32_t i = 0; s && i < s->count; ++i) {
      if (!addStringToSet(u, s->items[i])) {
        destroyStringSet(&u);
        return nullptr;
      }
    }
  }
  return u;
}
