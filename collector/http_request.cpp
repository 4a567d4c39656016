#include "collector/http_request.h"

// The multipart form list (curl_formadd, CURLOPT_HTTPPOST) is the interface
// this agent builds its uploads on; libcurl still supports it.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/arguments.h"
#include "agent/logging.h"
#include "config/config.h"

namespace {

// Where CA bundles are found on the hosts the agent runs on, in order.
const char* const kCaBundleCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/certs/ca-certificates.crt",
    "/etc/opt/csw/ssl/certs/ca-certificates.crt",
    "/var/ssl/certs/cacert.pem",
    nullptr,
};

std::once_flag g_init_once;
char g_ca_bundle[kZvPathSize];
CURLSH* g_share = nullptr;
// One lock per kind of shared data (only the DNS cache is shared).
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void _share_lock(CURL*, curl_lock_data data, curl_lock_access, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_share_locks[data].lock();
}

void _share_unlock(CURL*, curl_lock_data data, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_share_locks[data].unlock();
}

void _http_cleanup() {
  if (g_share) {
    curl_share_cleanup(g_share);
    g_share = nullptr;
  }
  curl_global_cleanup();
}

void _http_init() {
  zv_http_find_ca_bundle(kCaBundleCandidates, g_ca_bundle, sizeof g_ca_bundle);
  if (g_ca_bundle[0]) {
    zv_log(ZV_LOG_INFO, 0, "using ca cert file : %s", g_ca_bundle);
  } else {
    zv_log(ZV_LOG_INFO, 0, "no ca cert file discovered");
  }
  curl_global_init(CURL_GLOBAL_ALL);
  g_share = curl_share_init();
  if (g_share) {
    curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, _share_lock);
    curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, _share_unlock);
    CURLSHcode code = curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (code != CURLSHE_OK) {
      zv_log(ZV_LOG_ERR, 0, "curl_share_setopt(CURL_LOCK_DATA_DNS) failed : %d", (int)code);
    }
    // TLS sessions are resumed across requests: each request has its own
    // connection, and a full handshake per upload dominates the agent's
    // cost. libcurl keys a session by host, port and the verification
    // settings, so a session is never reused with weaker checks.
    code = curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (code != CURLSHE_OK) {
      zv_log(ZV_LOG_ERR, 0, "curl_share_setopt(CURL_LOCK_DATA_SSL_SESSION) failed : %d",
             (int)code);
    }
  }
  atexit(_http_cleanup);
}

}  // namespace

std::string zv_redact_collector_key(const std::string& text) {
  static const char kParam[] = "collector_key=";
  static const char kRedacted[] = "<redacted>";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    size_t at = text.find(kParam, from);
    if (at == std::string::npos) break;
    at += sizeof kParam - 1;
    out.append(text, from, at - from);
    out += kRedacted;
    size_t end = text.find_first_of("& \t\r\n", at);
    from = end == std::string::npos ? text.size() : end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

void zv_http_find_ca_bundle(const char* const* candidates, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  for (; candidates && *candidates; ++candidates) {
    struct stat st;
    if (stat(*candidates, &st) == 0) {
      snprintf(out, size, "%s", *candidates);
      return;
    }
  }
}

const char* zv_http_ca_bundle() { return g_ca_bundle; }

void HttpRequest::CurlEasyDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

HttpRequest::HttpRequest(const std::string& url) : url_(url), log_url_(zv_redact_collector_key(url)) {
  std::call_once(g_init_once, _http_init);
  const char* tag = log_url_.c_str();

  handle_.reset(curl_easy_init());
  if (!handle_) {
    zv_log(ZV_LOG_ERR, 0, "[%s] curl_easy_init() failed", tag);
    return;
  }
  CURL* h = handle_.get();
  CURLcode code;
#define ZV_SETOPT(option, value)                                                          \
  if ((code = curl_easy_setopt(h, option, value)) != CURLE_OK) {                          \
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(" #option ") failed : %d", tag, (int)code); \
    _fail_construction();                                                                 \
    return;                                                                               \
  }

  if (g_share) {
    ZV_SETOPT(CURLOPT_SHARE, g_share);
  }
  ZV_SETOPT(CURLOPT_TIMEOUT, (long)zv_config.network_timeout_sec);
  ZV_SETOPT(CURLOPT_URL, url_.c_str());
  if (zv_config.proxy_server[0] && zv_config.proxy_port[0]) {
    std::string proxy = std::string(zv_config.proxy_server) + ":" + zv_config.proxy_port;
    ZV_SETOPT(CURLOPT_PROXY, proxy.c_str());
    ZV_SETOPT(CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (zv_config.proxy_username[0] && zv_config.proxy_password[0]) {
    std::string credentials = std::string(zv_config.proxy_username) + ":" + zv_config.proxy_password;
    ZV_SETOPT(CURLOPT_PROXYUSERPWD, credentials.c_str());
  }
  const char* ca = zv_config.ca_bundle[0] ? zv_config.ca_bundle : g_ca_bundle;
  if (ca[0]) {
    ZV_SETOPT(CURLOPT_CAINFO, ca);
  }
  long verify = zv_config.require_web_cert ? 1L : 0L;
  ZV_SETOPT(CURLOPT_SSL_VERIFYPEER, verify);
  ZV_SETOPT(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  // The texts name the options as the agent's log always has.
  if ((code = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_)) != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_ERRORBUF) failed : %d", tag, (int)code);
    _fail_construction();
    return;
  }
  ZV_SETOPT(CURLOPT_HEADERDATA, this);
  ZV_SETOPT(CURLOPT_HEADERFUNCTION, _header_callback);
  ZV_SETOPT(CURLOPT_WRITEDATA, this);
  ZV_SETOPT(CURLOPT_WRITEFUNCTION, _write_callback);
  std::string agent = std::string("Linux Kelmorist Svc : ") + zv_config.hostname;
  if (agent.size() > kZvPathSize - 1) agent.resize(kZvPathSize - 1);
  ZV_SETOPT(CURLOPT_USERAGENT, agent.c_str());
#undef ZV_SETOPT
}

HttpRequest::~HttpRequest() {
  if (header_list_) curl_slist_free_all(header_list_);
  if (form_first_) curl_formfree(form_first_);
  // handle_ releases the easy handle.
}

void HttpRequest::_fail_construction() { handle_.reset(); }

bool HttpRequest::force_verification() {
  if (!handle_) return false;
  CURLcode code = curl_easy_setopt(handle_.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  if (code != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_SSL_VERIFYPEER) failed : %d",
           log_url_.c_str(), (int)code);
    return false;
  }
  code = curl_easy_setopt(handle_.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (code != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_SSL_VERIFYHOST) failed : %d",
           log_url_.c_str(), (int)code);
    return false;
  }
  return true;
}

bool HttpRequest::append_header(const char* text) {
  if (!handle_) return false;
  curl_slist* grown = curl_slist_append(header_list_, text);
  if (!grown) {
    zv_log(ZV_LOG_ERR, 0, "[%s] failed to append header", log_url_.c_str());
    return false;
  }
  header_list_ = grown;
  return true;
}

bool HttpRequest::append_string_for_upload(const char* name, const char* value) {
  CURLFORMcode code = curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                                   CURLFORM_COPYCONTENTS, value, CURLFORM_END);
  if (code != CURL_FORMADD_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_FORMADD() failed : %d", log_url_.c_str(), (int)code);
    return false;
  }
  return true;
}

