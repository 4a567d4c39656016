// The polled-data configuration: the collector's list of commands, fetched
// with the multipart sync request, parsed into command records and handed to
// their consumers through two single-slot mailboxes.
//
//   char*& text = zv_pd_config_text();
//   if (zv_get_polled_config(&text, zv_config) == 1) pd_config_process(text);
//   ...
//   // scheduler thread:
//   if (auto* list = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange))) ...
//
// The HTTPS requests belong to the collector library, above this one: it
// installs them with zv_pd_set_http_hooks at start-up. Without hooks every
// fetch fails (0) and every download gives nothing.
//
// Threads: pd_config_process runs on the main thread (collector loop, reload
// signal). The mailboxes are the only link to the scheduler (pdr_xchange) and
// the JMX thread (jmx_xchange); the group counts are guarded by their own
// mutex and may be read from any thread (pd_cmd_group_count_get).
#ifndef BRIVEX_POLLED_PD_CONFIG_H
#define BRIVEX_POLLED_PD_CONFIG_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "polled/ccronexpr.h"

// One configured command (zero-filled when created; every text is an owned
// malloc'd string or null).
struct _pd_cmds_t {
  _pd_cmds_t* next;        // run list, ascending next_run_ms
  _pd_cmds_t* queue_next;  // dispatch queue of the scheduler
  _pd_cmds_t* group_next;  // next command of the same group
  uint32_t generation;     // configuration that made the record
  uint64_t next_run_ms;    // monotonic time of the next run
  uint64_t interval_s;     // numeric interval; 0 for cron and one-shot
  char* cron_text;         // the interval when it is a cron expression
  cron_expr cron;
  uint64_t run_count;
  uint64_t groupid;
  char* name;
  char* shell;             // interpreter command line that runs script (optional)
  char* event;             // "jmx_bean_list" instead of a script
  char* script;            // script text, or the whole command line without shell
  char* url;
  char* username;
  char* group;
  char* jmx_process;
  char* jmx_object;
  char* jmx_attribute;
  char* jmx_subattribute;
  char* warn_threshold;
  char* crit_threshold;
  // Set by _pd_config_process_super: the command runs as username through
  // su (root agent, another user than the agent's own).
  bool switch_user;
};

// Privilege-switch forms; this platform uses ZV_SUPER_SU.
enum ZV_SUPER_TYPE : int {
  ZV_SUPER_RUNUSER = 0,
  ZV_SUPER_SUDO = 1,
  ZV_SUPER_SU = 2,
  ZV_SUPER_NONE = 3,
};

// A single-slot mailbox: at most one pending message (the head of a list).
struct msg_exchange_t {
  std::atomic<void*> word{nullptr};
};

// Installs message; *previous receives a message installed before and never
// taken (the caller frees it), else null. Never blocks.
void msg_exchange_msg_set(msg_exchange_t* box, void* message, void** previous);
// Takes the pending message (the box is empty afterwards), or null.
void* msg_exchange_msg_get(msg_exchange_t* box);

// Script list for the scheduler, JMX list for the JMX thread. An empty list
// is sent as one zero-filled record (no name).
extern msg_exchange_t pdr_xchange;
extern msg_exchange_t jmx_xchange;

// What the collector's HTTPS request answered: the status (0 none), the
// body, libcurl's error text.
struct ZvPdHttpAnswer {
  long status = 0;
  std::string body;
  std::string error;
};
// POSTs a multipart form (parts in order) to url with the header "Expect:"
// empty; false when a part could not be added (nothing was sent).
using ZvPdPostFormHook = bool (*)(const char* url,
                                  const std::vector<std::pair<std::string, std::string>>& parts,
                                  ZvPdHttpAnswer* answer);
// GETs url with peer and host-name verification on whatever RequireWebCert
// says, after copying the debug level into the shared control block.
using ZvPdGetHook = void (*)(const char* url, ZvPdHttpAnswer* answer);
struct ZvPdHttpHooks {
  ZvPdPostFormHook post_form = nullptr;
  ZvPdGetHook get = nullptr;
};
void zv_pd_set_http_hooks(const ZvPdHttpHooks& hooks);

// Fetches the configuration into directory/file_name (created or truncated,
// mode 0664): 0 failed, 1 new, 2 unchanged. A null directory or file name
// logs "invalid file_name or path" and answers 0.
int zv_get_polled_config_to_file(const char* directory, const char* file_name,
                                 const collect_config& config);

// The JMX list in force: a pending list from jmx_xchange replaces (and frees)
// the one taken before; an empty-list record makes it null. JMX thread only.
_pd_cmds_t* pd_config_jmx_get();

// Checks a script command's user and marks it to run as that user (root agent
// only; a command without username, or an agent that is not root, runs as the
// agent's own user). False when the user name is refused: not a plain
// account name ([A-Za-z0-9._-], not beginning with "-", at most 32
// characters, an optional final "$") or not in the password database.
bool _pd_config_process_super(_pd_cmds_t* cmd, ZV_SUPER_TYPE type);

// Frees a list following next, with every owned string.
void _pd_config_cleanup_cmds(_pd_cmds_t* list);

// The number of commands of groupid in the configuration in force; a group
// that is not there logs "error: groupid %u, not found" and gives 0.
int pd_cmd_group_count_get(unsigned long groupid);

// The monotonic millisecond at which the wall clock reaches the next time of
// cron after now (the boundary itself, to the millisecond); 0 when none.
uint64_t pd_cron_next_run_ms(const cron_expr* cron);

// The number of results that the commands of the configuration in force
// (scripts and JMX queries) produce between two deliveries period_ms apart:
// per command the runs that start within one period and one more (a run that
// began before a delivery and ended after it); a one-shot command counts 1.
// Cron expressions are counted from now. 0 for a period of 0. Any thread.
size_t pd_config_runs_within(uint64_t period_ms);

// The configuration generation counter (raised by every configuration with
// "commands").
uint32_t pd_config_generation();

// Whether name is a plain account name (the syntax rule above, no lookup).
bool zv_pd_user_name_valid(const char* name);

#endif  // BRIVEX_POLLED_PD_CONFIG_H
