#include "base/collection_path.h"

#include <sys/stat.h>

#include "base/signals.h"

CollectionPath g_collection_path;

namespace {

bool _exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string _cut(std::string text) {
  if (text.size() > 259) text.resize(259);
  return text;
}

}  // namespace

void CollectionPath::zv_set_path_from_libdir_argument(const std::string& libdir) {
  lib_name = std::string("libbrivex64.so") + ".1.0." + "1";
  lib_dir = _cut((libdir.empty() ? std::string("/usr/share/brivex") : libdir) + "/lib/secure/64");
  lib_path = _cut(lib_dir + "/" + lib_name);
  zv_get_app_cfg_from_libdir(lib_path, cfg_file);
  zv_set_config_file_paths_from_app_cfg();
}

void CollectionPath::zv_set_path_from_full_library_location(const std::string& path) {
  const size_t slash = path.rfind('/');
  lib_name = slash == std::string::npos ? path : path.substr(slash + 1);
  lib_path = _cut(path);
  lib_dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  zv_get_app_cfg_from_libdir(lib_path, cfg_file);
  zv_set_config_file_paths_from_app_cfg();
}

void CollectionPath::zv_get_app_cfg_from_libdir(const std::string& base,
                                                std::string& cfg_file_out) const {
  cfg_file_out = default_cfg_file;
  if (_exists(default_cfg_file) || base.empty()) return;
  std::string prefix = base;
  if (prefix.back() != '/') prefix += '/';
  for (const char* tail :
       {"../etc/brivex/brivex.conf", "./etc/brivex/brivex.conf", "../brivex.conf", "./brivex.conf"}) {
    std::string candidate = _cut(prefix + tail);
    if (_exists(candidate)) {
      cfg_file_out = candidate;
      return;
    }
  }
}

void CollectionPath::zv_set_config_file_paths_from_app_cfg() {
  const size_t at = cfg_file.rfind("/brivex.conf");
  cfg_dir = at == std::string::npos ? cfg_file : cfg_file.substr(0, at);
  poll_cfg_file = _cut(cfg_dir + "/brivex_poll.conf");
  log_cfg_file = _cut(cfg_dir + "/brivex_log.conf");
  proxy_cfg_file = _cut(cfg_dir + "/brivex_proxy.conf");
  init_file = _cut(cfg_dir + "/brivex.init");
  container_id_file = _cut(cfg_dir + "/.brivex_container.id");
  java_path_file = _cut(cfg_dir + "/java_path");
  ld_so_preload_file = system_preload_file;
  ld_preload_file = _cut(cfg_dir + "/ld_preload");
  shm_ld_preload_file = (_exists(shm_dir) ? shm_dir : tmp_dir) + "/ld_preload";
}

void CollectionPath::zv_set_backtrace_path(const std::string& data_dir) {
  backtrace_file = _cut(data_dir + "/.backtrace");
  coredump_file = _cut(data_dir + "/.coredump");
  zv_crash_evidence_set_file(backtrace_file.c_str());
}
