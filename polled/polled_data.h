// Polled data: commands fetched from the collector and run on schedules.
// The parts: polled/pd_config.h (the configuration and its mailboxes),
// polled/pd_scheduler.h (the primary thread and its workers), polled/pd_run.h
// (one run), polled/pd_results.h (the results until the next data file).
#ifndef BRIVEX_POLLED_POLLED_DATA_H
#define BRIVEX_POLLED_POLLED_DATA_H

#include "config/config.h"

// Fetches the polled-data configuration: 0 failed, 1 new configuration (in
// *text, the previous text freed), 2 unchanged. The caller keeps the text.
int zv_get_polled_config(char** text, const collect_config& config);

// Parses a configuration text (null means none; the test configuration's
// polled_data_config file wins when set) and installs its lists: a text
// without "commands" installs two empty lists (the scheduler keeps running
// the commands it has; the JMX side stops).
void pd_config_process(char* text);

// Starts the scheduler's primary thread (nothing when it runs already).
void pd_start();

// Stops the scheduler: running commands have their process groups ended,
// the workers and the primary thread are joined.
void pd_stop();

// Frees every result held.
void pd_results_cleanup();

// JMX thread: restarts it when port differs from its copy (1, 0 when it
// could not be created), stops it, and tells it of a new polled-data
// configuration (polled/port_server.cpp).
int zv_jmx_thread_restart_if_needed(port_thread_info_type* port);
void zv_jmx_thread_stop();
void zv_jmx_config_update();

// The polled-data configuration text held now (owned here), or null.
char*& zv_pd_config_text();

// Set when the configuration could not be fetched at start-up; the collector
// loop asks again later. Main thread only.
extern bool g_pd_config_retry;

#endif  // BRIVEX_POLLED_POLLED_DATA_H
