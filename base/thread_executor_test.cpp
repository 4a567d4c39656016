#include "base/thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_lines;

void _capture(int, const char* message) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(message);
  }
  g_changed.notify_all();
}

int _count_locked(const std::string& text) {
  int n = 0;
  for (const auto& line : g_lines) n += line.find(text) != std::string::npos;
  return n;
}

int _count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return _count_locked(text);
}

// Waits (at most ten seconds, as a guard against a hang) until text has been
// logged n times.
bool _wait_for(const std::string& text, int n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(10), [&] { return _count_locked(text) >= n; });
}

// What the test workers did, shared with the worker thread.
struct Counters {
  std::atomic<int> built{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> rounds{0};
};

enum class Behaviour { kThrowAlways, kThrowOnThirdRound, kRunUntilStopped, kThrowLogicError };

class TestWorker : public Thread {
 public:
  TestWorker(Counters& counters, Behaviour behaviour) : counters_(counters), behaviour_(behaviour) {
    counters_.built.fetch_add(1);
  }
  ~TestWorker() override { counters_.destroyed.fetch_add(1); }
  void run_once() override {
    const int round = ++my_rounds_;
    counters_.rounds.fetch_add(1);
    switch (behaviour_) {
      case Behaviour::kThrowAlways:
        throw std::runtime_error("round failed");
      case Behaviour::kThrowOnThirdRound:
        if (round == 3) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        break;
      case Behaviour::kRunUntilStopped:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      case Behaviour::kThrowLogicError:
        throw std::logic_error("bad state");
    }
  }

 private:
  Counters& counters_;
  Behaviour behaviour_;
  int my_rounds_ = 0;  // a fresh worker starts from 0
};

class TestFactory : public ThreadFactory {
 public:
  TestFactory(Counters& counters, Behaviour behaviour, bool construction_throws = false)
      : counters_(counters), behaviour_(behaviour), construction_throws_(construction_throws) {}
  std::unique_ptr<Thread> instantiate() override {
    if (construction_throws_) throw std::runtime_error("no segment");
    return std::make_unique<TestWorker>(counters_, behaviour_);
  }

 private:
  Counters& counters_;
  Behaviour behaviour_;
  bool construction_throws_;
};

class ThreadExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_lines.clear();
    }
    zv_log_set_syslog_sink(_capture);
  }
  void TearDown() override { zv_log_set_syslog_sink(nullptr); }
  Counters counters;
};

TEST_F(ThreadExecutorTest, ThreeAttemptsThenKilledAndAFreshStartHasThreeAgain) {
  ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kThrowAlways));
  executor.start();
  ASSERT_TRUE(_wait_for("Thread killed due to too many exceptions", 1));
  EXPECT_EQ(counters.built.load(), 3);
  EXPECT_EQ(_count("Exception Occurred : round failed"), 3);

  // The finished thread is still held: start() does nothing until stop().
  executor.start();
  EXPECT_EQ(counters.built.load(), 3);
  executor.stop();
  EXPECT_EQ(counters.destroyed.load(), 3);

  executor.start();
  ASSERT_TRUE(_wait_for("Thread killed due to too many exceptions", 2));
  executor.stop();
  EXPECT_EQ(counters.built.load(), 6);
  EXPECT_EQ(counters.destroyed.load(), 6);
}

TEST_F(ThreadExecutorTest, SuccessfulRoundsDoNotResetTheCounter) {
  // Every worker fails in its third round: three workers, nine rounds.
  ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kThrowOnThirdRound));
  executor.start();
  ASSERT_TRUE(_wait_for("Thread killed due to too many exceptions", 1));
  executor.stop();
  EXPECT_EQ(counters.built.load(), 3);
  EXPECT_EQ(counters.rounds.load(), 9);
  EXPECT_EQ(counters.destroyed.load(), 3);
}

