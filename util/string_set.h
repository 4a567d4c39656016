// A small set of owned strings kept in insertion order (the user names and
// Java executables of the JMX collection). Membership is a linear search,
// which suits the handful of entries it holds.
//
//   StringSetType* users = createStringSet();
//   addStringToSet(users, name);                 // copied; 1 when held after
//   if (stringSetContains(users, name)) ...
//   destroyStringSet(&users);                    // users is null after
//
// One set is used by one thread at a time.
#ifndef BRIVEX_UTIL_STRING_SET_H
#define BRIVEX_UTIL_STRING_SET_H

#include <cstdint>

struct StringSetType {
  int32_t count;     // strings held
  int32_t capacity;  // slots allocated (16 at creation, doubled when full)
  char** items;      // owned copies in insertion order; slots beyond count are null
};

// An empty set with 16 zeroed slots; null after logging "Out of memory".
StringSetType* createStringSet();

// Frees every string, the slots and the set, and sets *set to null; null
// pointers are ignored.
void destroyStringSet(StringSetType** set);

// 1 when an equal string (byte comparison) is held, else 0 (also for a null
// set or text).
int stringSetContains(const StringSetType* set, const char* text);

// 1 when text is held afterwards (already present, or copied in); 0 for a
// null set or text or when memory runs out ("Out of memory").
int addStringToSet(StringSetType* set, const char* text);

// A new set: the strings of a in their order, then those of b not already
// there; either may be null. Null when the new set cannot be made.
StringSetType* stringSetUnion(const StringSetType* a, const StringSetType* b);

#endif  // BRIVEX_UTIL_STRING_SET_H
