#include "collector/collector.h"

#include "agent/signals.h"
#include "agent/time_utils.h"

// Collector requests come with the HTTPS layer; until then every request
// fails as if the collector were unreachable.
int _do_config(int kind, const char* front_end_host, const char* collector_id,
               const char* tenant) {
  (void)kind;
  (void)front_end_host;
  (void)collector_id;
  (void)tenant;
  return 0;
}

long _do_collector(const char* front_end_host, const char* collector_id, const char* tenant) {
  (void)front_end_host;
  (void)collector_id;
  (void)tenant;
  return 0;
}

void _collector_alive(const char* front_end_host, const char* collector_id, const char* tenant,
                      const char* host_name) {
  (void)front_end_host;
  (void)collector_id;
  (void)tenant;
  (void)host_name;
}

void _post_time(const char* front_end_host, const char* collector_id, const char* tenant,
                const char* host_name) {
  (void)front_end_host;
  (void)collector_id;
  (void)tenant;
  (void)host_name;
}

// Uploads, commands and pruning come with the collector loop; until then a
// pass only takes the pending signals.
void _collector_loop() {
  for (;;) {
    _process_pending_signals();
    zv_sleep_ms(1000);
  }
}
