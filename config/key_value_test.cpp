#include "config/key_value.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/test_support.h"

using config_test::LogCapture;
using config_test::TempDir;

namespace {

std::vector<std::pair<std::string, std::string>> _entries(const _zv_key_value_t* list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (; list; list = list->next) out.emplace_back(list->key, list->value ? list->value : "<none>");
  return out;
}

TEST(KeyValueFile, LinesBecomeEntries) {
  const struct {
    const char* text;
    char separator;
    bool comments;
    const char* key;
    const char* want;  // nullptr: no value
  } cases[] = {
      {"A 1\nA 2\n", ' ', true, "a", "2"},               // keys without case, last line wins
      {"B   # note\n", ' ', true, "B", ""},              // comment cut, empty value present
      {"B   # note\n", ' ', false, "B", "# note"},       // without comments "#" is text
      {"C\n", ' ', true, "C", nullptr},                  // no separator: no value
      {"D\tx\n", ' ', true, "D\tx", nullptr},            // a tab is no blank separator
      {"  \tE   v  w \t \r\n", ' ', true, "E", "v  w"},  // blanks around, CR LF
      {"DiskTypes ufs zfs nfs\n", ' ', true, "disktypes", "ufs zfs nfs"},
      {"F=1\n", '=', true, "F", "1"},
      {"G = two words \n", '=', true, "G", "two words"},
      {"H 1\rI 2\n", ' ', true, "H", "1"},  // a lone CR ends the line
      {"J x#y\n", ' ', true, "J", "x"},
      {"K 5", ' ', true, "K", "5"},  // last line without line feed
      {"Proxy-Password a#b c \n", ' ', false, "proxy-password", "a#b c"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyValueList list(zv_cfg_prep(dir.write("kv.conf", c.text).c_str(), c.separator, c.comments));
    ASSERT_NE(list, nullptr);
    const char* got = zv_cfg_get(list.get(), c.key);
    if (c.want) {
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(KeyValueFile, EntriesStandInReverseLineOrder) {
  TempDir dir;
  KeyValueList list(
      zv_cfg_prep(dir.write("kv.conf", "one 1\n\n# c\ntwo\nthree 3\n").c_str(), ' ', true));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"three", "3"}, {"two", "<none>"}, {"one", "1"}};
  EXPECT_EQ(_entries(list.get()), want);
}

TEST(KeyValueFile, EntriesKnowTheirLineAndWhetherTheFileWasRead) {
  TempDir dir;
  const std::string path = dir.write("kv.conf", "one 1\n\n# c\ntwo\r\n  three 3 # x\n");
  bool opened = false;
  KeyValueList list(zv_cfg_prep(path.c_str(), ' ', true, &opened));
  EXPECT_TRUE(opened);
  std::vector<std::pair<std::string, int>> lines;
  for (const _zv_key_value_t* n = list.get(); n; n = n->next) lines.emplace_back(n->key, n->line);
  const std::vector<std::pair<std::string, int>> want = {{"three", 5}, {"two", 4}, {"one", 1}};
  EXPECT_EQ(lines, want);

  // A file of comments is read, yet gives no list; a missing one is not read.
  opened = false;
  EXPECT_EQ(zv_cfg_prep(dir.write("c.conf", "# only\n\n").c_str(), ' ', true, &opened), nullptr);
  EXPECT_TRUE(opened);
  LogCapture log;
  EXPECT_EQ(zv_cfg_prep(dir.file("none.conf").c_str(), ' ', true, &opened), nullptr);
  EXPECT_FALSE(opened);

  // The pieces of a line longer than 4095 characters keep its number.
  KeyValueList pieces(zv_cfg_prep(
      dir.write("long.conf", "a 1\n" + std::string(5000, 'k') + "\nb 2\n").c_str(), ' ', true));
  lines.clear();
  for (const _zv_key_value_t* n = pieces.get(); n; n = n->next) {
    lines.emplace_back(std::string(n->key).substr(0, 1), n->line);
  }
  const std::vector<std::pair<std::string, int>> want_pieces = {
      {"b", 3}, {"k", 2}, {"k", 2}, {"a", 1}};
  EXPECT_EQ(lines, want_pieces);
}

TEST(KeyValueFile, NoEntriesGivesNoListAndDefaults) {
  TempDir dir;
  for (const char* text : {"", "# only a comment\n\n   \n\t\n", " value-without-key\n"}) {
    SCOPED_TRACE(text);
    _zv_key_value_t* list = zv_cfg_prep(dir.write("kv.conf", text).c_str(), ' ', true);
    if (std::string(text) == " value-without-key\n") {
      // The key is the first word after the blanks.
      ASSERT_NE(list, nullptr);
      EXPECT_STREQ(list->key, "value-without-key");
      zv_cfg_cleanup(list);
      continue;
    }
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(zv_read_config_bool(list, "x", true));
    EXPECT_EQ(zv_read_config_int(list, "x", 7), 7);
    char buffer[8];
    zv_read_config_str(list, "x", buffer, sizeof buffer, "def");
    EXPECT_STREQ(buffer, "def");
  }
  KeyValueList separator_first(zv_cfg_prep(dir.write("kv.conf", "=x\n").c_str(), '=', true));
  EXPECT_EQ(separator_first, nullptr);
}

TEST(KeyValueFile, MissingFileIsLoggedExceptTheProxyFile) {
  TempDir dir;
  LogCapture log;
  const std::string missing = dir.file("nothing.conf");
  EXPECT_EQ(zv_cfg_prep(missing.c_str(), ' ', true), nullptr);
  EXPECT_TRUE(log.has("zv_cfg_prep open (" + missing + ") error")) << log.all();
  LogCapture::lines().clear();
  EXPECT_EQ(zv_cfg_prep(dir.file("brivex_proxy.conf").c_str(), ' ', false), nullptr);
  EXPECT_TRUE(LogCapture::lines().empty()) << log.all();
  EXPECT_EQ(zv_cfg_prep(nullptr, ' ', true), nullptr);
  zv_cfg_cleanup(nullptr);
}

TEST(KeyValueFile, LongLineIsReadInPiecesOf4095) {
  TempDir dir;
  const std::string line = "K" + std::string(4094, 'a') + std::string(905, 'b');  // 5000
  KeyValueList list(zv_cfg_prep(dir.write("kv.conf", line + "\n").c_str(), ' ', true));
  const auto entries = _entries(list.get());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first.size(), 4095u);
  EXPECT_EQ(entries[0].first, std::string(905, 'b'));
}

TEST(KeyValueFile, BinaryAndHugeFilesAreReadSafely) {
  TempDir dir;
  LogCapture log;
  std::string noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(seed >> 16));
  }
  KeyValueList binary(zv_cfg_prep(dir.write("noise.conf", noise).c_str(), ' ', true));
  for (const _zv_key_value_t* n = binary.get(); n; n = n->next) {
    EXPECT_GT(strlen(n->key), 0u);
    EXPECT_EQ(strchr(n->key, '\n'), nullptr);
  }

