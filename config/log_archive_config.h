// Opening the agent log: the archive settings of log_archive.conf, the
// ZV_AGENT_LOG_LEVEL override and the console.
#ifndef BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H
#define BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H

inline constexpr const char kZvLogArchiveConf[] = "/etc/brivex/log_archive.conf";

// Reads the archive settings from conf_path (when the file exists), the
// level override from the environment, then sets the console flag. Failures
// are written to standard error, because the log is not ready yet.
void zv_init_logging_from(const char* conf_path, bool console);

// zv_init_logging_from(kZvLogArchiveConf, console).
void zv_init_logging(bool console);

#endif  // BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H
