// What the main thread does for the exit and reload signals.
#ifndef BRIVEX_AGENT_SHUTDOWN_H
#define BRIVEX_AGENT_SHUTDOWN_H

// Exit banner, optional diagnostic bundle, preload removed, polled data and
// the data collector stopped, pid file deleted, exit status 0.
[[noreturn]] void zv_exit_sequence();

// SIGUSR2: the test configuration, the polled-data configuration held and
// the agent configuration are read again. The data collector is stopped
// before the record changes and started again only when the load changes a
// setting it reads (config.h); otherwise no thread is restarted.
void zv_reload_configuration();

#endif  // BRIVEX_AGENT_SHUTDOWN_H
