#include "logmon/detail_reader.h"

#include <poll.h>

#include "logmon/log_monitor.h"

void* zv_log_details_thread(void* arg) {
  (void)arg;
  while (!zv_log_should_thread_stop()) {
    struct pollfd p = {zv_log_stop_fd(), POLLIN, 0};
    if (p.fd >= 0) {
      poll(&p, 1, 60000);
    } else {
      poll(nullptr, 0, 1000);
    }
  }
  return nullptr;
}
