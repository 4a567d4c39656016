#include "config/filters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/test_support.h"
#include "util/fd.h"

using agent_utils::zv_access_pass;
using agent_utils::zv_check_exclude;
using agent_utils::zv_intercept_filter;
using agent_utils::zv_proc_included;
using agent_utils::zv_source_peer_info;
using config_test::LogCapture;
using config_test::TempDir;

namespace {

TEST(TokenList, ContainsAndPrefix) {
  const struct {
    const char* tokens;
    const char* name;
    int mode;
    bool want;
  } cases[] = {
      {"a;;b", "xbx", 1, true},     // empty tokens are skipped
      {";", "anything", 1, false},  // no tokens at all
      {"", "x", 1, false},         {nullptr, "x", 1, false},
      {"x", nullptr, 1, false},    {"ssh;bash", "sshd", 1, true},
      {"java", "myjava", 1, true}, {"java", "myjava", 0, false},  // prefix
      {"java", "javaw", 0, true},  {"javaw", "java", 0, false},   // name shorter than the token
      {" java", "java", 1, false},                                // tokens are not trimmed
      {"Java", "java", 1, false},                                 // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tokens ? c.tokens : "(null)") + " / " +
                 (c.name ? c.name : "(null)"));
    EXPECT_EQ(zv_proc_token_check(c.tokens, c.name, c.mode), c.want);
  }
}

