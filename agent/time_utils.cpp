#include "agent/time_utils.h"

#include <cerrno>
#include <ctime>

void zv_sleep_ms(uint64_t ms) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
