// Worker threads and timing helpers.
//
// A ThreadExecutor runs one worker (a Thread built by its ThreadFactory) on
// its own operating-system thread, calling run_once() until stop() is asked.
// A worker whose run_once() throws is thrown away and rebuilt from the
// factory; the third failure within one start() ends the thread.
//
//   ThreadExecutor executor(std::make_unique<MyWorkerFactory>());
//   executor.start();   // main thread
//   ...
//   executor.stop();    // blocks until the current run_once() returns
//
// start() and stop() are called from one thread only (the main thread); the
// executor has no lock. The stop flag is the only state shared with the
// worker thread: written by start()/stop(), read by the worker before each
// run_once().
#ifndef BRIVEX_BASE_THREAD_EXECUTOR_H
#define BRIVEX_BASE_THREAD_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

// One periodic worker. run_once() performs one step and returns; the worker
// paces itself (it sleeps inside run_once() until its next deadline).
// Failures leave run_once() as exceptions of the std::runtime_error family.
class Thread {
 public:
  virtual ~Thread();
  virtual void run_once() = 0;
};

// Builds a fresh worker for every start and restart of an executor. May
// throw a std::runtime_error when the worker cannot be built.
class ThreadFactory {
 public:
  virtual ~ThreadFactory();
  virtual std::unique_ptr<Thread> instantiate() = 0;
};

// Runs the workers of one factory on one thread; see the top of this file.
class ThreadExecutor {
 public:
  // Takes the factory (owned for the executor's whole life); no thread yet.
  explicit ThreadExecutor(std::unique_ptr<ThreadFactory> factory);
  // stop(), then the factory is deleted.
  ~ThreadExecutor();

  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  // Starts the worker thread with three attempts. Does nothing without a
  // factory or while a thread is held (running, or finished by itself and
  // not yet collected by stop()).
  void start();

  // Sets the stop flag and joins the thread (waiting for the current
  // run_once() to return and the worker to be destroyed); does nothing
  // when no thread is held. Afterwards start() may run a fresh thread.
  void stop();

 private:
  // The thread function: the restart policy.
  void _execute();

  std::unique_ptr<ThreadFactory> factory_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Logs "Timed [name] [ms] ms" (info) when it goes out of scope, if the agent
// log level is above 3 (info or debug); otherwise it costs one level check
// at each end and logs nothing.
//
//   { ScopedTimer timer("run"); ...; }
class ScopedTimer {
 public:
  // Leaves start 0 and name null; the caller may fill them in.
  ScopedTimer() = default;
  // Fills in name and start (zvi_time_monotonic_ms()) when the level is above 3.
  explicit ScopedTimer(const char* block_name);
  ~ScopedTimer();

  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

  uint64_t start = 0;          // monotonic ms
  const char* name = nullptr;  // text of the timed block, not owned
};

// A deadline on a microsecond monotonic clock.
class Timer {
 public:
  // Microseconds since a process-wide base taken from the monotonic clock at
  // the first call (which answers 0). A failed clock read counts as 0.
  static uint64_t now();

  // interval in microseconds; the deadline is now() + interval.
  explicit Timer(unsigned long interval);
  ~Timer() = default;

  // True once now() has reached the deadline.
  bool has_elapsed() const;
  // Deadline = now() + interval.
  void reset();

 private:
  uint64_t interval_;
  uint64_t deadline_;
};

#endif  // BRIVEX_BASE_THREAD_EXECUTOR_H
