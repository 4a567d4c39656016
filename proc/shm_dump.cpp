#include "proc/shm_dump.h"

// The report comes with the shared-memory segment; until then it is empty.
void zv_shmem_dump(FILE* stream, int argc, char** argv) {
  (void)stream;
  (void)argc;
  (void)argv;
}
