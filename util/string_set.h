// StringSetType: a small set of owned strings kept in insertion order, for
// the handful of user names and Java executables of the JMX collection.
// Membership is a linear search.
//
//   StringSetType* users = createStringSet();
//   addStringToSet(users, name);                  // 1: held (copied once)
//   if (stringSetContains(users, other)) ...
//   destroyStringSet(&users);                     // users is null afterwards
//
// One set is used by one thread at a time.
#ifndef BRIVEX_UTIL_STRING_SET_H
#define BRIVEX_UTIL_STRING_SET_H

#include <cstdint>

struct StringSetType {
  int32_t count;     // strings held
  int32_t capacity;  // slots allocated (16 at creation)
  char** items;      // owned copies in insertion order; slots past count are null
};

// An empty set with 16 zeroed slots, or null after logging "Out of memory".
StringSetType* createStringSet();

// Frees every string, the slots and the set; *set becomes null. Null
// pointers are ignored.
void destroyStringSet(StringSetType** set);

// 1 when an equal string (byte comparison) is held, else 0 (also for a null
// set or text).
int stringSetContains(StringSetType* set, const char* text);

// 1 when text is held afterwards (already there, or copied in); 0 for a null
// set or text, or when memory runs out ("Out of memory"). A full set doubles
// its slots, the new ones zeroed.
int addStringToSet(StringSetType* set, const char* text);

// A new set: the strings of a in their order, then those of b not yet
// present; either may be null. Null when the new set cannot be made.
StringSetType* stringSetUnion(StringSetType* a, StringSetType* b);

#endif  // BRIVEX_UTIL_STRING_SET_H