TEST(BlackWhiteList, AccessPass) {
  char java[] = "java";
  const struct {
    ZV_BW_LIST_T list;
    const char* name;
    bool want;
  } cases[] = {
      {{true, nullptr}, "x", true},    // empty blacklist admits everything
      {{false, nullptr}, "x", false},  // empty whitelist admits nothing
      {{true, java}, "java", false},  {{true, java}, "postgres", true},
      {{false, java}, "java", true},  {{false, java}, "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list.blacklist ? "black " : "white ") + c.name);
    EXPECT_EQ(zv_access_pass(c.name, c.list), c.want);
  }
}

TEST(ProcessInclusion, RulesInOrder) {
  char java[] = "java";
  const ZV_BW_LIST_T black{true, java};
  const ZV_BW_LIST_T white{false, java};
  const ZV_BW_LIST_T white_empty{false, nullptr};
  const struct {
    const char* what;
    const char* name;
    const char* include;
    const char* exclude;
    const ZV_BW_LIST_T* list;  // null: no ProcInfo key
    bool want;
  } cases[] = {
      {"built-in", "sshd", nullptr, nullptr, nullptr, false},
      {"built-in", "bash", nullptr, nullptr, nullptr, false},
      {"built-in", "gcc", nullptr, nullptr, nullptr, false},
      {"built-in", "rpm", nullptr, nullptr, nullptr, false},
      {"built-in", "systemd", nullptr, nullptr, nullptr, false},
      {"built-in", "mysystem", nullptr, nullptr, nullptr, false},
      {"plain", "java", nullptr, nullptr, nullptr, true},
      {"plain", "postgres", nullptr, nullptr, nullptr, true},
      {"include wins", "sshd", "sshd", nullptr, nullptr, true},
      {"exclude", "java", nullptr, "java", nullptr, false},
      {"exclude", "javaw", nullptr, "java", nullptr, false},
      {"include over exclude", "java", "java", "java", nullptr, true},
      {"blacklist refuses", "java", nullptr, nullptr, &black, false},
      {"blacklist, include", "java", "java", nullptr, &black, true},
      {"blacklist passes", "postgres", nullptr, "postgres", &black, true},
      {"blacklist passes, built-in", "bash", "bash", nullptr, &black, false},
      {"whitelist admits", "java", nullptr, nullptr, &white, true},
      {"whitelist, built-in", "javassh", nullptr, nullptr, &white, false},
      {"whitelist, exclude", "java", nullptr, "java", &white, false},
      {"whitelist refuses", "postgres", nullptr, nullptr, &white, false},
      {"whitelist, include", "postgres", "postgres", nullptr, &white, true},
      {"empty whitelist", "postgres", nullptr, nullptr, &white_empty, false},
      {"empty whitelist, include", "postgres", "postgres", nullptr, &white_empty, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.name);
    EXPECT_EQ(zv_proc_included(c.name, c.include, c.exclude, c.list != nullptr, c.list), c.want);
  }
}

TEST(ProcessInclusion, CheckExcludeReadsTheConfiguration) {
  char include[] = "sshd";
  char list[] = "java";
  zv_config.include = include;
  zv_config.exclude = nullptr;
  zv_config.proc_info_given = true;
  zv_config.proc_info = {true, list};
  EXPECT_TRUE(zv_check_exclude("sshd"));  // a passing blacklist: the built-in list alone
  EXPECT_FALSE(zv_check_exclude("postgres"));
  zv_config.include = list;
  EXPECT_FALSE(zv_check_exclude("java"));  // refused by the blacklist, admitted by Include
  zv_config.include = include;
  EXPECT_TRUE(zv_check_exclude("java"));
  EXPECT_FALSE(zv_check_exclude("postgres"));
  zv_config.proc_info_given = false;
  EXPECT_FALSE(zv_check_exclude("java"));
  zv_config.include = nullptr;
  zv_config.proc_info = ZV_BW_LIST_T();
}

TEST(OpenFileLookup, TagValueAndIncludeExclude) {
  TempDir dir;
  LogCapture log;
  const struct {
    const char* text;
    const char* tag;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"A 1\nInclude   java;x\nB 2\n", "Include", "java;x"},
      {"XIncludeY v\n", "Include", "Y v"},   // found anywhere in the bytes
      {"Include java", "Include", nullptr},  // no newline after the value
      {"nothing here\n", "Include", nullptr},
      {"", "Include", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UniqueFd fd(open(dir.write("c.conf", c.text).c_str(), O_RDONLY));
    char* got = zv_config_get_tag_fd(fd.get(), c.tag);
    if (c.want) {
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free(got);
  }
  EXPECT_TRUE(log.has("no Include in config file")) << log.all();

  // Only the first 4096 bytes count.
  UniqueFd far(
      open(dir.write("c.conf", std::string(5000, 'x') + "\nInclude a\n").c_str(), O_RDONLY));
  EXPECT_EQ(zv_config_get_tag_fd(far.get(), "Include"), nullptr);
  EXPECT_EQ(zv_config_get_tag_fd(-1, "Include"), nullptr);

  UniqueFd filter(open(dir.write("c.conf", "Include sshd\nExclude java\n").c_str(), O_RDONLY));
  EXPECT_TRUE(zv_intercept_filter(filter.get(), "sshd"));
  EXPECT_FALSE(zv_intercept_filter(filter.get(), "javaw"));
  EXPECT_FALSE(zv_intercept_filter(filter.get(), "bash"));
  EXPECT_TRUE(zv_intercept_filter(filter.get(), "postgres"));
  UniqueFd empty(open(dir.write("e.conf", "").c_str(), O_RDONLY));
  EXPECT_TRUE(zv_intercept_filter(empty.get(), "bash"));  // empty file: included
  EXPECT_TRUE(zv_intercept_filter(-1, "bash"));           // no status: included
}

class SocketFilterTest : public ::testing::Test {
 protected:
  void load(const std::string& text) {
    KeyValueList list(zv_cfg_prep(
        dir_.write("s.conf", text.empty() ? "Unrelated 1\n" : text).c_str(), ' ', true));
    zv_init_socket_filters(list.get());
  }
  TempDir dir_;
};

TEST_F(SocketFilterTest, DecisionTable) {
  const struct {
    const char* config;
    const char* src;
    uint16_t sport;
    const char* peer;
    uint16_t pport;
    bool want;
  } cases[] = {
      {"", "10.0.0.9", 5000, "0.0.0.0", 80, false},  // BlockedPeerIP default
      {"", "10.0.0.9", 5000, "::", 80, false},
      {"", "10.0.0.9", 5000, "127.0.0.5", 80, false},
      {"", "10.0.0.9", 5000, "10.1.2.3", 80, true},
      {"", "10.0.0.9", 5000, "::1", 80, true},
      {"AllowedPeerPort ^443$\n", "1.1.1.1", 5000, "127.0.0.1", 443, true},  // allow beats block
      {"AllowedPeerPort ^443$\n", "1.1.1.1", 5000, "10.0.0.1", 80, false},
      {"AllowedPeerIP ^10\\.\nAllowedPeerPort ^22$\n", "1.1.1.1", 5000, "10.0.0.1", 80, true},
      {"AllowedPeerIP ^10\\.\nAllowedPeerPort ^22$\n", "1.1.1.1", 5000, "192.168.1.1", 22, false},
      {"AllowedSourcePort ^22$\n", "1.1.1.1", 22, "8.8.8.8", 9, true},
      {"AllowedSourceIP ^1\\.\n", "2.1.1.1", 22, "8.8.8.8", 9, false},
      {"BlockedPeerPort ^80$;^8080$\n", "1.1.1.1", 5000, "8.8.8.8", 8080, false},
      {"BlockedSourcePort ^22$\n", "1.1.1.1", 22, "8.8.8.8", 9, false},
      {"BlockedSourceIP ^1\\.1\\.\n", "1.1.1.1", 22, "8.8.8.8", 9, false},
      {"BlockedPeerIP ^8\\.\n", "1.1.1.1", 22, "127.0.0.1", 9, true},  // replaces the default
      {"AllowedPeerIP [\n", "1.1.1.1", 22, "127.0.0.1", 9,
       false},  // broken allow list: blocks decide
      {"AllowedPeerIP [\n", "1.1.1.1", 22, "10.0.0.1", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + c.peer + ":" + std::to_string(c.pport));
    load(c.config);
    EXPECT_EQ(zv_source_peer_info(c.src, c.sport, c.peer, c.pport), c.want);
  }
}

TEST_F(SocketFilterTest, InvalidExpressionIsLoggedAndLeftOut) {
  LogCapture log;
  load("BlockedSourceIP ^10\\.;[\n");
  EXPECT_EQ(zv_config_socket_filter_size(0), 1);
  EXPECT_TRUE(log.any_contains("invalid BlockedSourceIP regex: [, e ")) << log.all();
  EXPECT_EQ(zv_config_socket_filter_size(4), 3);  // the BlockedPeerIP default
  for (int i : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(zv_config_socket_filter_size(i), 0) << i;
  EXPECT_EQ(zv_config_socket_filter_size(8), 0);
  EXPECT_EQ(zv_config_socket_filter_size(-1), 0);
}

TEST_F(SocketFilterTest, ReaderKeepsTheSetItTookDuringAReload) {
  load("BlockedPeerPort ^80$\n");
  const std::shared_ptr<const SocketFilters> held = zv_config.socket_filters.load();
  load("");
  EXPECT_EQ(held->blocked_peer_port.size(), 1u);
  EXPECT_EQ(zv_config_socket_filter_size(6), 0);
}

}  // namespace
