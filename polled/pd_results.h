// The polled-data results store: one result per finished run of a script
// command or JMX query, kept by result group until the data collection takes
// them into the next data directory.
//
//   timeval start; gettimeofday(&start, nullptr);
//   pd_results_process(name, groupid, output, code, &start, 0, nullptr, false);
//   ...
//   pd_results_t* chain = pd_results_get();      // data collector thread
//   for (pd_results_t* r = chain; r; r = r->next) ...
//   pd_results_free(chain);
//
// Threads: every function may be called from any thread; the store is
// guarded by the results mutex. Results of group 0 are deliverable at once,
// those of another group when as many are held as the configuration has
// commands in the group (pd_cmd_group_count_get).
//
// What waits is bounded by bytes (the records with their names and values):
// past kPdResultsMaxBytes the oldest results are dropped, but never the
// newest as many as the configured commands produce between two deliveries
// (one summary period, or one collection period without summaries;
// pd_config_runs_within). So a summary period's results all reach their
// summary whatever their number, and what is never delivered (a group that
// never completes, a data file layout that does not take polled data) stays
// within the bound beyond that. A drop is logged (at most once a minute).
#ifndef BRIVEX_POLLED_PD_RESULTS_H
#define BRIVEX_POLLED_PD_RESULTS_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// One finished run (zero-filled; strings owned).
struct pd_results_t {
  pd_results_t* next;
  char* name;
  char* vm_name;  // JMX: the virtual machine's name; null for scripts
  int64_t pid;    // JMX: the Java process; 0 for scripts
  uint64_t groupid;
  char* value;
  int32_t code;
  int64_t start_sec;
  int64_t start_usec;
  uint8_t is_jmx;
  uint64_t sequence;  // order of arrival in the store (the oldest is dropped first)
};

// The largest upload the agent can be configured to send (MaxUploadSize at
// its maximum): more waiting than that is more than one upload could carry.
constexpr size_t kPdResultsMaxBytes = 20u << 20;

// Stores a result (name, value and vm_name are copied): true when stored.
// A null name, value or start stores nothing.
bool pd_results_process(const char* name, unsigned long groupid, const char* value, int code,
                        const timeval* start, int pid, const char* vm_name, bool is_jmx);

// A JMX query's result (for the JMX collection): the same as
// pd_results_process(name, groupid, value, code, &start, pid, vm_name, true).
bool pd_results_add_jmx(const char* name, unsigned long groupid, const char* value, int code,
                        const timeval& start, int pid, const char* vm_name);

// Every deliverable result, detached from the store (free with
// pd_results_free); null when there is none.
pd_results_t* pd_results_get();

// Frees a chain with its strings.
void pd_results_free(pd_results_t* chain);

// Frees every group node and every result held.
void pd_results_cleanup();

// Results held now (tests and the diagnostic view).
size_t pd_results_count();

// Bytes held now (tests).
size_t pd_results_bytes();

// Replaces the byte bound (tests); 0 restores kPdResultsMaxBytes.
void pd_results_set_max_bytes(size_t max_bytes);

#endif  // BRIVEX_POLLED_PD_RESULTS_H
