// The polled data's side of the JMX collection: the JMX thread takes its
// commands from the polled-data configuration and hands its results to the
// results store, and a command with the event "jmx_bean_list" asks the JMX
// thread for a bean list.
//
//   pd_jmx_install();   // once at start-up, before the JMX thread starts
#ifndef BRIVEX_POLLED_PD_JMX_H
#define BRIVEX_POLLED_PD_JMX_H

#include <vector>

#include "polled/port_server.h"

// Installs the command source, the result sink (pd_results_add_jmx) and the
// bean-list hook of the scheduler. Main thread, before the JMX thread runs.
void pd_jmx_install();

// The JMX commands in force (pd_config_jmx_get), copied; a command without a
// name is skipped, a missing text becomes empty. JMX thread only (tests: a
// thread while no JMX thread runs).
std::vector<ZvJmxCommand> pd_jmx_commands();

#endif  // BRIVEX_POLLED_PD_JMX_H
