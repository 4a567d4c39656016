#include "os/os.h"

int zv_os_init() { return 0; }
