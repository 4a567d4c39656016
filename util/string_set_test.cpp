#include "util/string_set.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringSet, KeepsOneCopyInOrderAndGrowsWhenFull) {
  StringSetType* s = createStringSet();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 16);
  EXPECT_EQ(addStringToSet(s, "app1"), 1);
  EXPECT_EQ(addStringToSet(s, "app1"), 1);  // already there: still 1, one copy
  EXPECT_EQ(s->count, 1);
  for (int i = 0; i < 16; ++i) addStringToSet(s, ("u" + std::to_string(i)).c_str());
  EXPECT_EQ(s->count, 17);  // the 17th distinct string doubled the slots
  EXPECT_EQ(s->capacity, 32);
  EXPECT_EQ(s->items[17], nullptr);
  EXPECT_STREQ(s->items[0], "app1");
  EXPECT_STREQ(s->items[16], "u15");
  EXPECT_EQ(stringSetContains(s, "u7"), 1);
  EXPECT_EQ(stringSetContains(s, "u77"), 0);
  EXPECT_EQ(stringSetContains(nullptr, "u7"), 0);
  EXPECT_EQ(addStringToSet(s, nullptr), 0);
  destroyStringSet(&s);
  EXPECT_EQ(s, nullptr);
  destroyStringSet(&s);  // null is ignored
}

TEST(StringSet, UnionKeepsTheOrderOfBothAndOfItself) {
  StringSetType* a = createStringSet();
  StringSetType* b = createStringSet();
  addStringToSet(a, "x");
  addStringToSet(a, "y");
  addStringToSet(b, "y");
  addStringToSet(b, "z");
  StringSetType* u = stringSetUnion(a, b);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->count, 3);
  EXPECT_STREQ(u->items[0], "x");
  EXPECT_STREQ(u->items[1], "y");
  EXPECT_STREQ(u->items[2], "z");
  StringSetType* self = stringSetUnion(a, a);
  ASSERT_EQ(self->count, 2);
  EXPECT_STREQ(self->items[1], "y");
  StringSetType* none = stringSetUnion(nullptr, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0);
  for (StringSetType** s : {&a, &b, &u, &self, &none}) destroyStringSet(s);
}