TEST_F(ThreadExecutorTest, ConstructionFailureIsNotRetried) {
  ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kRunUntilStopped, true));
  executor.start();
  ASSERT_TRUE(_wait_for("Exception Occurred (Thread Initialization) : no segment", 1));
  executor.stop();
  EXPECT_EQ(_count("Exception Occurred (Thread Initialization)"), 1);
  EXPECT_EQ(_count("Thread killed"), 0);
  EXPECT_EQ(counters.rounds.load(), 0);
}

TEST_F(ThreadExecutorTest, StartWhileRunningDoesNothingAndStopDestroysTheWorker) {
  ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kRunUntilStopped));
  executor.stop();  // idle: nothing happens
  executor.start();
  executor.start();
  while (counters.rounds.load() < 2) std::this_thread::yield();
  executor.stop();
  EXPECT_EQ(counters.built.load(), 1);
  EXPECT_EQ(counters.destroyed.load(), 1);
  const int rounds = counters.rounds.load();
  executor.stop();
  EXPECT_EQ(counters.rounds.load(), rounds);

  // Stopped and started again: a fresh worker.
  executor.start();
  executor.stop();
  EXPECT_EQ(counters.built.load(), 2);
  EXPECT_EQ(counters.destroyed.load(), 2);
  EXPECT_EQ(_count("Exception"), 0);
}

TEST_F(ThreadExecutorTest, DestructorStopsTheThread) {
  {
    ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kRunUntilStopped));
    executor.start();
    while (counters.rounds.load() < 1) std::this_thread::yield();
  }
  EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_F(ThreadExecutorTest, OtherStandardErrorsCountAsFailures) {
  ThreadExecutor executor(std::make_unique<TestFactory>(counters, Behaviour::kThrowLogicError));
  executor.start();
  ASSERT_TRUE(_wait_for("Thread killed due to too many exceptions", 1));
  executor.stop();
  EXPECT_EQ(_count("Exception Occurred : bad state"), 3);
}

// A factory that answers no worker.
class EmptyFactory : public ThreadFactory {
 public:
  std::unique_ptr<Thread> instantiate() override { return nullptr; }
};

TEST_F(ThreadExecutorTest, NoFactoryAndNoWorker) {
  ThreadExecutor without(nullptr);
  without.start();
  without.stop();

  // No worker: logged like a construction failure, the thread ends at once.
  ThreadExecutor empty(std::make_unique<EmptyFactory>());
  empty.start();
  ASSERT_TRUE(_wait_for("Exception Occurred (Thread Initialization) : no worker", 1));
  empty.stop();
}

// ---- Stop wakes a waiting worker -------------------------------------------------

// Waits a long deadline in every round, as the data collector waits for its
// next step; records what each wait answered.
class WaitingWorker : public Thread {
 public:
  WaitingWorker(std::atomic<int>& entered, std::atomic<int>& woken_by_stop, uint64_t wait_ms)
      : entered_(entered), woken_by_stop_(woken_by_stop), wait_ms_(wait_ms) {}
  void run_once() override {
    entered_.fetch_add(1);
    if (zv_thread_wait_ms(wait_ms_)) woken_by_stop_.fetch_add(1);
  }

 private:
  std::atomic<int>& entered_;
  std::atomic<int>& woken_by_stop_;
  uint64_t wait_ms_;
};

class WaitingFactory : public ThreadFactory {
 public:
  WaitingFactory(std::atomic<int>& entered, std::atomic<int>& woken, uint64_t wait_ms)
      : entered_(entered), woken_(woken), wait_ms_(wait_ms) {}
  std::unique_ptr<Thread> instantiate() override {
    return std::make_unique<WaitingWorker>(entered_, woken_, wait_ms_);
  }

 private:
  std::atomic<int>& entered_;
  std::atomic<int>& woken_;
  uint64_t wait_ms_;
};

