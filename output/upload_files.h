// Items published for upload since the collector loop last looked.
#ifndef BRIVEX_OUTPUT_UPLOAD_FILES_H
#define BRIVEX_OUTPUT_UPLOAD_FILES_H

#include <atomic>

// Producers (the data collector, log and diagnostic writers) add one per
// published item; the collector loop resets it when it lists the directory.
extern std::atomic<int> g_new_upload_files;

#endif  // BRIVEX_OUTPUT_UPLOAD_FILES_H
