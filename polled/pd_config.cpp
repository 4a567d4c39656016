#include "polled/pd_config.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "base/time_utils.h"
#include "polled/pd_scheduler.h"
#include "polled/polled_data.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/path_utils.h"

msg_exchange_t pdr_xchange;
msg_exchange_t jmx_xchange;

namespace {

ZvPdHttpHooks g_hooks;

// The command groups of the configuration in force: id and count. Rebuilt by
// pd_config_process, read by the results store on worker threads.
struct PdGroup {
  uint64_t groupid;
  int32_t count;
  _pd_cmds_t* head;  // first command of the group (for the parser only)
  PdGroup* next;
};
std::mutex g_group_mutex;
PdGroup* g_groups = nullptr;
std::atomic<uint32_t> g_generation{0};

// How often each command of the configuration in force runs (scripts and
// JMX queries alike), for the results store: a cron expression, or an
// interval (0: once). Rebuilt by pd_config_process, with the count of runs
// for the last period asked (0 for none yet).
struct PdSchedule {
  uint64_t interval_s;
  bool has_cron;
  cron_expr cron;
};
std::mutex g_schedule_mutex;
std::vector<PdSchedule> g_schedules;
uint64_t g_runs_period_ms = 0;
size_t g_runs = 0;

// The runs of one command whose results can wait together for one delivery
// every period_ms: those that start within one period, and one more that
// started just before the delivery and ended after it.
size_t _runs_within(const PdSchedule& s, uint64_t period_ms, time_t now) {
  if (s.has_cron) {
    // Cron times are whole seconds: at most one run per second of the period.
    const time_t end = now + static_cast<time_t>((period_ms + 999) / 1000);
    size_t runs = 1;
    for (time_t t = cron_next(&s.cron, now - 1); t >= 0 && t < end; t = cron_next(&s.cron, t)) ++runs;
    return runs;
  }
  if (s.interval_s == 0) return 1;
  const uint64_t interval_ms = s.interval_s * 1000;
  return static_cast<size_t>((period_ms + interval_ms - 1) / interval_ms) + 1;
}

// The JMX list taken by pd_config_jmx_get (JMX thread).
_pd_cmds_t* g_jmx_list = nullptr;

constexpr const char kSyncPath[] = "https://%s/api/collector/polled_data/sync/";

// A required or taken member: a non-empty JSON string (copied into *out).
bool _string_member(JsonNode* object, const char* key, char** out) {
  char* value = nullptr;
  if (!zv_json_decode_string(zv_json_find_member(object, key), &value) || !value) return false;
  free(*out);
  *out = value;
  return true;
}

bool _all_digits(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

void _free_groups_locked() {
  while (g_groups) {
    PdGroup* next = g_groups->next;
    delete g_groups;
    g_groups = next;
  }
}

// The record joins its group (new groups go to the front).
void _join_group(_pd_cmds_t* cmd) {
  std::lock_guard<std::mutex> lock(g_group_mutex);
  PdGroup* group = g_groups;
  while (group && group->groupid != cmd->groupid) group = group->next;
  if (!group) {
    group = new PdGroup{cmd->groupid, 0, nullptr, g_groups};
    g_groups = group;
  }
  cmd->group_next = group->head;
  group->head = cmd;
  group->count += 1;
}

// Ascending next_run_ms; a record goes in front of records with its time.
void _insert_sorted(_pd_cmds_t** list, _pd_cmds_t* cmd) {
  _pd_cmds_t** at = list;
  while (*at && (*at)->next_run_ms < cmd->next_run_ms) at = &(*at)->next;
  cmd->next = *at;
  *at = cmd;
}

void _install(msg_exchange_t* box, _pd_cmds_t* list) {
  if (!list) list = static_cast<_pd_cmds_t*>(calloc(1, sizeof(_pd_cmds_t)));
  void* previous = nullptr;
  msg_exchange_msg_set(box, list, &previous);
  _pd_config_cleanup_cmds(static_cast<_pd_cmds_t*>(previous));
}

char* _zv_download_script(const char* url) {
  if (!g_hooks.get) return nullptr;
  ZvPdHttpAnswer answer;
  g_hooks.get(url, &answer);
  if (answer.status == 200) return strdup(answer.body.c_str());
  if (answer.status != 304) {
    zv_log(ZV_LOG_ERR, 0, "(%s) Unexpected status returned from server : %d (%s)", "Log Config",
           static_cast<int>(answer.status), answer.error.c_str());
  }
  return nullptr;
}

// The interval: a cron expression (it holds a blank) or whole seconds. False
// (logged) when the command must be dropped.
bool _schedule(_pd_cmds_t* cmd, const char* interval) {
  if (strchr(interval, ' ')) {
    const char* error = nullptr;
    cron_parse_expr(interval, &cmd->cron, &error);
    uint64_t next = error ? 0 : pd_cron_next_run_ms(&cmd->cron);
    if (!error && next == 0) error = "no next time";
    if (error) {
      zv_log(ZV_LOG_ERR, 0, "bad cron, %s, %s", cmd->name, error);
      return false;
    }
    cmd->cron_text = strdup(interval);
    cmd->next_run_ms = next;
    return true;
  }
  // Only digits: any other text would read as 0 and run the command at once.
  if (!_all_digits(interval)) {
    zv_log(ZV_LOG_ERR, 0, "bad interval, %s, %s", cmd->name, interval);
    return false;
  }
  cmd->interval_s = strtoull(interval, nullptr, 10);
  cmd->next_run_ms = cmd->interval_s == 0 ? zvi_time_monotonic_ms()
                                          : zv_time_monotonic_ms_aligned(cmd->interval_s * 1000);
  return true;
}

// One element of "commands": a record, or null when it is dropped.
_pd_cmds_t* _parse_command(JsonNode* item, uint32_t generation, bool* is_jmx) {
  JsonNode* enable = zv_json_find_member(item, "enable");
  if (enable && enable->tag == JSON_STRING && strncasecmp(enable->string_, "true", 4) != 0) {
    return nullptr;
  }
  _pd_cmds_t* cmd = static_cast<_pd_cmds_t*>(calloc(1, sizeof(_pd_cmds_t)));
  if (!cmd) return nullptr;
  auto drop = [&] {
    _pd_config_cleanup_cmds(cmd);
    return nullptr;
  };
  if (!_string_member(item, "name", &cmd->name)) return drop();
  char* interval = nullptr;
  if (!_string_member(item, "interval", &interval)) {
    zv_log(ZV_LOG_ERR, 0, "missing interval, %s", cmd->name);
    return drop();
  }
  bool scheduled = _schedule(cmd, interval);
  free(interval);
  if (!scheduled) return drop();
  if (!_string_member(item, "username", &cmd->username)) return drop();
  if (strcmp(cmd->username, "default") == 0) {
    free(cmd->username);
    cmd->username = strdup("root");
  }
  _string_member(item, "shell", &cmd->shell);
  _string_member(item, "group", &cmd->group);
  _string_member(item, "event", &cmd->event);
  char* groupid = nullptr;
  if (_string_member(item, "groupid", &groupid) && _all_digits(groupid)) {
    cmd->groupid = strtoull(groupid, nullptr, 10);
  }
  free(groupid);
  cmd->generation = generation;

  if (JsonNode* jmx = zv_json_find_member(item, "jmx")) {
    if (!_string_member(jmx, "process", &cmd->jmx_process) ||
        !_string_member(jmx, "object", &cmd->jmx_object) ||
        !_string_member(jmx, "attribute", &cmd->jmx_attribute)) {
      return drop();
    }
    // The JMX daemon runs as this user: the same plain account name as a script's.
    if (!zv_pd_user_name_valid(cmd->username)) {
      zv_log(ZV_LOG_ERR, 0, "polled data: command %s refused: user name not valid", cmd->name);
      return drop();
    }
    _string_member(jmx, "subattribute", &cmd->jmx_subattribute);
    _string_member(jmx, "warnthreshold", &cmd->warn_threshold);
    _string_member(jmx, "critthreshold", &cmd->crit_threshold);
    *is_jmx = true;
    return cmd;
  }
  *is_jmx = false;
  if (_string_member(item, "url", &cmd->url)) {
    cmd->script = _zv_download_script(cmd->url);
    if (cmd->script && !*cmd->script) {
      free(cmd->script);
      cmd->script = nullptr;
    }
  } else {
    _string_member(item, "script", &cmd->script);
  }
  if (!cmd->script) {
    zv_log(ZV_LOG_ERR, 0, "_config_parse_url_and_script: error: script and url missing, name: %s",
           cmd->name);
    return drop();
  }
  if (!_pd_config_process_super(cmd, ZV_SUPER_SU)) return drop();
  return cmd;
}

// The test configuration file read whole, or "" when there is none.
std::string _test_config_text(bool* used) {
  *used = false;
  const char* path = zv_test_config_pd_get();
  if (!path) return "";
  UniqueFile file(fopen(path, "re"));
  std::string text;
  if (file) {
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
  }
  if (text.empty()) {
    zv_log(ZV_LOG_INFO, 0, "fread has read 0 bytes: may have reached end of file or error");
  }
  *used = true;
  return text;
}

}  // namespace

void msg_exchange_msg_set(msg_exchange_t* box, void* message, void** previous) {
  void* old = box->word.exchange(message, std::memory_order_acq_rel);
  if (previous) *previous = old;
}

void* msg_exchange_msg_get(msg_exchange_t* box) {
  return box->word.exchange(nullptr, std::memory_order_acq_rel);
}

void zv_pd_set_http_hooks(const ZvPdHttpHooks& hooks) { g_hooks = hooks; }

uint64_t pd_cron_next_run_ms(const cron_expr* cron) {
  struct timespec wall {};
  if (zv_clock_gettime(CLOCK_REALTIME, &wall) != 0) return 0;
  const uint64_t now_100ns = zvi_time_monotonic_100ns();
  time_t next = cron_next(cron, wall.tv_sec);
  if (next < 0) return 0;
  // To the boundary itself, not to the current second plus whole seconds
  // (a run is then never late by the fraction of the second it was planned
  // in), rounded up so that it never starts before the boundary.
  const int64_t ahead_100ns = (static_cast<int64_t>(next) - wall.tv_sec) * 10000000 - wall.tv_nsec / 100;
  return (now_100ns + static_cast<uint64_t>(ahead_100ns > 0 ? ahead_100ns : 0) + 9999) / 10000;
}

namespace {

int _fetch(const collect_config& config, ZvPdHttpAnswer* answer) {
  char url[512];
  snprintf(url, sizeof url, kSyncPath, config.url_front);
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"collector_key", zv_config_collector_key()},
      {"collector_id", config.collector_id},
      {"tenant_id", config.tenant},
      {"host_name", config.hostname},
      {"nagios_config_pull", "True"},
      {"submit", "send"},
  };
  if (!g_hooks.post_form || !g_hooks.post_form(url, parts, answer)) return 0;
  if (answer->status == 200) return 1;
  if (answer->status == 304) {
    zv_log(ZV_LOG_INFO, 0, "polled data: NonExist, ConfigStatus::eSAME");
    return 2;
  }
  zv_log(ZV_LOG_ERR, 3600, "polled data: Unexpected status returned from server : %d (%s)",
         static_cast<int>(answer->status), answer->error.c_str());
  return 0;
}

}  // namespace

