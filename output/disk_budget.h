// The disk budget of the data directory: every producer of upload items asks
// zv_should_create_data before it writes one.
//
//   if (!zv_should_create_data(zv_config.disk_space_prune_old)) return;  // skip this item
//
// The checks read zv_config (data_dir, disk_space_mb, disk_space_time_hours)
// without a lock and keep no state; any thread may call them.
#ifndef BRIVEX_OUTPUT_DISK_BUDGET_H
#define BRIVEX_OUTPUT_DISK_BUDGET_H

#include <cstdint>

// Free KiB below which nothing more is written.
inline constexpr uint64_t kZvMinFreeKb = 10240;

// True when the data directory's file system has at least kZvMinFreeKb free
// and the directory uses no more than DiskSpace megabytes. Each failing
// condition is logged (error) with the directory and answers false: the free
// space cannot be read, the usage cannot be measured, too little is free, or
// the budget is spent.
[[nodiscard]] bool zv_avail_disk_space();

// True when the oldest upload entry of the data directory (the alphabetically
// first name beginning with "brivex-") is younger than DiskSpaceTime hours.
// An empty or unreadable directory, or an oldest name without a time, answers
// true.
[[nodiscard]] bool zv_avail_disk_space_time();

// Age in whole hours of an upload entry name ("brivex-%Y-%m-%d-H%H-M%M-S%S..."),
// measured at now_unix_sec; -1 when the name carries no time.
int64_t zv_upload_name_age_hours(const char* name, int64_t now_unix_sec);

// true when force (pruning makes room later); otherwise zv_avail_disk_space()
// and, only when that holds, zv_avail_disk_space_time().
[[nodiscard]] bool zv_should_create_data(bool force);

#endif  // BRIVEX_OUTPUT_DISK_BUDGET_H
