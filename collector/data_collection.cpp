#include "collector/data_collection.h"

// The operations are defined with the data layer (data/data_directory.cpp,
// data/disk_budget.cpp); nothing of them is specific to the collector.
