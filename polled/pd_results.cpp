#include "polled/pd_results.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "polled/pd_config.h"

namespace {

// One result group node.
struct PdResultGroup {
  uint64_t groupid;
  int32_t received;
  int32_t expected;
  pd_results_t* head;
  PdResultGroup* next;
};

std::mutex g_results_mutex;
PdResultGroup* g_result_groups = nullptr;
uint64_t g_sequence = 0;
size_t g_held_count = 0;
size_t g_held_bytes = 0;
size_t g_max_bytes = kPdResultsMaxBytes;
// Drops not logged yet, and when the last drop was logged (monotonic ms).
size_t g_dropped = 0;
uint64_t g_dropped_logged_ms = 0;
constexpr uint64_t kDropLogIntervalMs = 60000;

// The time between two deliveries of the results: the summary period, or
// the collection period without summaries (read on any thread, as a reload
// may store them).
uint64_t _delivery_period_ms() {
  const uint32_t summary = __atomic_load_n(&zv_config.summary_period_ms, __ATOMIC_RELAXED);
  return summary != 0 ? summary : __atomic_load_n(&zv_config.collect_period_ms, __ATOMIC_RELAXED);
}

size_t _bytes(const pd_results_t* r) {
  return sizeof *r + (r->name ? strlen(r->name) : 0) + (r->value ? strlen(r->value) : 0) +
         (r->vm_name ? strlen(r->vm_name) : 0);
}

void _free_one(pd_results_t* r) {
  free(r->name);
  free(r->value);
  free(r->vm_name);
  free(r);
}

bool _holds_name(const PdResultGroup* group, const char* name) {
  for (const pd_results_t* r = group->head; r; r = r->next) {
    if (strcmp(r->name, name) == 0) return true;
  }
  return false;
}

// The first node that takes a result of name: any node of group 0, else the
// first node of the group that does not hold a result of that name yet.
PdResultGroup* _taker_locked(uint64_t groupid, const char* name) {
  for (PdResultGroup* group = g_result_groups; group; group = group->next) {
    if (group->groupid == groupid && (groupid == 0 || !_holds_name(group, name))) return group;
  }
  return nullptr;
}

// Drops the oldest results while more bytes than the bound are held, but
// keeps the newest kept ones; answers how many went.
size_t _enforce_bound_locked(size_t kept) {
  size_t dropped = 0;
  while (g_held_bytes > g_max_bytes && g_held_count > kept) {
    pd_results_t** oldest = nullptr;
    PdResultGroup* owner = nullptr;
    for (PdResultGroup* group = g_result_groups; group; group = group->next) {
      for (pd_results_t** at = &group->head; *at; at = &(*at)->next) {
        if (!oldest || (*at)->sequence < (*oldest)->sequence) {
          oldest = at;
          owner = group;
        }
      }
    }
    if (!oldest) break;
    pd_results_t* victim = *oldest;
    *oldest = victim->next;
    owner->received -= 1;
    g_held_count -= 1;
    g_held_bytes -= _bytes(victim);
    _free_one(victim);
    dropped += 1;
  }
  return dropped;
}

}  // namespace

bool pd_results_process(const char* name, unsigned long groupid, const char* value, int code,
                        const timeval* start, int pid, const char* vm_name, bool is_jmx) {
  if (!name || !value || !start) return false;
  auto* result = static_cast<pd_results_t*>(calloc(1, sizeof(pd_results_t)));
  if (!result) return false;
  result->name = strdup(name);
  result->value = strdup(value);
  result->vm_name = vm_name ? strdup(vm_name) : nullptr;
  if (!result->name || !result->value || (vm_name && !result->vm_name)) {
    _free_one(result);
    return false;
  }
  result->pid = pid;
  result->groupid = groupid;
  result->code = code;
  result->start_sec = start->tv_sec;
  result->start_usec = start->tv_usec;
  result->is_jmx = is_jmx ? 1 : 0;

  // Counted before the lock: the configuration has its own.
  const size_t one_period = pd_config_runs_within(_delivery_period_ms());
  size_t dropped = 0;
  size_t max_bytes = 0;
  {
    std::unique_lock<std::mutex> lock(g_results_mutex);
    PdResultGroup* taker = _taker_locked(groupid, name);
    if (!taker) {
      int expected = 0;
      if (groupid != 0) {
        // Looked up without the results lock: it takes the configuration's
        // lock and logs when the group is unknown.
        lock.unlock();
        expected = pd_cmd_group_count_get(groupid);
        lock.lock();
        taker = _taker_locked(groupid, name);
      }
      if (!taker) {
        taker = new PdResultGroup{groupid, 0, expected, nullptr, nullptr};
        PdResultGroup** tail = &g_result_groups;
        while (*tail) tail = &(*tail)->next;
        *tail = taker;
      }
    }
    result->sequence = ++g_sequence;
    result->next = taker->head;
    taker->head = result;
    taker->received += 1;
    g_held_count += 1;
    g_held_bytes += _bytes(result);
    g_dropped += _enforce_bound_locked(one_period);
    const uint64_t now_ms = zvi_time_monotonic_ms();
    if (g_dropped > 0 && (g_dropped_logged_ms == 0 || now_ms - g_dropped_logged_ms >= kDropLogIntervalMs)) {
      dropped = g_dropped;
      g_dropped = 0;
      g_dropped_logged_ms = now_ms;
      max_bytes = g_max_bytes;
    }
  }
  if (dropped > 0) {
    zv_log(ZV_LOG_WARN, 0,
           "polled data: %zu undelivered results dropped (at most %zu bytes kept beyond the %zu "
           "newest results, one period's)",
           dropped, max_bytes, one_period);
  }
  return true;
}

bool pd_results_add_jmx(const char* name, unsigned long groupid, const char* value, int code,
                        const timeval& start, int pid, const char* vm_name) {
  return pd_results_process(name, groupid, value, code, &start, pid, vm_name, true);
}

pd_results_t* pd_results_get() {
  pd_results_t* chain = nullptr;
  pd_results_t** tail = &chain;
  std::lock_guard<std::mutex> lock(g_results_mutex);
  for (PdResultGroup* group = g_result_groups; group; group = group->next) {
    if (!group->head) continue;
    if (group->groupid != 0 && group->received != group->expected) continue;
    *tail = group->head;
    while (*tail) {
      g_held_count -= 1;
      g_held_bytes -= _bytes(*tail);
      tail = &(*tail)->next;
    }
    group->head = nullptr;
    group->received = 0;
  }
  return chain;
}

void pd_results_free(pd_results_t* chain) {
  while (chain) {
    pd_results_t* next = chain->next;
    _free_one(chain);
    chain = next;
  }
}

void pd_results_cleanup() {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  while (g_result_groups) {
    PdResultGroup* next = g_result_groups->next;
    pd_results_free(g_result_groups->head);
    delete g_result_groups;
    g_result_groups = next;
  }
  g_held_count = 0;
  g_held_bytes = 0;
  g_dropped = 0;
  g_dropped_logged_ms = 0;
}

size_t pd_results_count() {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  return g_held_count;
}

size_t pd_results_bytes() {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  return g_held_bytes;
}

void pd_results_set_max_bytes(size_t max_bytes) {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  g_max_bytes = max_bytes ? max_bytes : kPdResultsMaxBytes;
}
