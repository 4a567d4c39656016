#include "output/upload_files.h"

std::atomic<int> g_new_upload_files{0};
