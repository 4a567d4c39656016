// Configuration reloads while a worker reads the record: the main thread
// reloads brivex.conf over and over, switching DataDir between a short and a
// long directory together with other settings, while a worker run by a real
// ThreadExecutor composes data directory names and reads the settings the
// data collector reads. Every name it composes must lie in one of the two
// directories and every setting must belong to the same file as the name;
// under the thread-sanitizer build (scripts/test.sh, label "race") the run
// must report no data race either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/collection_path.h"
#include "base/thread_executor.h"
#include "config/config.h"
#include "data/data_collector_thread.h"
#include "util/path_utils.h"

namespace {

// What one configuration file sets, as the worker expects to read it.
struct Settings {
  std::string data_dir;
  uint32_t collect_period_ms;
  uint32_t nipd_period_ms;
  bool jvl;
  bool compress;
  const char* tenant;
  const char* include;
};

// Shared between the test and its worker; everything atomic.
struct Observed {
  std::atomic<long> rounds{0};
  std::atomic<long> wrong_names{0};
  std::atomic<long> wrong_settings{0};
  std::atomic<int> built{0};
  std::atomic<int> pauses{0};
  char first_wrong[kZvPathSize] = {};  // written once, under claim
  std::atomic<bool> claim{false};
};

Observed* g_observed = nullptr;
const Settings* g_short = nullptr;
const Settings* g_long = nullptr;
ThreadExecutor* g_executor = nullptr;

bool _begins(const char* text, const std::string& prefix) {
  return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

bool _matches(const Settings& s) {
  return zv_config.collect_period_ms == s.collect_period_ms &&
         zv_config.nipd_period_ms == s.nipd_period_ms && zv_config.jvl.enabled == s.jvl &&
         zv_config.compress_polled_data == s.compress && strcmp(zv_config.tenant, s.tenant) == 0 &&
         zv_config.include && strcmp(zv_config.include, s.include) == 0;
}

// Reads the record as the data collector does, as fast as it can.
class NameWorker : public Thread {
 public:
  NameWorker() { g_observed->built.fetch_add(1); }
  void run_once() override {
    char name[kZvPathSize];
    zv_data_file_path_compose(name, sizeof name);
    const Settings* from = nullptr;
    if (_begins(name, g_short->data_dir + "/.brivex-")) from = g_short;
    if (_begins(name, g_long->data_dir + "/.brivex-")) from = g_long;
    if (!from) {
      if (!g_observed->claim.exchange(true)) memcpy(g_observed->first_wrong, name, sizeof name);
      g_observed->wrong_names.fetch_add(1);
    } else if (!_matches(*from)) {
      g_observed->wrong_settings.fetch_add(1);
    }
    g_observed->rounds.fetch_add(1);
  }
};

class NameWorkerFactory : public ThreadFactory {
 public:
  std::unique_ptr<Thread> instantiate() override { return std::make_unique<NameWorker>(); }
};

// Counts the pauses that stopped a running worker.
bool _pause() {
  const bool running = g_executor->running();
  if (running) g_observed->pauses.fetch_add(1);
  g_executor->stop();
  return running;
}

void _resume() { g_executor->start(); }

class ConfigReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/var/tmp/brivex_reload_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    saved_paths_ = g_collection_path;
    g_collection_path.cfg_dir = root_;
    g_collection_path.cfg_file = root_ + "/brivex.conf";
    g_collection_path.proxy_cfg_file = root_ + "/brivex_proxy.conf";
    g_collection_path.default_cfg_file = root_ + "/brivex.conf";
    g_collection_path.lib_dir = root_ + "/lib";
    // DataDir counts only with the default command-line data directory.
    snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "%s", "/opt/brivex/data");

