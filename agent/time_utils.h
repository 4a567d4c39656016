// Clocks and time helpers.
#ifndef BRIVEX_AGENT_TIME_UTILS_H
#define BRIVEX_AGENT_TIME_UTILS_H

#include <cstdint>

// Sleeps ms milliseconds, resuming after signals until the time has passed.
void zv_sleep_ms(uint64_t ms);

#endif  // BRIVEX_AGENT_TIME_UTILS_H