  // 100 MB of short lines: only the first kZvCfgMaxBytes are taken.
  const std::string huge = dir.file("huge.conf");
  {
    std::string block;
    for (int i = 0; i < 65536; ++i) block += "k v\n";
    FILE* f = fopen(huge.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100 * 1024 * 1024 / static_cast<int>(block.size()); ++i) {
      fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
  }
  KeyValueList list(zv_cfg_prep(huge.c_str(), ' ', true));
  size_t count = 0;
  for (const _zv_key_value_t* n = list.get(); n; n = n->next) ++count;
  EXPECT_LE(count, static_cast<size_t>(kZvCfgMaxBytes / 4 + 1024));
  EXPECT_TRUE(log.any_contains("only the first")) << log.all();
}

TEST(KeyValueReaders, Booleans) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {{"yes", true}, {"YES", true}, {"Yesterday", true}, {"true", true},
               {"1", true},   {"10", true},  {"no", false},       {"on", false},
               {"0", false},  {"2", false},  {"", false},         {"tru", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zv_strtobool(c.value), c.want);
  }
  EXPECT_FALSE(zv_strtobool(nullptr));
}

TEST(KeyValueReaders, NumbersAndTheirQuirks) {
  TempDir dir;
  KeyValueList list(zv_cfg_prep(
      dir.write("kv.conf",
                "neg -12abc\nword abc\nplus +7\nbig 99999999999\nu1 4294967396\nu2 2147483648\n"
                "u3 5\nempty\nblank \n")
          .c_str(),
      ' ', true));
  EXPECT_EQ(zv_read_config_int(list.get(), "neg", 1), -12);
  EXPECT_EQ(zv_read_config_int(list.get(), "word", 1), 0);
  EXPECT_EQ(zv_read_config_int(list.get(), "plus", 1), 7);
  EXPECT_EQ(zv_read_config_int(list.get(), "big", 1), INT32_MAX);
  EXPECT_EQ(zv_read_config_int(list.get(), "empty", 9), 9);     // no value
  EXPECT_EQ(zv_read_config_int(list.get(), "blank", 9), 0);     // empty value
  EXPECT_EQ(zv_read_config_uint64(list.get(), "u1", 0), 100u);  // 2^32 + 100
  EXPECT_EQ(zv_read_config_uint64(list.get(), "u2", 0),
            static_cast<uint64_t>(INT64_C(-2147483648)));
  EXPECT_EQ(zv_read_config_uint64(list.get(), "u3", 0), 5u);
  EXPECT_EQ(zv_read_config_uint64(list.get(), "none", -1), UINT64_MAX);
}

