// Opening the agent log: the archive settings of log_archive.conf, the
// ZV_AGENT_LOG_LEVEL override and the console.
#ifndef BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H
#define BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H

#include "base/logging.h"

inline constexpr const char kZvLogArchiveConf[] = "/etc/brivex/log_archive.conf";
inline constexpr const char kZvLogArchiveDefaultDir[] = "/opt/brivex/log_archive/";

// Reads the archive settings from conf_path (when the file exists), the
// level override from the environment, then sets the console flag. Failures
// are written to standard error, because the log is not ready yet.
void zv_init_logging_from(const char* conf_path, bool console);

// Reads the archive settings of conf_path into *settings, each key defaulting
// to the value *settings holds (when Active is false, nothing else is read), with the
// corrections and the directory creation of the archive. False, with
// settings untouched, when the file does not exist or cannot be read (the
// latter reported on standard error as
// "LogCollection: Unable to read configuration file : %s").
// default_directory replaces an invalid Directory (tests pass their own).
bool zv_log_archive_settings_from(const char* conf_path, LogArchiveSettings* settings,
                                  const char* default_directory = kZvLogArchiveDefaultDir);

// zv_init_logging_from(kZvLogArchiveConf, console).
void zv_init_logging(bool console);

#endif  // BRIVEX_CONFIG_LOG_ARCHIVE_CONFIG_H
