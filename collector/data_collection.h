// The data directory as the collector loop sees it: upload item names,
// publishing, the data cache and the system file cache, the system
// information file and the clean-up of hidden items.
//
// The producers below the collector (the data collector thread, the log
// writers) use the same operations, so they live in the data layer
// (data/data_directory.h); this header is the collector's view of them.
#ifndef BRIVEX_COLLECTOR_DATA_COLLECTION_H
#define BRIVEX_COLLECTOR_DATA_COLLECTION_H

#include "data/data_directory.h"
#include "data/disk_budget.h"

#endif  // BRIVEX_COLLECTOR_DATA_COLLECTION_H
