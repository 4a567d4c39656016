#include "os/procfs_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "os/os_test_util.h"

namespace {

TEST(ProcfsReader, NumbersAreWholeAndChecked) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // overflow
      {"", false, 0},
      {"12 ", false, 0},
      {"-1", false, 0},
      {"1x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 99;
    ASSERT_EQ(zv_os_parse_u64(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  int64_t s = 0;
  EXPECT_TRUE(zv_os_parse_i64("-9223372036854775808", &s));
  EXPECT_EQ(s, INT64_MIN);
  EXPECT_FALSE(zv_os_parse_i64("9223372036854775808", &s));
  EXPECT_FALSE(zv_os_parse_i64("-", &s));
}

TEST(ProcfsReader, KeyLinesAndWords) {
  const std::string text =
      "Name:\tbash\nVmStk:\t     132 kB\ncpu MHz\t\t: 2596.124\nbtime 17\nlast";
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"VmStk:", true, "132 kB"}, {"cpu MHz", true, "2596.124"},     {"btime ", true, "17"},
      {"last", true, ""},         {"Vm", true, "Stk:\t     132 kB"}, {"Missing:", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string_view value;
    ASSERT_EQ(zv_os_find_key(text, c.key, &value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
  FieldTokenizer words(" 7  -3\tx\n 9");
  uint64_t u = 0;
  int64_t i = 0;
  std::string_view w;
  EXPECT_TRUE(words.next_u64(&u));
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(words.next_i64(&i));
  EXPECT_EQ(i, -3);
  EXPECT_FALSE(words.next_u64(&u));  // "x" is consumed but not a number
  EXPECT_TRUE(words.next(&w));
  EXPECT_EQ(w, "9");
  EXPECT_FALSE(words.next(&w));
  EXPECT_FALSE(words.skip(1));
}

TEST(ProcfsReader, ReadsToTheEndAndCutsAtTheBuffer) {
  TempTree tree;
  tree.write("long", std::string(10000, 'a'));
  tree.write("empty", "");
  char small[16];
  EXPECT_EQ(zv_os_read_file((tree.path() + "/long").c_str(), small, sizeof small), 15);
  EXPECT_EQ(std::string(small), std::string(15, 'a'));
  EXPECT_EQ(zv_os_read_file((tree.path() + "/empty").c_str(), small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  errno = 0;
  EXPECT_EQ(zv_os_read_file((tree.path() + "/missing").c_str(), small, sizeof small), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string whole;
  ASSERT_TRUE(zv_os_read_whole_file((tree.path() + "/long").c_str(), &whole));
  EXPECT_EQ(whole.size(), 10000u);
  // A procfs file reports size 0 and is still read whole.
  ASSERT_TRUE(zv_os_read_whole_file("/proc/self/status", &whole));
  EXPECT_NE(whole.find("VmRSS:"), std::string::npos);
}

TEST(ProcfsReader, PathsTakeTheRootAndRefuseOverlongResults) {
  ScopedRoots roots("/x/proc/", "/y/sys");
  char path[32];
  ASSERT_TRUE(zv_os_proc_path(path, sizeof path, "/%d/stat", 42));
  EXPECT_STREQ(path, "/x/proc/42/stat");
  ASSERT_TRUE(zv_os_sys_path(path, sizeof path, "/block/%s", "vda"));
  EXPECT_STREQ(path, "/y/sys/block/vda");
  EXPECT_FALSE(zv_os_proc_path(path, 12, "/%d/stat", 42));
  zv_os_set_roots(std::string(300, 'r').c_str(), nullptr);  // refused: keeps the old root
  EXPECT_STREQ(zv_os_proc_root(), "/x/proc");
  EXPECT_STREQ(zv_os_sys_root(), "/sys");
}

}  // namespace
