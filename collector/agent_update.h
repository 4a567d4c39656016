// Agent self-update and plugins.
#ifndef BRIVEX_COLLECTOR_AGENT_UPDATE_H
#define BRIVEX_COLLECTOR_AGENT_UPDATE_H

// Installs the downloaded package and restarts the service.
void _do_collector_update();

// Installs staged plugins once, at start-up.
void update_plugins_dir();

// Refreshes the git-managed plugins directory (command 8); true when its
// commands could be started (comes with the package installer).
bool reload_plugins_dir();

#endif  // BRIVEX_COLLECTOR_AGENT_UPDATE_H