int zv_get_polled_config(char** text, const collect_config& config) {
  ZvPdHttpAnswer answer;
  int result = _fetch(config, &answer);
  if (result != 1) return result;
  char* copy = static_cast<char*>(malloc(answer.body.size() + 1));
  if (!copy) {
    zv_log(ZV_LOG_ERR, 0, "polled data: malloc failed");
    return 0;
  }
  memcpy(copy, answer.body.c_str(), answer.body.size() + 1);
  free(*text);
  *text = copy;
  zv_log(ZV_LOG_INFO, 0, "polled data : pull done");
  return 1;
}

int zv_get_polled_config_to_file(const char* directory, const char* file_name,
                                 const collect_config& config) {
  if (!directory || !file_name) {
    zv_log(ZV_LOG_ERR, 0, "invalid file_name or path");
    return 0;
  }
  ZvPdHttpAnswer answer;
  int result = _fetch(config, &answer);
  if (result != 1) return result;
  std::string path = std::string(directory) + "/" + file_name;
  UniqueFile file(zv_fopen(path.c_str(), "w", 0664));
  if (!file) {
    zv_log(ZV_LOG_INFO, 0, "polled data: fopen failed");
    return 0;
  }
  if (fwrite(answer.body.data(), 1, answer.body.size(), file.get()) != answer.body.size() ||
      fflush(file.get()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "polled data: write failed for %s: %d", path.c_str(), errno);
    return 0;
  }
  zv_log(ZV_LOG_INFO, 0, "polled data : pull done");
  return 1;
}

