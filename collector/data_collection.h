// The data directory: hidden and published upload items, caches, the
// system information file.
#ifndef BRIVEX_COLLECTOR_DATA_COLLECTION_H
#define BRIVEX_COLLECTOR_DATA_COLLECTION_H

// Removes hidden items left in dir by an earlier run.
void zv_data_collect_cleanup(const char* dir);

// Writes and publishes a system information file.
void zv_data_create_system_file(bool refresh_cache);

#endif  // BRIVEX_COLLECTOR_DATA_COLLECTION_H
