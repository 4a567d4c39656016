// What the agent sends to the collector service and relies on in its
// answers. Every request carries the agent's identity: collector_key,
// collector_id, tenant_id and host_name. Two hosts are used: the front-end
// host (URLfront) for the API requests and the data upload URL (URL).
#ifndef BRIVEX_COLLECTOR_COLLECTOR_API_H
#define BRIVEX_COLLECTOR_COLLECTOR_API_H

// Front-end paths, each after "https://" + URLfront + "/".
// GET, with the identity, profile, init ("True" while the collector id is
// "0"), os, os_detail. 200: a complete agent configuration file (holding
// CollectorID once one is assigned); 304: unchanged.
inline constexpr const char kZvApiAgentConfig[] = "api/collector/config/";
// GET, with the identity. 200: the log configuration document; 304: unchanged.
inline constexpr const char kZvApiLogConfig[] = "api/collector/logconfig/";
// POST multipart, identity plus "nagios_config_pull" = "True". 200: the
// polled-data configuration document; 304: unchanged.
inline constexpr const char kZvApiPolledData[] = "api/collector/polled_data/sync/";
// GET, identity, version, type, packagename, pkgtype. 200: a newer
// installable package; 304: the agent is current.
inline constexpr const char kZvApiVersion[] = "/api/collector/version/";
// POST form body with the identity; the status is ignored.
inline constexpr const char kZvApiAlive[] = "/api/collector/alive/";
// POST, identity and time; the status is ignored.
inline constexpr const char kZvApiTime[] = "/api/collector/time/update/";
// GET, identity; the body names a file on the host to upload.
inline constexpr const char kZvApiFilePath[] = "/api/collector/request_file_path/";
// POST multipart: the application-configuration init file; answered as an upload.
inline constexpr const char kZvApiInit[] = "api/collector/init/";

// Uploads: POST multipart to the data upload URL, or to its "logfile/"
// sibling for log data. The default URL and front end are the stand-in
// collector on this host.
inline constexpr const char kZvDefaultUploadUrl[] = "https://127.0.0.1:8443/SaveData.py/save_data";
inline constexpr const char kZvDefaultFrontEnd[] = "127.0.0.1:8443";
inline constexpr const char kZvUploadPath[] = "/SaveData.py/save_data";
inline constexpr const char kZvLogUploadSibling[] = "logfile/";

// Upload answers: 200 and 409 accepted; 413 refused for good; 500 and 520
// keep the file and retry later; 503 retry after "Retry-After:" seconds;
// 505 the agent shuts down. Any other status, or no answer, is a failed
// request that is tried again later.
enum ZvUploadStatus : long {
  kZvHttpOk = 200,
  kZvHttpNotModified = 304,
  kZvHttpConflict = 409,
  kZvHttpTooLarge = 413,
  kZvHttpServerError = 500,
  kZvHttpUnavailable = 503,
  kZvHttpShutdown = 505,
  kZvHttpRetryLater = 520,
};

// Commands: the body of any upload answer is a JSON object whose member
// names are commands ("set_data_keep", "set_data_backoff" and
// "set_log_backoff" carry numbers), or a plain number 1 to 10.
inline constexpr const char kZvCmdSetDataKeep[] = "set_data_keep";
inline constexpr const char kZvCmdSetDataBackoff[] = "set_data_backoff";
inline constexpr const char kZvCmdSetLogBackoff[] = "set_log_backoff";

// The running operating system as the collector sees it: the "os" part of
// uploads and os_detail of the configuration request ("Linux"); the os
// parameter of the configuration request ("linux").
inline constexpr const char kZvOsName[] = "Linux";
inline constexpr const char kZvOsParam[] = "linux";
// Version check: type = prefix + machine name (uname), pkgtype.
inline constexpr const char kZvPackageTypePrefix[] = "linux_";
inline constexpr const char kZvPackageKind[] = "deb";

#endif  // BRIVEX_COLLECTOR_COLLECTOR_API_H