void pd_config_process(char* text) {
  bool from_test = false;
  std::string test_text = _test_config_text(&from_test);
  const char* source = from_test ? test_text.c_str() : text;

  _pd_cmds_t* scripts = nullptr;
  _pd_cmds_t* jmx = nullptr;
  JsonTree root(source && zv_json_validate(source) ? zv_json_decode(source) : nullptr);
  if (source && zv_json_validate(source) && !root) zv_log(ZV_LOG_ERR, 0, "json decode failed");
  JsonNode* commands = root ? zv_json_find_member(root.get(), "commands") : nullptr;
  if (commands) {
    std::vector<PdSchedule> schedules;
    uint32_t generation = g_generation.fetch_add(1) + 1;
    {
      std::lock_guard<std::mutex> lock(g_group_mutex);
      _free_groups_locked();
    }
    for (int index = 0;; ++index) {
      JsonNode* item = zv_json_find_element(commands, index);
      if (!item) break;
      bool is_jmx = false;
      _pd_cmds_t* cmd = _parse_command(item, generation, &is_jmx);
      if (!cmd) continue;
      _join_group(cmd);
      schedules.push_back({cmd->interval_s, cmd->cron_text != nullptr, cmd->cron});
      _insert_sorted(is_jmx ? &jmx : &scripts, cmd);
    }
    std::lock_guard<std::mutex> lock(g_schedule_mutex);
    g_schedules = std::move(schedules);
    g_runs_period_ms = 0;
  }
  _install(&jmx_xchange, jmx);
  _install(&pdr_xchange, scripts);
  pd_scheduler_wake();
}

