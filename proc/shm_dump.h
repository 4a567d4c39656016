// The text report of the shared-memory segment (-x shmem).
#ifndef BRIVEX_PROC_SHM_DUMP_H
#define BRIVEX_PROC_SHM_DUMP_H

#include <cstdio>

// Writes the whole report to stream; callers pass no arguments.
void zv_shmem_dump(FILE* stream, int argc, char** argv);

#endif  // BRIVEX_PROC_SHM_DUMP_H
