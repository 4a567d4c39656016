// The System V shared-memory record segment filled by the intercept library.
#ifndef BRIVEX_PROC_SHM_SEGMENT_H
#define BRIVEX_PROC_SHM_SEGMENT_H

// Attaches the record segment (create 0), or also creates it (create 1);
// nonzero when the segment is attached.
int zv_shm_init(int create);

#endif  // BRIVEX_PROC_SHM_SEGMENT_H
