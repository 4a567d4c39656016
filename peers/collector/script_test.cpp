#include "peers/collector/script.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "peers/collector/store.h"

namespace stand_in {
namespace {

TEST(StandInScriptParse, ReadsEveryMember) {
  std::string error;
  auto rules = parse_script(R"([
    {"path": "//SaveData.py/save_data/", "method": "post", "status": 503,
     "headers": {"Retry-After": "120", "X-N": 7}, "body": "", "times": 2, "delay_ms": 10},
    {"body": {"send_system_file": 1}},
    {"body": 3}
  ])",
                            &error);
  ASSERT_TRUE(rules) << error;
  ASSERT_EQ(rules->size(), 3u);
  const ScriptRule& r = (*rules)[0];
  EXPECT_EQ(r.path, "/SaveData.py/save_data");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.status, 503);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("X-N", "7")));
  EXPECT_EQ(r.times, 2);
  EXPECT_EQ(r.delay_ms, 10);
  EXPECT_EQ((*rules)[1].status, 200);
  EXPECT_EQ((*rules)[1].times, -1);
  EXPECT_EQ((*rules)[1].body, R"({"send_system_file":1})");
  EXPECT_EQ((*rules)[2].body, "3");
}

TEST(StandInScriptParse, RefusesWhatItCannotAnswer) {
  const char* cases[] = {
      R"({"status": 200})",                    // not an array
      R"([1])",                                // rule not an object
      R"([{"status": 99}])",                   // status out of range
      R"([{"status": "200"}])",                // status not a number
      R"([{"times": -1}])",                    // negative count
      R"([{"headers": {"X": "a\r\nY: b"}}])",  // header injection
      R"([{"headers": {"X:Y": "a"}}])",
      R"([{"stauts": 500}])",  // misspelt member
      R"([{"path": 1}])",
      "[",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parse_script(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

class StandInScriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collector-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/script.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(path_, text)); }
  int status_of(Script& s, const char* method, const char* path) {
    auto r = s.take(method, path);
    return r ? r->status : 0;
  }
  std::string dir_, path_;
};

TEST_F(StandInScriptFile, FirstMatchWithTimesLeftAndRereadOnChange) {
  write(R"([{"path": "/a", "method": "GET", "status": 503, "times": 1},
            {"path": "/a", "status": 500},
            {"method": "POST", "status": 413, "times": 0}])");
  Script s(path_);
  EXPECT_EQ(status_of(s, "get", "/a"), 503);
  EXPECT_EQ(status_of(s, "GET", "/a"), 500);  // the first rule is used up
  EXPECT_EQ(status_of(s, "POST", "/a"), 500);
  EXPECT_EQ(status_of(s, "POST", "/b"), 0);  // times 0: never
  EXPECT_EQ(status_of(s, "GET", "/b"), 0);

  write(R"([{"status": 505}])");  // new content: new rules, fresh counts
  EXPECT_EQ(status_of(s, "GET", "/b"), 505);
  write(R"([{"status": 200, "times": 1}, {"status": 520}])");
  EXPECT_EQ(status_of(s, "GET", "/"), 200);
  EXPECT_EQ(status_of(s, "GET", "/"), 520);

  write("not json");  // a broken script answers nothing
  EXPECT_EQ(status_of(s, "GET", "/"), 0);
  std::filesystem::remove(path_);
  EXPECT_EQ(status_of(s, "GET", "/"), 0);
  write(R"([{"status": 409}])");
  EXPECT_EQ(status_of(s, "GET", "/"), 409);
}

TEST(StandInScript, NoFileNoRules) {
  Script s("");
  EXPECT_FALSE(s.take("GET", "/"));
}

}  // namespace
}  // namespace stand_in
