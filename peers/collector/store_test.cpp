#include "peers/collector/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

namespace stand_in {
namespace {

namespace fs = std::filesystem;

TEST(StandInSafeName, NeverLeavesOnePathComponent) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"brivex-1766270000_sum.jvl", "brivex-1766270000_sum.jvl"},
      {"../../etc/passwd", "passwd"},
      {"..", "fb"},
      {"...hidden", "hidden"},
      {"C:\\temp\\x.bin", "x.bin"},
      {"a b;c|d$e", "a_b_c_d_e"},
      {"dir/", "fb"},
      {"", "fb"},
      {"caf\xC3\xA9", "caf__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_name(c.in, "fb"), c.want);
  }
  EXPECT_EQ(safe_name(std::string(300, 'x'), "fb").size(), 100u);
}

TEST(StandInNormalizePath, CollapsesSlashes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/collector/config/", "/api/collector/config"},
      {"//api/collector/config/", "/api/collector/config"},
      {"api/collector/init//", "/api/collector/init"},
      {"/SaveData.py/save_data", "/SaveData.py/save_data"},
      {"/", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in), c.want);
  }
}

TEST(StandInKeyDigest, FirstTwelveHexOfSha256) {
  EXPECT_EQ(key_digest("abc"), "ba7816bf8f01");
  EXPECT_EQ(sha256_hex("").size(), 64u);
}

class StandInStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collector-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::set<std::string> entries(const std::string& sub) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/" + sub)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  std::string dir_;
};

TEST_F(StandInStore, UploadsAreNumberedNamedSafelyAndContinueAfterRestart) {
  {
    Store store(dir_);
    std::string error;
    ASSERT_TRUE(store.open(&error)) << error;
    auto up = store.begin_upload();
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->begin_file("datafile"));
    ASSERT_TRUE(up->write("abc", 3));
    ASSERT_TRUE(up->begin_file("datafile"));     // a repeated part name
    ASSERT_TRUE(up->begin_file("fields.json"));  // may not replace the fields
    ASSERT_TRUE(up->begin_file("../escape"));
    up->add_field("filename", "x");
    EXPECT_EQ(up->finish("../../brivex-1.json.gz"), "000001-brivex-1.json.gz");
    EXPECT_EQ(entries("uploads/000001-brivex-1.json.gz"),
              (std::set<std::string>{"datafile", "datafile.2", "fields.json", "fields.json.2",
                                     "escape"}));
    std::string text;
    ASSERT_TRUE(read_file(dir_ + "/uploads/000001-brivex-1.json.gz/fields.json", text));
    EXPECT_EQ(text, "{\"filename\":\"x\"}\n");

    auto dropped = store.begin_upload();
    ASSERT_TRUE(dropped->begin_file("datafile"));
    dropped->abort();
    auto unfinished = store.begin_upload();  // destroyed without finish
    ASSERT_TRUE(unfinished->begin_file("datafile"));
  }
  EXPECT_EQ(entries("uploads"), (std::set<std::string>{"000001-brivex-1.json.gz"}));

  fs::create_directory(dir_ + "/uploads/.incoming-crashed");  // left by a killed run
  Store again(dir_);
  std::string error;
  ASSERT_TRUE(again.open(&error)) << error;
  EXPECT_EQ(again.begin_upload()->finish(""), "000002-form");
  EXPECT_EQ(entries("uploads"), (std::set<std::string>{"000001-brivex-1.json.gz", "000002-form"}));
}

TEST_F(StandInStore, CollectorIdsAndServedConfigurationsSurviveARestart) {
  {
    Store store(dir_);
    ASSERT_TRUE(store.open(nullptr));
    EXPECT_EQ(store.assign_collector_id(), "1");
    EXPECT_EQ(store.assign_collector_id(), "2");
    EXPECT_TRUE(store.take_config_change("1", "d1"));   // never given one
    EXPECT_FALSE(store.take_config_change("1", "d1"));  // unchanged
    EXPECT_TRUE(store.take_config_change("1", "d2"));
  }
  Store again(dir_);
  ASSERT_TRUE(again.open(nullptr));
  EXPECT_EQ(again.assign_collector_id(), "3");
  EXPECT_FALSE(again.take_config_change("1", "d2"));
  EXPECT_TRUE(again.take_config_change("2", "d2"));
}

TEST_F(StandInStore, RequestLinesAreAppended) {
  Store store(dir_);
  ASSERT_TRUE(store.open(nullptr));
  store.append_request(Json::object().add("n", Json::number(1)));
  store.append_request(Json::object().add("s", Json::string("a\nb")));
  std::string text;
  ASSERT_TRUE(read_file(dir_ + "/requests.jsonl", text));
  EXPECT_EQ(text, "{\"n\":1}\n{\"s\":\"a\\nb\"}\n");
}

TEST_F(StandInStore, ACorruptStateFileIsReported) {
  ASSERT_TRUE(write_file_atomic(dir_ + "/collectors.json", "{oops"));
  Store store(dir_);
  std::string error;
  EXPECT_FALSE(store.open(&error));
  EXPECT_NE(error.find("collectors.json"), std::string::npos);
}

}  // namespace
}  // namespace stand_in
