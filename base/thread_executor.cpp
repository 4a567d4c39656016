#include "base/thread_executor.h"

#include <chrono>
#include <exception>
#include <string>
#include <stdexcept>
#include <system_error>

#include "base/logging.h"
#include "base/time_utils.h"

namespace {

constexpr int kAttempts = 3;
// A longer wait is cut to this (the clock arithmetic must not overflow); the
// caller sees an early return and waits again.
constexpr uint64_t kLongestWaitMs = 30ULL * 24 * 3600 * 1000;

// The executor whose thread this is, or null.
thread_local ThreadExecutor* t_executor = nullptr;

}  // namespace

Thread::~Thread() = default;

ThreadFactory::~ThreadFactory() = default;

// ---- ThreadExecutor -----------------------------------------------------------

ThreadExecutor::ThreadExecutor(std::unique_ptr<ThreadFactory> factory) : factory_(std::move(factory)) {}

ThreadExecutor::~ThreadExecutor() {
  stop();
  factory_.reset();
}

void ThreadExecutor::start() {
  if (!factory_ || thread_.joinable()) return;
  stop_.store(false);
  try {
    thread_ = std::thread(&ThreadExecutor::_execute, this);
  } catch (const std::system_error& e) {
    zv_log(ZV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", e.what());
  }
}

void ThreadExecutor::stop() {
  if (!thread_.joinable()) return;
  {
    // Under the mutex: a worker between its check of the flag and its wait
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  thread_.join();
  thread_ = std::thread();
}

bool ThreadExecutor::wait_for(uint64_t ms) {
  const auto wait = std::chrono::milliseconds(ms < kLongestWaitMs ? ms : kLongestWaitMs);
  std::unique_lock<std::mutex> lock(wake_mutex_);
  return wake_.wait_for(lock, wait, [this] { return stop_.load(); });
}

bool zv_thread_wait_ms(uint64_t ms) {
  if (t_executor) return t_executor->wait_for(ms);
  zv_sleep_ms(ms);
  return false;
}

void ThreadExecutor::_execute() {
  t_executor = this;
  int attempts = kAttempts;
  for (;;) {
    std::unique_ptr<Thread> worker;
    try {
      worker = factory_->instantiate();
    } catch (const std::exception& e) {
      zv_log(ZV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", e.what());
      return;
    } catch (...) {
      zv_log(ZV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", "unknown exception");
      return;
    }
    if (!worker) {
      zv_log(ZV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", "no worker");
      return;
    }

    const char* failure = nullptr;
    std::string text;
    try {
      while (!stop_.load()) worker->run_once();
    } catch (const std::exception& e) {
      text = e.what();
      failure = text.c_str();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure == nullptr) return;  // stopped: the worker is destroyed on the way out

    zv_log(ZV_LOG_ERR, 0, "Exception Occurred : %s", failure);
    worker.reset();
    if (--attempts <= 0) {
      zv_log(ZV_LOG_ERR, 0, "Thread killed due to too many exceptions");
      return;
    }
  }
}

// ---- ScopedTimer -----------------------------------------------------------------

ScopedTimer::ScopedTimer(const char* block_name) {
  if (zv_log_level_get() > 3) {
    name = block_name;
    start = zvi_time_monotonic_ms();
  }
}

ScopedTimer::~ScopedTimer() {
  if (zv_log_level_get() <= 3) return;
  zv_log(ZV_LOG_INFO, 0, "Timed [%s] [%llu] ms", name ? name : "",
         static_cast<unsigned long long>(zvi_time_monotonic_ms() - start));
}

// ---- Timer -------------------------------------------------------------------------

uint64_t Timer::now() {
  struct timespec ts;
  uint64_t reading = 0;
  if (zv_clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    reading = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  }
  static const uint64_t base = reading;  // set once, by the first call
  return reading >= base ? reading - base : 0;
}

Timer::Timer(unsigned long interval) : interval_(interval), deadline_(now() + interval) {}

bool Timer::has_elapsed() const { return now() >= deadline_; }

void Timer::reset() { deadline_ = now() + interval_; }
