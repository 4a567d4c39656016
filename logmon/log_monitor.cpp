#include "logmon/log_monitor.h"

// Log sources come with the log configuration; until then there are no
// threads to start or stop.
void start_log_threads() {}

void stop_log_threads() {}
