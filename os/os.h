// The operating-system layer: process information and system metrics.
#ifndef BRIVEX_OS_OS_H
#define BRIVEX_OS_OS_H

// Nothing to prepare on this platform; answers 0.
int zv_os_init();

#endif  // BRIVEX_OS_OS_H
