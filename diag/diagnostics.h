// The diagnostic bundle.
#ifndef BRIVEX_DIAG_DIAGNOSTICS_H
#define BRIVEX_DIAG_DIAGNOSTICS_H

#include <string>

#include "config/config.h"

// Builds a bundle below directory; the path of the tar archive before
// compression (the compressed file is that path + ".gz"), or an empty text
// when no bundle could be made.
std::string zv_diag_handler(const collect_config& config, const char* directory);

// Builds a bundle in the data directory and publishes it for upload.
void zv_upload_diag(const collect_config& config);

#endif  // BRIVEX_DIAG_DIAGNOSTICS_H