bool HttpRequest::append_file_for_upload(const char* name, const char* path) {
  CURLFORMcode code = curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                                   CURLFORM_FILE, path, CURLFORM_END);
  if (code != CURL_FORMADD_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_FORMADD() failed : %d", log_url_.c_str(), (int)code);
    return false;
  }
  return true;
}

size_t HttpRequest::_header_callback(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  size_t bytes = size * count;
  if (request->header_string_) request->header_string_->append(data, bytes);
  return bytes;
}

size_t HttpRequest::_write_callback(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  size_t bytes = size * count;
  if (request->output_string_) {
    request->output_string_->append(data, bytes);
  } else if (request->output_file_) {
    // A short write shows in the stream's error flag, which the caller checks
    // before using the file.
    fwrite(data, 1, bytes, request->output_file_);
  }
  return bytes;
}

long HttpRequest::perform() {
  transfer_complete_ = false;
  if (!handle_) return 0;
  CURL* h = handle_.get();
  const char* tag = log_url_.c_str();
  CURLcode code;
  if (form_first_ && (code = curl_easy_setopt(h, CURLOPT_HTTPPOST, form_first_)) != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_HTTPPOST) failed : %d", tag, (int)code);
    return 0;
  }
  if (header_list_ &&
      (code = curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_)) != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_HTTPHEADER) failed : %d", tag,
           (int)code);
    return 0;
  }
  if (!post_fields_.empty() &&
      (code = curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_fields_.c_str())) != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_POSTFIELDS) failed : %d", tag,
           (int)code);
    return 0;
  }

  memset(error_text_, 0, sizeof error_text_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_);
  code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // libcurl's text may quote the URL.
    std::string text = zv_redact_collector_key(error_text_);
    snprintf(error_text_, sizeof error_text_, "%s", text.c_str());
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_PERFORM() failed : %d", tag, (int)code);
    size_t length = strlen(error_text_);
    if (length) {
      zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_PERFORM error: %s%s", tag, error_text_,
             error_text_[length - 1] == '\n' ? "" : "\n");
    }
  }
  long status = 0;
  CURLcode info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_GETINFO(CURLINFO_RESPONSE_CODE) failed : %ld", tag,
           (long)info);
    return 0;
  }
  if (code == CURLE_OK) {
    transfer_complete_ = true;
    zv_log(ZV_LOG_INFO, 0, "[%s] CURL_EASY_PERFORM succeeded (status = %ld)", tag, status);
  }
  return status;
}
