#include "collector/data_collection.h"

// The data directory work comes with the data files; until then there is
// nothing to clean or write.
void zv_data_collect_cleanup(const char* dir) { (void)dir; }

void zv_data_create_system_file(bool refresh_cache) { (void)refresh_cache; }
