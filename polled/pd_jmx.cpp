#include "polled/pd_jmx.h"

#include <sys/time.h>

#include "polled/pd_config.h"
#include "polled/pd_results.h"
#include "polled/pd_scheduler.h"

namespace {

std::string _text(const char* s) { return s ? s : ""; }

bool _store_result(const char* name, unsigned long groupid, const char* output, int code,
                   const struct timeval* start, int pid, const char* vm_name) {
  if (!start) return false;
  return pd_results_add_jmx(name, groupid, output, code, *start, pid, vm_name);
}

}  // namespace

std::vector<ZvJmxCommand> pd_jmx_commands() {
  std::vector<ZvJmxCommand> out;
  for (const _pd_cmds_t* cmd = pd_config_jmx_get(); cmd; cmd = cmd->next) {
    if (!cmd->name) continue;
    ZvJmxCommand c;
    c.name = cmd->name;
    c.groupid = cmd->groupid;
    c.interval_s = cmd->interval_s;
    c.username = _text(cmd->username);
    c.process = _text(cmd->jmx_process);
    c.object = _text(cmd->jmx_object);
    c.attribute = _text(cmd->jmx_attribute);
    c.subattribute = _text(cmd->jmx_subattribute);
    c.warn_threshold = _text(cmd->warn_threshold);
    c.crit_threshold = _text(cmd->crit_threshold);
    out.push_back(std::move(c));
  }
  return out;
}

void pd_jmx_install() {
  zv_jmx_set_command_source(pd_jmx_commands);
  zv_jmx_set_result_sink(_store_result);
  pd_set_jmx_bean_list_hook(zv_jmx_bean_list_request);
}
