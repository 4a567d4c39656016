#include "util/string_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Items(const StringSetType* set) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < set->count; ++i) out.push_back(set->items[i]);
  return out;
}

TEST(StringSet, HoldsOneCopyOfEachTextInInsertionOrder) {
  StringSetType* set = createStringSet();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->capacity, 16);
  char text[] = "alice";
  EXPECT_EQ(addStringToSet(set, text), 1);
  text[0] = 'A';  // the set holds its own copy
  EXPECT_EQ(addStringToSet(set, "alice"), 1);
  EXPECT_EQ(addStringToSet(set, "bob"), 1);
  EXPECT_EQ(Items(set), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(stringSetContains(set, "alice"), 1);
  EXPECT_EQ(stringSetContains(set, "Alice"), 0);
  EXPECT_EQ(stringSetContains(set, nullptr), 0);
  EXPECT_EQ(stringSetContains(nullptr, "alice"), 0);
  EXPECT_EQ(addStringToSet(set, nullptr), 0);
  EXPECT_EQ(addStringToSet(nullptr, "x"), 0);
  destroyStringSet(&set);
  EXPECT_EQ(set, nullptr);
  destroyStringSet(&set);
  destroyStringSet(nullptr);
}

TEST(StringSet, SeventeenthTextDoublesTheSlotsAndZeroesTheNewOnes) {
  StringSetType* set = createStringSet();
  for (int i = 0; i < 17; ++i) ASSERT_EQ(addStringToSet(set, std::to_string(i).c_str()), 1);
  EXPECT_EQ(set->count, 17);
  EXPECT_EQ(set->capacity, 32);
  for (int i = 17; i < 32; ++i) EXPECT_EQ(set->items[i], nullptr) << i;
  EXPECT_EQ(std::string(set->items[16]), "16");
  destroyStringSet(&set);
}

TEST(StringSet, UnionKeepsTheOrderOfBothAndEachTextOnce) {
  StringSetType* a = createStringSet();
  StringSetType* b = createStringSet();
  for (const char* t : {"x", "y"}) addStringToSet(a, t);
  for (const char* t : {"y", "z", "x", "w"}) addStringToSet(b, t);
  const struct {
    StringSetType* left;
    StringSetType* right;
    std::vector<std::string> want;
  } cases[] = {
      {a, b, {"x", "y", "z", "w"}},
      {b, a, {"y", "z", "x", "w"}},
      {a, a, {"x", "y"}},
      {a, nullptr, {"x", "y"}},
      {nullptr, b, {"y", "z", "x", "w"}},
      {nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    StringSetType* u = stringSetUnion(c.left, c.right);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Items(u), c.want);
    destroyStringSet(&u);
  }
  destroyStringSet(&a);
  destroyStringSet(&b);
}

}  // namespace
