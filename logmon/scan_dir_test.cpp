#include "logmon/scan_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a poll reported, as "+path" (created) and "-path" (removed), with
// the watch.
struct Event {
  std::string text;
  int watch;
  bool operator==(const Event&) const = default;
};
std::vector<Event> g_events;

void Record(const char* path, int event, int watch) {
  g_events.push_back({(event == ZV_WATCH_CREATED ? "+" : event == ZV_WATCH_REMOVED ? "-" : "?") + std::string(path),
                      watch});
}

class ScanDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/scan_dir_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/logs";
    outside_ = root_ + "/outside";
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    zv_watch_reset();
    g_events.clear();
  }
  void TearDown() override {
    zv_watch_reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static void Touch(const std::string& path, const std::string& text = "x\n") {
    std::ofstream(path) << text;
  }
  // The events of one poll, created and removed each in path order.
  std::vector<std::string> Poll() {
    g_events.clear();
    zv_poll_dirs(Record);
    std::vector<std::string> out;
    for (const auto& e : g_events) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> Known() const {
    std::vector<std::string> out;
    for (const zv_watch_list* list : {zv_watch_dir_list(), zv_watch_file_list()}) {
      for (const zv_watch_entry* e = list->head; e; e = e->next) out.push_back(e->path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_, dir_, outside_;
};

using Strings = std::vector<std::string>;

TEST_F(ScanDirTest, ExistingEntriesAreKnownNewOnesReportedOnceRemovedOnce) {
  Touch(P("old.log"));
  fs::create_directories(P("sub"));
  Touch(P("sub/deep.log"));
  const int watch = zv_add_watch(dir_.c_str(), nullptr, nullptr);
  EXPECT_EQ(watch, 1);
  EXPECT_EQ(Known(), (Strings{dir_, P("old.log"), P("sub"), P("sub/deep.log")}));
  EXPECT_EQ(Poll(), Strings{});  // nothing that was there is reported

  Touch(P("new.log"));
  fs::create_directories(P("sub2"));
  Touch(P("sub2/inner.log"));
  EXPECT_EQ(Poll(), (Strings{"+" + P("new.log"), "+" + P("sub2"), "+" + P("sub2/inner.log")}));
  EXPECT_EQ(Poll(), Strings{});  // once
  ASSERT_EQ(g_events.size(), 0u);

  fs::remove(P("old.log"));
  Touch(P("sub/deeper.log"));
  EXPECT_EQ(Poll(), (Strings{"-" + P("old.log"), "+" + P("sub/deeper.log")}));
  EXPECT_EQ(Poll(), Strings{});

  // A whole subdirectory goes: itself first, then what it held.
  fs::remove_all(P("sub"));
  EXPECT_EQ(Poll(), (Strings{"-" + P("sub"), "-" + P("sub/deep.log"), "-" + P("sub/deeper.log")}));
  EXPECT_EQ(Known(), (Strings{dir_, P("new.log"), P("sub2"), P("sub2/inner.log")}));
}

TEST_F(ScanDirTest, FileCreatedWithinTheSecondOfTheScanIsSeen) {
  // Whole-second times would hide a file created in the same second as the
  // listing until the directory changed again. Each round checks that it
  // did fall within the second (a round that crossed a second is tried
  // again) and that the next poll reports the file.
  const int watch = zv_add_watch(dir_.c_str(), nullptr, nullptr);
  ASSERT_GT(watch, 0);
  int same_second_rounds = 0;
  for (int round = 0; round < 50 && same_second_rounds < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Poll(), Strings{});
    const zv_watch_entry* entry = zv_watch_dir_list()->head;
    ASSERT_NE(entry, nullptr);
    const struct stat listed = entry->status;
    const std::string name = P("f" + std::to_string(round) + ".log");
    Touch(name);
    struct stat now;
    ASSERT_EQ(stat(dir_.c_str(), &now), 0);
    EXPECT_EQ(Poll(), Strings{"+" + name});
    if (now.st_mtim.tv_sec == listed.st_mtim.tv_sec && now.st_ctim.tv_sec == listed.st_ctim.tv_sec) {
      ++same_second_rounds;
    }
  }
  EXPECT_GE(same_second_rounds, 1);
}

TEST_F(ScanDirTest, RenamesAreARemovalAndACreation) {
  Touch(P("app.log"));
  fs::create_directories(P("d1"));
  Touch(P("d1/x.log"));
  Touch(outside_ + "/in.log");
  ASSERT_GT(zv_add_watch(dir_.c_str(), nullptr, nullptr), 0);

  const struct {
    const char* what;
    std::function<void()> change;
    Strings want;
  } cases[] = {
      {"within the directory", [&] { fs::rename(P("app.log"), P("app.log.1")); },
       {"-" + P("app.log"), "+" + P("app.log.1")}},
      {"into it", [&] { fs::rename(outside_ + "/in.log", P("in.log")); }, {"+" + P("in.log")}},
      {"out of it", [&] { fs::rename(P("in.log"), outside_ + "/in.log"); }, {"-" + P("in.log")}},
      {"over a known file", [&] {
         Touch(P("app.log"));
         fs::rename(P("app.log"), P("app.log.1"));
       },
       {}},  // the same name, still a file: the monitor tells the files apart
      {"a directory", [&] { fs::rename(P("d1"), P("d2")); },
       {"-" + P("d1"), "-" + P("d1/x.log"), "+" + P("d2"), "+" + P("d2/x.log")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(Poll(), c.want);
    EXPECT_EQ(Poll(), Strings{});
  }
}

TEST_F(ScanDirTest, LinksAndOtherEntriesPlantedInTheDirectoryAreNeverFollowed) {
  // A root-only file and a directory elsewhere, and links to them planted
  // in the watched directory.
  Touch(outside_ + "/secret", "root only\n");
  chmod((outside_ + "/secret").c_str(), 0600);
  fs::create_directories(outside_ + "/tree");
  Touch(outside_ + "/tree/t.log");
  ASSERT_EQ(symlink((outside_ + "/tree").c_str(), P("planted_dir").c_str()), 0);
  ASSERT_GT(zv_add_watch(dir_.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(Known(), Strings{dir_});

  const struct {
    const char* what;
    std::function<void()> plant;
    Strings want;
  } cases[] = {
      {"link to a root-only file", [&] { fs::create_symlink(outside_ + "/secret", P("secret.log")); }, {}},
      {"link to the directory itself", [&] { fs::create_symlink("./", P("self")); }, {}},
      {"dangling link", [&] { fs::create_symlink(outside_ + "/none", P("none.log")); }, {}},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(P("pipe.log").c_str(), 0666), 0); }, {}},
      {"a file replaced by a link", [&] {
         Touch(P("real.log"));
         ASSERT_EQ(Poll(), Strings{"+" + P("real.log")});
         fs::create_symlink(outside_ + "/secret", P("tmp_link"));
         fs::rename(P("tmp_link"), P("real.log"));
       },
       {"-" + P("real.log")}},
      {"the link replaced by a file again", [&] {
         fs::remove(P("real.log"));
         Touch(P("real.log"));
       },
       {"+" + P("real.log")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    EXPECT_EQ(Poll(), c.want);
    EXPECT_EQ(Poll(), Strings{});
  }
  // Nothing outside the watched tree was ever recorded.
  for (const auto& path : Known()) EXPECT_EQ(path.rfind(dir_, 0), 0u) << path;
  EXPECT_EQ(Known(), (Strings{dir_, P("real.log")}));
}

TEST_F(ScanDirTest, IntermediateDirectorySwappedForALinkIsNotListed) {
  fs::create_directories(P("a/b"));
  Touch(P("a/b/in.log"));
  fs::create_directories(outside_ + "/b");
  Touch(outside_ + "/b/evil.log");
  ASSERT_GT(zv_add_watch(dir_.c_str(), nullptr, nullptr), 0);
  // a is replaced by a link to outside: a/b now resolves to outside/b.
  fs::rename(P("a"), root_ + "/a.moved");
  fs::create_symlink(outside_, P("a"));
  EXPECT_EQ(Poll(), (Strings{"-" + P("a"), "-" + P("a/b"), "-" + P("a/b/in.log")}));
  EXPECT_EQ(Poll(), Strings{});
  EXPECT_EQ(Known(), Strings{dir_});
}

TEST_F(ScanDirTest, WatchedDirectoryThatVanishesAndComesBack) {
  Touch(P("a.log"));
  ASSERT_GT(zv_add_watch(dir_.c_str(), nullptr, nullptr), 0);
  fs::remove_all(dir_);
  EXPECT_EQ(Poll(), (Strings{"-" + dir_, "-" + P("a.log")}));
  EXPECT_EQ(Poll(), Strings{});
  fs::create_directories(dir_);
  Touch(P("b.log"));
  EXPECT_EQ(Poll(), Strings{"+" + P("b.log")});
  EXPECT_EQ(Poll(), Strings{});
  // Back as a link that root does not own: not followed.
  fs::remove_all(dir_);
  EXPECT_EQ(Poll(), (Strings{"-" + dir_, "-" + P("b.log")}));
  Touch(outside_ + "/c.log");
  fs::create_symlink(outside_, dir_);
  ASSERT_EQ(lchown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Poll(), Strings{});
}

TEST_F(ScanDirTest, WatchedDirectoryMayBeALinkThatRootOwns) {
  Touch(outside_ + "/a.log");
  fs::create_symlink(outside_, dir_ + ".link");
  const std::string link = dir_ + ".link";
  ASSERT_GT(zv_add_watch(link.c_str(), nullptr, nullptr), 0);
  Touch(outside_ + "/b.log");
  EXPECT_EQ(Poll(), Strings{"+" + link + "/b.log"});

  // The same link owned by another user is refused.
  zv_watch_reset();
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(zv_add_watch(link.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zv_add_watch((root_ + "/missing").c_str(), nullptr, nullptr), -1);
}

TEST_F(ScanDirTest, RemovingAWatchKeepsTheOthers) {
  Touch(P("a.log"));
  fs::create_directories(outside_ + "/s");
  Touch(outside_ + "/s/o.log");
  EXPECT_EQ(zv_rm_watch(1), -1);  // nothing watched yet
  const int first = zv_add_watch(dir_.c_str(), nullptr, nullptr);
  const int second = zv_add_watch(outside_.c_str(), nullptr, nullptr);
  const int third = zv_add_watch(dir_.c_str(), nullptr, "*.txt");  // the same directory again
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(zv_rm_watch(second), 0);
  EXPECT_EQ(Known(), (Strings{dir_, dir_, P("a.log")}));
  Touch(P("n.txt"));
  Touch(outside_ + "/s/p.log");
  g_events.clear();
  zv_poll_dirs(Record);
  EXPECT_EQ(g_events, (std::vector<Event>{{"+" + P("n.txt"), first}, {"+" + P("n.txt"), third}}));
}

// ---- The notification layer ----------------------------------------------------

struct Call {
  const log_data* source;
  std::string name;
  bool operator==(const Call&) const = default;
};
std::vector<Call> g_created_calls, g_removed_calls;
void Created(log_data* source, char* name) { g_created_calls.push_back({source, name}); }
void Removed(log_data* source, char* name) { g_removed_calls.push_back({source, name}); }

TEST_F(ScanDirTest, DispatchGivesTheBaseNameOfCreatedAndThePathOfRemovedEntries) {
  g_created_calls.clear();
  g_removed_calls.clear();
  int token_a = 0, token_b = 0;  // the watcher only keeps the source pointers
  auto* source_a = reinterpret_cast<log_data*>(&token_a);
  auto* source_b = reinterpret_cast<log_data*>(&token_b);
  Touch(P("app1.log"));
  const int notify = zv_os_notify_init(Created, Removed);
  EXPECT_EQ(notify, 1);
  EXPECT_EQ(zv_os_notify_add_path(0, source_a, (dir_ + "/app*.log").c_str()), -1);  // no layer
  const int wa = zv_os_notify_add_path(notify, source_a, (dir_ + "/app*.log").c_str());
  const int wb = zv_os_notify_add_path(notify, source_b, dir_.c_str());
  ASSERT_GT(wa, 0);
  ASSERT_GT(wb, 0);

  Touch(P("app2.log"));
  Touch(P("other.log"));  // not the wildcard's
  fs::remove(P("app1.log"));
  zv_os_notify_poll(notify);
  EXPECT_EQ(g_created_calls, (std::vector<Call>{{source_a, "app2.log"}, {source_b, "app2.log"}, {source_b, "other.log"}}));
  EXPECT_EQ(g_removed_calls, (std::vector<Call>{{source_a, P("app1.log")}, {source_b, P("app1.log")}}));

  EXPECT_EQ(zv_os_notify_rm_watch(notify, wa), 0);
  g_created_calls.clear();
  Touch(P("app3.log"));
  zv_os_notify_poll(notify);
  EXPECT_EQ(g_created_calls, (std::vector<Call>{{source_b, "app3.log"}}));
}

}  // namespace