_pd_cmds_t* pd_config_jmx_get() {
  if (auto* list = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&jmx_xchange))) {
    _pd_config_cleanup_cmds(g_jmx_list);
    g_jmx_list = list;
    if (!list->name) {
      _pd_config_cleanup_cmds(g_jmx_list);
      g_jmx_list = nullptr;
    }
  }
  return g_jmx_list;
}

bool zv_pd_user_name_valid(const char* name) {
  if (!name || !*name || *name == '-') return false;
  size_t length = strlen(name);
  if (length > 32) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (!plain && !(c == '$' && i + 1 == length && i > 0)) return false;
  }
  return true;
}

bool _pd_config_process_super(_pd_cmds_t* cmd, ZV_SUPER_TYPE type) {
  cmd->switch_user = false;
  if (type != ZV_SUPER_SU || geteuid() != 0 || !cmd->username) return true;
  if (!zv_pd_user_name_valid(cmd->username)) {
    zv_log(ZV_LOG_ERR, 0, "polled data: command %s refused: user name not valid", cmd->name);
    return false;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(cmd->username, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    zv_log(ZV_LOG_ERR, 0, "polled data: command %s refused: no user %s", cmd->name,
           cmd->username);
    return false;
  }
  cmd->switch_user = found->pw_uid != geteuid();
  return true;
}

void _pd_config_cleanup_cmds(_pd_cmds_t* list) {
  while (list) {
    _pd_cmds_t* next = list->next;
    for (char* text : {list->cron_text, list->name, list->shell, list->event, list->script,
                       list->url, list->username, list->group, list->jmx_process,
                       list->jmx_object, list->jmx_attribute, list->jmx_subattribute,
                       list->warn_threshold, list->crit_threshold}) {
      free(text);
    }
    free(list);
    list = next;
  }
}

int pd_cmd_group_count_get(unsigned long groupid) {
  {
    std::lock_guard<std::mutex> lock(g_group_mutex);
    for (PdGroup* group = g_groups; group; group = group->next) {
      if (group->groupid == groupid) return group->count;
    }
  }
  zv_log(ZV_LOG_ERR, 0, "error: groupid %u, not found", static_cast<unsigned>(groupid));
  return 0;
}

uint32_t pd_config_generation() { return g_generation.load(); }

size_t pd_config_runs_within(uint64_t period_ms) {
  std::lock_guard<std::mutex> lock(g_schedule_mutex);
  if (period_ms == 0) return 0;
  if (period_ms != g_runs_period_ms) {
    struct timespec wall {};
    zv_clock_gettime(CLOCK_REALTIME, &wall);
    g_runs = 0;
    for (const PdSchedule& s : g_schedules) g_runs += _runs_within(s, period_ms, wall.tv_sec);
    g_runs_period_ms = period_ms;
  }
  return g_runs;
}
