// Worker threads and timing helpers.
//
// A ThreadExecutor runs one worker (a Thread built by its ThreadFactory) on
// its own operating-system thread, calling run_once() until stop() is asked.
// A worker whose run_once() throws is thrown away and rebuilt from the
// factory; the third failure within one start() ends the thread.
//
// A worker never sleeps: it waits for its next deadline with
// zv_thread_wait_ms() (or the executor's wait_for()), which stop() cuts
// short, so stop() returns as soon as the step in progress is done, never
// after a sleep.
//
//   void MyWorker::run_once() {
//     do_step();
//     if (zv_thread_wait_ms(next_deadline_ms())) return;  // stop was asked
//   }
//
//   ThreadExecutor executor(std::make_unique<MyWorkerFactory>());
//   executor.start();   // main thread
//   ...
//   executor.stop();    // wakes the waiting worker, joins it
//
// start() and stop() are called from one thread only (the main thread). The
// stop signal (an atomic flag, with a mutex and a condition variable for the
// waits) is the only state shared with the worker thread: written by
// start()/stop(), read by the worker before each run_once() and by its
// waits. Every thread the agent starts waits this way, never with a sleep.
#ifndef BRIVEX_BASE_THREAD_EXECUTOR_H
#define BRIVEX_BASE_THREAD_EXECUTOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// One periodic worker. run_once() performs one step and returns; the worker
// paces itself (it waits inside run_once() until its next deadline, with
// zv_thread_wait_ms so that a stop wakes it).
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

  // Sets the stop flag, wakes a worker waiting in wait_for() and joins the
  // thread (waiting for the current run_once() to return and the worker to
  // be destroyed); does nothing when no thread is held. Afterwards start()
  // may run a fresh thread.
  void stop();

  // Whether a thread is held (running, or finished by itself and not yet
  // collected by stop()).
  bool running() const { return thread_.joinable(); }

  // Waits up to ms milliseconds (at most 30 days), or until stop() is asked;
  // answers true when stop was asked (at once when it already was). Called
  // on the worker thread.
  bool wait_for(uint64_t ms);

 private:
  // The thread function: the restart policy.
  void _execute();

  std::unique_ptr<ThreadFactory> factory_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;  // guards nothing but the waits on wake_
  std::condition_variable wake_;
};

// On a thread run by a ThreadExecutor: that executor's wait_for(ms). On any
// other thread: sleeps ms (zv_sleep_ms) and answers false.
bool zv_thread_wait_ms(uint64_t ms);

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
