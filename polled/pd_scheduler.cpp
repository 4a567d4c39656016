#include "polled/pd_scheduler.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "polled/pd_results.h"
#include "polled/polled_data.h"

namespace {

constexpr int kMaxWorkers = 64;
constexpr uint64_t kWorkerWaitMs = 5000;
constexpr uint64_t kPrimaryWakeMs = 1000;

PdRunner g_runner = nullptr;
std::atomic<PdBeanListHook> g_bean_list_hook{nullptr};

// Primary thread only.
_pd_cmds_t* g_run_list = nullptr;

// The generation of the list in force (written by the primary, read by workers).
std::atomic<uint32_t> g_generation_in_force{0};

// Dispatch queue.
std::mutex g_queue_mutex;
std::condition_variable g_queue_cond;
_pd_cmds_t* g_queue_head = nullptr;
_pd_cmds_t* g_queue_tail = nullptr;

// Done stack (lock-free, through next).
std::atomic<_pd_cmds_t*> g_done{nullptr};

// The primary's wake-up: stop, or a command handed back.
std::mutex g_wake_mutex;
std::condition_variable g_wake_cond;
bool g_wake = false;

std::atomic<uint32_t> g_worker_generation{0};
std::atomic<bool> g_stop{false};

// Threads (pd_start, pd_stop and the primary thread).
std::mutex g_threads_mutex;
std::thread g_primary;
std::vector<std::thread> g_workers;   // the pool in force
std::vector<std::thread> g_retired;   // pools replaced, ending on their own
int g_pool_size = 0;

unsigned long long _tid() { return static_cast<unsigned long long>(syscall(SYS_gettid)); }

void _wake_primary() {
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    g_wake = true;
  }
  g_wake_cond.notify_one();
}

bool _one_shot(const _pd_cmds_t* cmd) { return !cmd->cron_text && cmd->interval_s == 0; }

bool _due(const _pd_cmds_t* cmd, uint64_t now_ms) {
  if (_one_shot(cmd)) return cmd->run_count == 0;
  return now_ms >= cmd->next_run_ms;
}

void _reschedule(_pd_cmds_t* cmd) {
  if (cmd->cron_text) {
    uint64_t next = pd_cron_next_run_ms(&cmd->cron);
    // No next time within the search limit: the command rests (a day, then
    // looks again).
    cmd->next_run_ms = next ? next : zvi_time_monotonic_ms() + 86400000ULL;
  } else if (cmd->interval_s != 0) {
    cmd->next_run_ms = zv_time_monotonic_ms_aligned(cmd->interval_s * 1000);
  }
}

void _push_done(_pd_cmds_t* cmd) {
  _pd_cmds_t* head = g_done.load(std::memory_order_relaxed);
  do {
    cmd->next = head;
  } while (!g_done.compare_exchange_weak(head, cmd, std::memory_order_release,
                                         std::memory_order_relaxed));
  _wake_primary();
}

PdRunOutcome _real_runner(const _pd_cmds_t& cmd, int worker) {
  return pd_run_command(cmd, worker, pd_scheduler_limits(), &g_stop);
}

void _worker_thread(int number, uint32_t generation) {
  while (!g_stop.load() && g_worker_generation.load() == generation) {
    pd_worker_step(number, kWorkerWaitMs);
  }
}

void _stop_pool(std::vector<std::thread>& pool) {
  for (std::thread& t : pool) {
    zv_log(ZV_LOG_INFO, 0, "PolledData : worker thread stop - 0x%016llX",
           static_cast<unsigned long long>(t.native_handle()));
    if (t.joinable()) t.join();
  }
  pool.clear();
}

void _resize_pool() {
  // Written by the main thread at a reload, read here whole.
  const int32_t setting = __atomic_load_n(&zv_config.pd_thread_count, __ATOMIC_RELAXED);
  int wanted = std::clamp(static_cast<int>(setting), 1, kMaxWorkers);
  if (wanted == g_pool_size) return;
  // The old workers end after their run or their next wait.
  uint32_t generation = g_worker_generation.fetch_add(1) + 1;
  g_queue_cond.notify_all();
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  for (std::thread& t : g_workers) g_retired.push_back(std::move(t));
  g_workers.clear();
  for (int i = 0; i < wanted; ++i) {
    g_workers.emplace_back(_worker_thread, i, generation);
    zv_log(ZV_LOG_INFO, 0, "PolledData : worker thread start - 0x%016llX",
           static_cast<unsigned long long>(g_workers.back().native_handle()));
  }
  g_pool_size = wanted;
}

void _pd_loop() {
  zv_log(ZV_LOG_INFO, 0, "PolledData : primary thread started");
  // The first pass comes at once: start-up installed a configuration before.
  for (bool first = true;; first = false) {
    if (!g_stop.load() && !first) {
      uint64_t wait = kPrimaryWakeMs;
      uint64_t next = pd_scheduler_next_due_ms();
      uint64_t now = zvi_time_monotonic_ms();
      if (next != 0) wait = next <= now ? 0 : std::min(wait, next - now);
      std::unique_lock<std::mutex> lock(g_wake_mutex);
      g_wake_cond.wait_for(lock, std::chrono::milliseconds(wait),
                           [] { return g_wake || g_stop.load(); });
      g_wake = false;
    }
    if (g_stop.load()) break;
    _resize_pool();
    pd_scheduler_cycle();
  }
  zv_log(ZV_LOG_INFO, 0, "PolledData : primary thread stopping");
  g_worker_generation.fetch_add(1);
  g_queue_cond.notify_all();
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  _stop_pool(g_workers);
  _stop_pool(g_retired);
  g_pool_size = 0;
}

}  // namespace

