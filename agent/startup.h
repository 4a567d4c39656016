// The life of brivexd up to the collector loop.
#ifndef BRIVEX_AGENT_STARTUP_H
#define BRIVEX_AGENT_STARTUP_H

// Whole start-up sequence. Answers 1, 2 or 3 on the start-up failures (no
// segment, bad tenant, no pid file); otherwise the process ends through
// exit.
int brivexd_main(int argc, char** argv);

// 1 when the effective user belongs to the named group.
int is_user_in_group(const char* name);

// True when the tenant holds only decimal digits and "."; logs the two
// tenant lines otherwise.
bool _check_tenant_id(const char* tenant, const char* cfg_file);

// The -d level. Written once at start-up.
extern int g_debug;

#endif  // BRIVEX_AGENT_STARTUP_H