TEST(KeyValueReaders, StringCopiesStayInsideTheBuffer) {
  TempDir dir;
  KeyValueList list(
      zv_cfg_prep(dir.write("kv.conf", "seven 1234567\neight 12345678\n").c_str(), ' ', true));
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  zv_read_config_str(list.get(), "seven", buffer, sizeof buffer, "d");
  EXPECT_STREQ(buffer, "1234567");
  zv_read_config_str(list.get(), "eight", buffer, sizeof buffer, "d");
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(buffer[7], '\0');

  char padded[8];
  memset(padded, 'x', sizeof padded);
  zv_read_config_str(list.get(), "none", padded, sizeof padded, "ab");
  EXPECT_EQ(std::string(padded, 8), std::string("ab\0\0\0\0\0\0", 8));
  zv_read_config_str(list.get(), "none", padded, sizeof padded, padded);  // default is the buffer
  EXPECT_STREQ(padded, "ab");
  zv_read_config_str(list.get(), "none", padded, sizeof padded, nullptr);
  EXPECT_STREQ(padded, "");
}

TEST(KeyValueReaders, OwnedStringKeepsItsTextWhenTheKeyIsGone) {
  TempDir dir;
  char* text = nullptr;
  KeyValueList first(zv_cfg_prep(dir.write("kv.conf", "Include java\n").c_str(), ' ', true));
  zv_read_config_alloc_str(first.get(), "include", &text);
  ASSERT_STREQ(text, "java");
  KeyValueList second(zv_cfg_prep(dir.write("kv.conf", "Other x\n").c_str(), ' ', true));
  zv_read_config_alloc_str(second.get(), "include", &text);
  EXPECT_STREQ(text, "java");
  KeyValueList third(zv_cfg_prep(dir.write("kv.conf", "Include\nInclude  \n").c_str(), ' ', true));
  zv_read_config_alloc_str(third.get(), "include", &text);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(KeyValueReaders, RemoveRightBlankAndIsNumeric) {
  const struct {
    const char* in;
    const char* want;
  } blanks[] = {{"ab \t ", "ab"}, {" ", " "}, {"   ", " "}, {"a", "a"}, {"", ""}, {"a\t", "a"}};
  for (const auto& c : blanks) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    zv_remove_right_blank(text.data());
    EXPECT_STREQ(text.c_str(), c.want);
  }
  zv_remove_right_blank(nullptr);

  const struct {
    const char* in;
    bool want;
  } numbers[] = {{"123", true}, {"", true}, {"-1", false}, {" 1", false}, {"1a", false}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zv_is_numeric(c.in), c.want);
  }
}

}  // namespace