void pd_scheduler_set_runner(PdRunner runner) { g_runner = runner; }

void pd_scheduler_wake() { _wake_primary(); }

void pd_set_jmx_bean_list_hook(PdBeanListHook hook) { g_bean_list_hook.store(hook); }

PdRunLimits pd_scheduler_limits() {
  PdRunLimits limits;
  int32_t timeout = __atomic_load_n(&zv_config.pd_timeout_s, __ATOMIC_RELAXED);
  limits.timeout_ms = static_cast<uint64_t>(timeout > 0 ? timeout : 300) * 1000;
  return limits;
}

size_t pd_scheduler_cycle() {
  // 1. A new configuration replaces the run list; an empty one changes nothing.
  if (auto* list = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange))) {
    if (list->name) {
      _pd_config_cleanup_cmds(g_run_list);
      g_run_list = list;
      g_generation_in_force.store(list->generation);
    } else {
      _pd_config_cleanup_cmds(list);
    }
  }
  // 2. Commands handed back: those of the list in force return to it.
  _pd_cmds_t* done = g_done.exchange(nullptr, std::memory_order_acquire);
  while (done) {
    _pd_cmds_t* next = done->next;
    if (done->generation == g_generation_in_force.load()) {
      done->next = g_run_list;
      g_run_list = done;
    } else {
      done->next = nullptr;
      _pd_config_cleanup_cmds(done);
    }
    done = next;
  }
  // 3. Due commands go to the queue, in run-list order.
  const uint64_t now = zvi_time_monotonic_ms();
  size_t queued = 0;
  _pd_cmds_t** at = &g_run_list;
  std::unique_lock<std::mutex> lock(g_queue_mutex, std::defer_lock);
  while (*at) {
    _pd_cmds_t* cmd = *at;
    if (!_due(cmd, now)) {
      at = &cmd->next;
      continue;
    }
    *at = cmd->next;
    cmd->next = nullptr;
    cmd->queue_next = nullptr;
    if (!lock.owns_lock()) lock.lock();
    if (g_queue_tail) {
      g_queue_tail->queue_next = cmd;
    } else {
      g_queue_head = cmd;
    }
    g_queue_tail = cmd;
    ++queued;
  }
  if (lock.owns_lock()) {
    lock.unlock();
    g_queue_cond.notify_all();
  }
  return queued;
}

bool pd_worker_step(int worker, uint64_t wait_ms) {
  const uint32_t generation = g_worker_generation.load();
  _pd_cmds_t* cmd = nullptr;
  {
    std::unique_lock<std::mutex> lock(g_queue_mutex);
    g_queue_cond.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
      return g_queue_head || g_stop.load() || g_worker_generation.load() != generation;
    });
    if (!g_queue_head) return false;
    cmd = g_queue_head;
    g_queue_head = cmd->queue_next;
    if (!g_queue_head) g_queue_tail = nullptr;
    cmd->queue_next = nullptr;
  }
  // A command of a configuration replaced while it waited does not run.
  if (cmd->generation != g_generation_in_force.load()) {
    _push_done(cmd);
    return true;
  }
  const unsigned long long tid = _tid();
  zv_log(ZV_LOG_INFO, 0, "PolledData : Execute (tid = 0x%016llX) : Name = %s, Script = [%s]", tid,
         cmd->name, cmd->script ? cmd->script : "");
  timeval start {};
  gettimeofday(&start, nullptr);
  PdRunOutcome outcome;
  if (cmd->event) {
    if (strcmp(cmd->event, "jmx_bean_list") == 0) {
      if (PdBeanListHook hook = g_bean_list_hook.load()) hook();
    }
  } else {
    outcome = (g_runner ? g_runner : _real_runner)(*cmd, worker);
  }
  cmd->run_count += 1;
  zv_log(ZV_LOG_INFO, 0, "PolledData : Result (tid = 0x%016llX) : Name = %s, Value = [%s]", tid,
         cmd->name, outcome.output.c_str());
  pd_results_process(cmd->name, cmd->groupid, outcome.output.c_str(), outcome.code, &start, 0,
                     nullptr, false);
  _reschedule(cmd);
  _push_done(cmd);
  return true;
}

std::vector<std::string> pd_scheduler_queued_names() {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (_pd_cmds_t* cmd = g_queue_head; cmd; cmd = cmd->queue_next) names.push_back(cmd->name);
  return names;
}

uint64_t pd_scheduler_next_due_ms() {
  uint64_t next = 0;
  for (const _pd_cmds_t* cmd = g_run_list; cmd; cmd = cmd->next) {
    if (_one_shot(cmd) && cmd->run_count > 0) continue;
    if (next == 0 || cmd->next_run_ms < next) next = cmd->next_run_ms;
  }
  return next == 0 ? 0 : std::max<uint64_t>(next, 1);
}

void pd_scheduler_reset() {
  _pd_config_cleanup_cmds(g_run_list);
  g_run_list = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    while (g_queue_head) {
      _pd_cmds_t* next = g_queue_head->queue_next;
      g_queue_head->next = nullptr;
      _pd_config_cleanup_cmds(g_queue_head);
      g_queue_head = next;
    }
    g_queue_tail = nullptr;
  }
  _pd_config_cleanup_cmds(g_done.exchange(nullptr));
  g_generation_in_force.store(0);
}

void pd_start() {
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  if (g_primary.joinable()) return;
  g_stop.store(false);
  g_primary = std::thread(_pd_loop);
}

void pd_stop() {
  std::thread primary;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    if (!g_primary.joinable()) return;
    primary = std::move(g_primary);
  }
  g_stop.store(true);
  _wake_primary();
  g_queue_cond.notify_all();
  primary.join();
}