    short_ = {root_ + "/d", 20000, 5000, false, false, "1", "sshd"};
    long_ = {root_ + "/a-much-longer-data-directory-name/that-goes-on/and-on/data", 60000, 10000,
             true, true, "22.5", "java;python;perl"};
    g_short = &short_;
    g_long = &long_;
    g_observed = &observed_;
    executor_ = std::make_unique<ThreadExecutor>(std::make_unique<NameWorkerFactory>());
    g_executor = executor_.get();
    zv_config_set_reader_hooks(_pause, _resume);
  }
  void TearDown() override {
    executor_->stop();
    zv_config_set_reader_hooks(nullptr, nullptr);
    g_executor = nullptr;
    g_collection_path = saved_paths_;
    snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "%s", "");
    zv_unlink_dir(root_.c_str());
  }

  // Writes a file of s and, when main_only_change is set, a different value
  // of two settings only the main thread reads.
  std::string Write(const char* file, const Settings& s, bool main_only_change = false) {
    const std::string path = root_ + "/" + file;
    std::ofstream out(path, std::ios::trunc);
    out << "Tenant " << s.tenant << "\nDataDir " << s.data_dir << "\nCollectPeriod "
        << s.collect_period_ms / 1000 << "\nNIPDPeriod " << s.nipd_period_ms / 1000
        << "\nCompressPolledData " << (s.compress ? "true" : "false") << "\nInclude " << s.include
        << "\n";
    if (s.jvl) out << "JVLDataFormat {\"SystemSnapshot\": 1}\n";
    out << "DataKeep " << (main_only_change ? 3 : 1) << "\nDataKeepDir " << root_ << "/keep\n";
    if (main_only_change) out << "ThrottleTime 7\n";
    return path;
  }

  // Waits until the worker has read the record again since the last load.
  void LetTheWorkerRun() {
    const long seen = observed_.rounds.load();
    while (observed_.rounds.load() < seen + 2) std::this_thread::yield();
  }

  std::string root_;
  CollectionPath saved_paths_;
  Settings short_;
  Settings long_;
  Observed observed_;
  std::unique_ptr<ThreadExecutor> executor_;
};

TEST_F(ConfigReloadTest, WorkerNeverSeesAHalfChangedRecord) {
  const std::string a = Write("a.conf", short_);
  const std::string b = Write("b.conf", long_);
  const std::string a_main = Write("a-main.conf", short_, true);
  zv_get_config_info(a.c_str());
  executor_->start();

  constexpr int kReloads = 1800;  // whole rounds of six: the last load is a.conf
  int changing = 0;
  for (int i = 0; i < kReloads; ++i) {
    LetTheWorkerRun();
    // Every third load changes nothing the worker reads: the same file, or
    // one that differs only in settings of the main thread.
    const int step = i % 6;
    const bool now_long = step == 1 || step == 2;
    const char* path = now_long ? b.c_str() : step == 4 ? a_main.c_str() : a.c_str();
    const bool changes = step == 1 || step == 3;  // short -> long, long -> short
    zv_get_config_info(path);
    changing += changes;
    if (testing::Test::HasFailure()) break;
  }
  LetTheWorkerRun();
  executor_->stop();

  EXPECT_EQ(observed_.wrong_names.load(), 0) << "for instance " << observed_.first_wrong;
  EXPECT_EQ(observed_.wrong_settings.load(), 0);
  EXPECT_GT(observed_.rounds.load(), 2L * kReloads);
  // The worker was paused (and built afresh) for the loads that changed what
  // it reads, and for none of the others.
  EXPECT_EQ(observed_.pauses.load(), changing);
  EXPECT_EQ(observed_.built.load(), changing + 1);
  EXPECT_STREQ(zv_config.data_dir, short_.data_dir.c_str());
  EXPECT_EQ(zv_config.throttle_time, 100u);  // the last load was a.conf
}

TEST_F(ConfigReloadTest, HostNameChangesPauseTheReaders) {
  zv_get_config_info(Write("a.conf", short_).c_str());
  executor_->start();
  const std::string before = zv_config.hostname;
  EXPECT_FALSE(zv_config_set_hostname(before.c_str()));
  EXPECT_EQ(observed_.pauses.load(), 0);
  EXPECT_TRUE(zv_config_set_hostname("renamed-host"));
  EXPECT_EQ(observed_.pauses.load(), 1);
  EXPECT_STREQ(zv_config.hostname, "renamed-host");
  EXPECT_TRUE(executor_->running());
  EXPECT_TRUE(zv_config_set_hostname(before.c_str()));
}

}  // namespace
