#include "proc/shm_segment.h"

// The segment comes with the shared-memory work; until then start-up goes on
// as if it were attached.
int zv_shm_init(int create) {
  (void)create;
  return 1;
}
