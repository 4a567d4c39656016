// Log collection: log sources and their monitor threads.
#ifndef BRIVEX_LOGMON_LOG_MONITOR_H
#define BRIVEX_LOGMON_LOG_MONITOR_H

// Starts the monitor threads of the log configuration in force.
void start_log_threads();

// Stops them.
void stop_log_threads();

#endif  // BRIVEX_LOGMON_LOG_MONITOR_H