TEST_F(ThreadExecutorTest, StopWakesAWorkerWaitingALongDeadline) {
  std::atomic<int> entered{0};
  std::atomic<int> woken{0};
  // A minute: far beyond the five-second process step the agent waits.
  ThreadExecutor executor(std::make_unique<WaitingFactory>(entered, woken, 60000));
  for (int start = 1; start <= 2; ++start) {  // the stop signal is cleared by start()
    SCOPED_TRACE(start);
    executor.start();
    while (entered.load() < start) std::this_thread::yield();
    // stop() runs aside only so that a stop that waits out the deadline
    // fails here instead of holding the test for a minute.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      executor.stop();
      stopped.store(true);
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!stopped.load() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    EXPECT_TRUE(stopped.load()) << "stop() waited for the worker's deadline";
    stopper.join();
    EXPECT_EQ(woken.load(), start) << "the wait answered that stop was asked";
    EXPECT_EQ(entered.load(), start) << "no round after the stop";
    EXPECT_FALSE(executor.running());
  }
}

TEST_F(ThreadExecutorTest, WaitWithoutStopRunsOutAndAnswersFalse) {
  std::atomic<int> entered{0};
  std::atomic<int> woken{0};
  ThreadExecutor executor(std::make_unique<WaitingFactory>(entered, woken, 1));
  executor.start();
  EXPECT_TRUE(executor.running());
  while (entered.load() < 3) std::this_thread::yield();  // each wait ran out
  executor.stop();
  EXPECT_LE(woken.load(), 1);  // at most the wait the stop cut short
  // Off an executor's thread it is a plain sleep.
  EXPECT_FALSE(zv_thread_wait_ms(1));
}

// ---- ScopedTimer -------------------------------------------------------------

class ScopedTimerTest : public ThreadExecutorTest {
 protected:
  void SetLevel(const char* value) {
    if (value) setenv("ZV_AGENT_LOG_LEVEL", value, 1); else unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
  }
  void TearDown() override {
    SetLevel(nullptr);
    ThreadExecutorTest::TearDown();
  }
};

TEST_F(ScopedTimerTest, LogsOnlyAtInfoLevel) {
  SetLevel("2");  // threshold 3: warnings
  { ScopedTimer timer("quiet"); EXPECT_EQ(timer.name, nullptr); EXPECT_EQ(timer.start, 0u); }
  EXPECT_EQ(_count("Timed ["), 0);

  SetLevel("3");  // threshold 4: info
  { ScopedTimer timer("run"); EXPECT_STREQ(timer.name, "run"); }
  EXPECT_EQ(_count("Timed [run] ["), 1);
}

// ---- Timer -------------------------------------------------------------------------

// A monotonic clock far ahead of the real one, moved by hand.
std::atomic<int64_t> g_fake_mono_us{0};
int _fake_gettime(clockid_t clock, struct timespec* out) {
  if (clock != CLOCK_MONOTONIC) return clock_gettime(clock, out);
  const int64_t us = g_fake_mono_us.load();
  out->tv_sec = static_cast<time_t>(us / 1000000);
  out->tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return 0;
}

TEST(TimerTest, DeadlinesOnTheMonotonicClock) {
  struct timespec real;
  clock_gettime(CLOCK_MONOTONIC, &real);
  // Start well past the real clock, so the process-wide base (taken by
  // whichever call came first) lies behind the fake readings.
  g_fake_mono_us.store((static_cast<int64_t>(real.tv_sec) + 1000000) * 1000000);
  zv_time_set_clock_source(_fake_gettime);

  Timer at_once(0);
  EXPECT_TRUE(at_once.has_elapsed());

  Timer five(5000000);
  const uint64_t start = Timer::now();
  EXPECT_FALSE(five.has_elapsed());
  g_fake_mono_us.fetch_add(4999999);
  EXPECT_EQ(Timer::now() - start, 4999999u);
  EXPECT_FALSE(five.has_elapsed());
  g_fake_mono_us.fetch_add(1);
  EXPECT_TRUE(five.has_elapsed());

  five.reset();
  EXPECT_FALSE(five.has_elapsed());
  g_fake_mono_us.fetch_add(5000000);
  EXPECT_TRUE(five.has_elapsed());

  zv_time_set_clock_source(nullptr);
}

}  // namespace
