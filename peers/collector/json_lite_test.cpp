#include "peers/collector/json_lite.h"

#include <gtest/gtest.h>

namespace stand_in {
namespace {

TEST(StandInJson, ParsesAndWritesBackTheSameText) {
  const char* cases[] = {
      R"({"a":1,"b":[true,false,null],"c":"x"})",
      R"([{"status":503,"headers":{"Retry-After":"120"}},-2.5,1e+300])",
      R"({"dup":1,"dup":2})",  // repeated names stay, in order
      R"("\u00e9\ud83d\ude00")",
      R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::string error;
    auto v = json_parse(text, &error);
    ASSERT_TRUE(v) << error;
    auto again = json_parse(json_dump(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(json_dump(*again), json_dump(*v));
  }
  auto v = json_parse(R"( {"n": 42, "s": "a\"b\\c\n"} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("n")->num, 42);
  EXPECT_EQ(v->find("s")->str, "a\"b\\c\n");
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(json_parse(R"("\ud83d\ude00")")->str, "\xF0\x9F\x98\x80");
}

TEST(StandInJson, RejectsBrokenText) {
  const char* cases[] = {
      "",         "{",  "[1,]",           R"({"a" 1})", R"({"a":1,})", "tru",
      "01",       "1.", "\"unterminated", "\"\\x\"",    "\"\\ud800\"", "[1] x",
      "\"a\nb\"",  // raw control character in a string
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(json_parse(text, &error));
    EXPECT_FALSE(error.empty());
  }
  std::string deep(100, '[');
  EXPECT_FALSE(json_parse(deep + std::string(100, ']')));
  std::string fine(60, '[');
  EXPECT_TRUE(json_parse(fine + std::string(60, ']')));
}

TEST(StandInJson, QuotingKeepsUtf8AndEscapesEverythingElse) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},         // valid UTF-8 kept
      {"bad\xFF\xC3", R"("bad\u00ff\u00c3")"},    // stray bytes escaped
      {"over\xC0\xAF", R"("over\u00c0\u00af")"},  // overlong form escaped
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json_quote(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(json_parse(out));
  }
}

TEST(StandInJson, WholeNumbersHaveNoFraction) {
  EXPECT_EQ(json_dump(Json::number(67108864)), "67108864");
  EXPECT_EQ(json_dump(Json::number(-3)), "-3");
  EXPECT_EQ(json_dump(Json::number(0.5)), "0.5");
}

}  // namespace
}  // namespace stand_in
