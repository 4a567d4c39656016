// Where the agent's files are: the intercept library, the configuration
// directory and the files beside the configuration file, crash evidence.
//
// One instance, g_collection_path, is filled once at start-up (before any
// configuration file is read) by the main thread; other modules only read it,
// except that the configuration reader re-sets the crash-evidence paths with
// each read, also on the main thread.
#ifndef BRIVEX_BASE_COLLECTION_PATH_H
#define BRIVEX_BASE_COLLECTION_PATH_H

#include <string>

class CollectionPath {
 public:
  std::string lib_name;            // file name of the intercept library
  std::string lib_path;            // its full path
  std::string lib_dir;             // the directory that holds it
  std::string cfg_dir;             // configuration directory
  std::string cfg_file;            // agent configuration file
  std::string poll_cfg_file;       // cfg_dir + "/brivex_poll.conf"
  std::string log_cfg_file;        // cfg_dir + "/brivex_log.conf"
  std::string proxy_cfg_file;      // cfg_dir + "/brivex_proxy.conf"
  std::string init_file;           // cfg_dir + "/brivex.init"
  std::string backtrace_file;      // data directory + "/.backtrace"
  std::string coredump_file;       // data directory + "/.coredump"
  std::string container_id_file;   // cfg_dir + "/.brivex_container.id"
  std::string java_path_file;      // cfg_dir + "/java_path"
  std::string ld_so_preload_file;  // "/etc/ld.so.preload"
  std::string ld_preload_file;     // cfg_dir + "/ld_preload"
  std::string shm_ld_preload_file; // "/dev/shm/ld_preload", or "/tmp/ld_preload"

  // Fixed locations the derivations start from; tests point them elsewhere.
  std::string default_cfg_file = "/etc/brivex/brivex.conf";
  std::string shm_dir = "/dev/shm";
  std::string tmp_dir = "/tmp";
  std::string system_preload_file = "/etc/ld.so.preload";

  // Derives every member from the --libdir argument ("" means
  // "/usr/share/brivex").
  void zv_set_path_from_libdir_argument(const std::string& libdir);

  // Derives every member from the path of the intercept library when it is
  // loaded into the agent itself.
  void zv_set_path_from_full_library_location(const std::string& path);

  // Chooses the agent configuration file: default_cfg_file when it exists,
  // else the first existing of base + "/../etc/brivex/brivex.conf",
  // "./etc/brivex/brivex.conf", "../brivex.conf", "./brivex.conf", else
  // default_cfg_file.
  void zv_get_app_cfg_from_libdir(const std::string& base, std::string& cfg_file_out) const;

  // Derives cfg_dir and the files in it from cfg_file.
  void zv_set_config_file_paths_from_app_cfg();

  // Sets backtrace_file and coredump_file below data_dir (no trailing "/").
  void zv_set_backtrace_path(const std::string& data_dir);
};

extern CollectionPath g_collection_path;

#endif  // BRIVEX_BASE_COLLECTION_PATH_H
