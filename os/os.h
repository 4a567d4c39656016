// The operating-system layer: process information and system metrics.
//
// Every reading of procfs and sysfs goes through the operations of this
// folder. The readers take their root directories from one place, set here:
// the live system uses "/proc" and "/sys"; tests point them at a fixture tree
// of files in the same formats.
//
//   zv_os_set_roots(BRIVEX_SOURCE_DIR "/os/testdata/basic/proc",
//                   BRIVEX_SOURCE_DIR "/os/testdata/basic/sys");
//   ...
//   zv_os_set_roots(nullptr, nullptr);   // back to the live system
#ifndef BRIVEX_OS_OS_H
#define BRIVEX_OS_OS_H

// Nothing to prepare on this platform; answers 0.
int zv_os_init();

// No clock to set up on this platform; answers 0.
int zv_os_get_clock_hz();

// Sets the procfs and sysfs roots (a null or empty root restores "/proc" or
// "/sys"; roots longer than 255 bytes are refused and leave the old root).
// Call it before other threads use the layer (start-up or a test's set-up):
// the roots are read without a lock. Cached readings of the old roots (boot
// time) are forgotten.
void zv_os_set_roots(const char* proc_root, const char* sys_root);

// The current roots, without a trailing "/".
const char* zv_os_proc_root();
const char* zv_os_sys_root();

// Changes each time zv_os_set_roots runs; caches compare it with the value
// they were filled under.
unsigned zv_os_roots_generation();

#endif  // BRIVEX_OS_OS_H
