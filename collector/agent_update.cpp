#include "collector/agent_update.h"

// Updates and plugins come with the package installer; until then there is
// nothing to install.
void _do_collector_update() {}

void update_plugins_dir() {}

// Comes later with the package installer.
bool reload_plugins_dir() { return true; }
