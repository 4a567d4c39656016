#include "collector/http_request.h"

// The multipart form list (curl_formadd, CURLOPT_HTTPPOST) is the interface
// this agent builds its uploads on; libcurl still supports it.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/collection_path.h"
#include "base/logging.h"
#include "config/arguments.h"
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

// Multi handles that drive the transfers, kept from one request to the next.
// libcurl keeps in a multi handle the X509 store it built from the CA file
// (its CA cache, for CURLOPT_CA_CACHE_TIMEOUT, 24 hours by default), so a
// kept handle spares each new connection the parsing of the whole CA file.
// libcurl only compares the file's name; when the file itself changes the
// generation moves on and the handles built before are dropped, so the next
// connection reads the file again. Each connection is still closed after its
// transfer (CURLOPT_FORBID_REUSE), as with a handle of its own.
struct CaFileStamp {
  std::string path;
  bool with_dir = false;  // the store also holds the CA directory's certificates
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};
  bool operator==(const CaFileStamp& other) const {
    return path == other.path && with_dir == other.with_dir && present == other.present &&
           device == other.device &&
           inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct KeptMulti {
  CURLM* multi = nullptr;
  unsigned generation = 0;
};

constexpr size_t kKeptMultiMax = 4;
std::mutex g_multi_lock;
std::vector<KeptMulti> g_multis;  // idle, guarded by g_multi_lock
unsigned g_multi_generation = 0;  // guarded by g_multi_lock
CaFileStamp g_ca_stamp;           // guarded by g_multi_lock
// TLS sessions are resumed without a new check of the server's chain, and
// libcurl matches a session to a request by the CA file's name only. Once a
// CA file has changed under the same name, a kept session may stem from a
// server that the new file does not trust: from then on no session is
// resumed (the first state of each file, and the flag, guarded by
// g_multi_lock).
std::map<std::string, CaFileStamp> g_first_stamps;
bool g_sessions_distrusted = false;
// libcurl's built-in CA directory ("" none): the host's trust store, used
// only when no CA file is configured. Requests set CURLOPT_CAPATH to NULL,
// which libcurl's CA cache requires, and _ssl_ctx_callback adds this
// directory to the store itself when the host's store is what is trusted.
std::string g_default_ca_dir;
// The trust file last named in the log (guarded by g_trust_log_lock).
std::mutex g_trust_log_lock;
std::string g_trust_logged;
bool g_trust_logged_once = false;
// libcurl's built-in CA file ("" none), used when no CA bundle is set.
std::string g_default_ca_file;

CaFileStamp _stamp_of(const char* path, bool with_dir) {
  CaFileStamp stamp;
  stamp.path = path;
  stamp.with_dir = with_dir;
  struct stat st;
  if (path[0] && stat(path, &st) == 0) {
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
  }
  return stamp;
}

// A multi handle whose CA cache matches the CA file as it is now: a kept one
// or a new one ({nullptr} when libcurl cannot make one).
// *resume_sessions says whether TLS sessions may be resumed (see
// g_sessions_distrusted).
KeptMulti _take_multi(const char* ca_file, bool with_dir, bool* resume_sessions) {
  CaFileStamp stamp = _stamp_of(ca_file[0] ? ca_file : g_default_ca_file.c_str(), with_dir);
  std::vector<CURLM*> stale;
  KeptMulti taken;
  {
    std::lock_guard<std::mutex> guard(g_multi_lock);
    CaFileStamp content = stamp;
    content.with_dir = false;
    auto first = g_first_stamps.emplace(content.path, content).first;
    if (!(first->second == content)) g_sessions_distrusted = true;
    *resume_sessions = !g_sessions_distrusted;
    if (!(stamp == g_ca_stamp)) {
      // Another file, or the same file changed: nothing built before is
      // used again. (A change of name alone would do for libcurl, which
      // rebuilds its store for another file; a new generation is simpler.)
      g_ca_stamp = stamp;
      ++g_multi_generation;
    }
    std::vector<KeptMulti> rest;
    for (const KeptMulti& kept : g_multis) {
      if (kept.generation != g_multi_generation) {
        stale.push_back(kept.multi);
      } else if (!taken.multi) {
        taken = kept;
      } else {
        rest.push_back(kept);
      }
    }
    g_multis.swap(rest);
    if (!taken.multi) taken.generation = g_multi_generation;
  }
  for (CURLM* multi : stale) curl_multi_cleanup(multi);
  if (!taken.multi) taken.multi = curl_multi_init();
  return taken;
}

// Gives a multi handle back after a transfer; keep is false after a multi
// error, when the handle is not used again.
void _give_back_multi(const KeptMulti& multi, bool keep) {
  {
    std::lock_guard<std::mutex> guard(g_multi_lock);
    if (keep && multi.generation == g_multi_generation && g_multis.size() < kKeptMultiMax) {
      g_multis.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi.multi);
}

// Performs the transfer of an easy handle on a kept multi handle, as
// curl_easy_perform does on a multi handle of its own.
CURLcode _transfer(CURL* handle, const char* ca_file, bool with_dir) {
  bool resume_sessions = true;
  KeptMulti multi = _take_multi(ca_file, with_dir, &resume_sessions);
  if (!resume_sessions) curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!multi.multi) return curl_easy_perform(handle);
  CURLMcode mcode = curl_multi_add_handle(multi.multi, handle);
  if (mcode != CURLM_OK) {
    _give_back_multi(multi, false);
    return curl_easy_perform(handle);
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && mcode == CURLM_OK) {
    int running = 0;
    mcode = curl_multi_poll(multi.multi, nullptr, 0, 1000, nullptr);
    if (mcode == CURLM_OK) mcode = curl_multi_perform(multi.multi, &running);
    if (mcode == CURLM_OK && !running) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi.multi, &left);
      if (message && message->msg == CURLMSG_DONE) result = message->data.result;
      else result = CURLE_BAD_FUNCTION_ARGUMENT;  // no transfer left and no result
      done = true;
    }
  }
  if (mcode != CURLM_OK) {
    result = mcode == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  }
  curl_multi_remove_handle(multi.multi, handle);
  _give_back_multi(multi, mcode == CURLM_OK);
  return result;
}

// Called by libcurl for each new connection with its fresh SSL_CTX, before
// the CA file is loaded into its store (or the cached store replaces it).
// When the request trusts the host's store (peer verification on and no CA
// file configured), adds libcurl's built-in CA directory, as libcurl does
// for CURLOPT_CAPATH; a store that goes into the CA cache carries it with
// the CA file's certificates.
CURLcode _ssl_ctx_callback(CURL*, void* ssl_ctx, void* add_ca_dir) {
  if (!*static_cast<const bool*>(add_ca_dir) || g_default_ca_dir.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || !X509_STORE_load_path(store, g_default_ca_dir.c_str())) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void _http_cleanup() {
  for (const KeptMulti& kept : g_multis) curl_multi_cleanup(kept.multi);
  g_multis.clear();
  if (g_share) {
    curl_share_cleanup(g_share);
    g_share = nullptr;
  }
  curl_global_cleanup();
}

// Names the file a request verifies with, once for each change of it.
void _log_trust_file(const std::string& file) {
  std::lock_guard<std::mutex> guard(g_trust_log_lock);
  if (g_trust_logged_once && file == g_trust_logged) return;
  g_trust_logged_once = true;
  g_trust_logged = file;
  if (!file.empty()) {
    zv_log(ZV_LOG_INFO, 0, "using ca cert file : %s", file.c_str());
  } else {
    zv_log(ZV_LOG_INFO, 0, "no ca cert file discovered");
  }
}

void _http_init() {
  zv_http_find_ca_bundle(kCaBundleCandidates, g_ca_bundle, sizeof g_ca_bundle);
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
  if (CURL* probe = curl_easy_init()) {
    char* dir = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) g_default_ca_dir = dir;
    char* file = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file) {
      g_default_ca_file = file;
    }
    curl_easy_cleanup(probe);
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

std::string zv_http_trust_file(bool* configured) {
  std::call_once(g_init_once, _http_init);
  bool own = true;
  std::string file;
  if (zv_config.ca_bundle[0]) {
    file = zv_config.ca_bundle;
  } else {
    struct stat st;
    std::string anchor = g_collection_path.cfg_dir + "/" + kZvTrustAnchorFile;
    if (!g_collection_path.cfg_dir.empty() && stat(anchor.c_str(), &st) == 0) {
      file = anchor;
    } else {
      file = g_ca_bundle;
      own = false;
    }
  }
  if (configured) *configured = own;
  return file;
}

void HttpRequest::CurlEasyDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

bool HttpRequest::_is_tls_failure(int code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// Which file the collector's certificate was checked against, so that a
// TLS failure says where the trust came from.
void HttpRequest::_log_trust_failure(const char* tag) const {
  const std::string anchor = g_collection_path.cfg_dir + "/" + kZvTrustAnchorFile;
  std::string source;
  if (ca_configured_) {
    source = zv_config.ca_bundle[0] && ca_file_ == zv_config.ca_bundle
                 ? "CABundle " + ca_file_
                 : "the trust anchor " + ca_file_;
  } else {
    source = (ca_file_.empty() ? std::string("libcurl's own CA store")
                               : "the host's CA bundle " + ca_file_) +
             " (a private collector's CA goes in " + anchor + ")";
  }
  zv_log_counted(ZV_LOG_ERR, failure_repeat_s_,
                 "[%s] TLS: the collector's certificate was checked against %s", tag,
                 source.c_str());
}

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
  // HTTP and HTTPS only, after redirects too: the collector's URLs come from
  // a configuration that the collector itself may replace. The agent is
  // linked without libcurl's other back ends (collector/curl_unused_backends.c).
  ZV_SETOPT(CURLOPT_PROTOCOLS_STR, "http,https");
  ZV_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A SOCKS5 proxy is offered user name and password, never GSS-API.
  ZV_SETOPT(CURLOPT_SOCKS5_AUTH, (long)CURLAUTH_BASIC);
  if (zv_config.proxy_server[0] && zv_config.proxy_port[0]) {
    std::string proxy = std::string(zv_config.proxy_server) + ":" + zv_config.proxy_port;
    ZV_SETOPT(CURLOPT_PROXY, proxy.c_str());
    ZV_SETOPT(CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (zv_config.proxy_username[0] && zv_config.proxy_password[0]) {
    std::string credentials = std::string(zv_config.proxy_username) + ":" + zv_config.proxy_password;
    ZV_SETOPT(CURLOPT_PROXYUSERPWD, credentials.c_str());
  }
  // A configured file (CABundle, else the trust anchor ca.pem) is the whole
  // trust set; the host's bundle and CA directory count only without one.
  ca_file_ = zv_http_trust_file(&ca_configured_);
  _log_trust_file(ca_file_);
  if (!ca_file_.empty()) {
    ZV_SETOPT(CURLOPT_CAINFO, ca_file_.c_str());
  }
  if (ca_configured_) {
    ZV_SETOPT(CURLOPT_CAPATH, (char*)nullptr);
  } else if (!g_default_ca_dir.empty() &&
             curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, _ssl_ctx_callback) == CURLE_OK) {
    // libcurl's CA directory is added by the SSL_CTX callback instead (see
    // g_default_ca_dir); without the callback (another TLS library) libcurl
    // keeps its own setting.
    ZV_SETOPT(CURLOPT_SSL_CTX_DATA, &add_ca_dir_);
    ZV_SETOPT(CURLOPT_CAPATH, (char*)nullptr);
  }
  long verify = zv_config.require_web_cert ? 1L : 0L;
  ZV_SETOPT(CURLOPT_SSL_VERIFYPEER, verify);
  ZV_SETOPT(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  add_ca_dir_ = verify != 0 && !ca_configured_;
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
  // The connection is closed after the transfer even though the multi handle
  // that carried it is kept.
  ZV_SETOPT(CURLOPT_FORBID_REUSE, 1L);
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
  add_ca_dir_ = !ca_configured_;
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

bool HttpRequest::_form_added(int code) const {
  if (code == CURL_FORMADD_OK) return true;
  zv_log(ZV_LOG_ERR, 0, "[%s] CURL_FORMADD() failed : %d", log_url_.c_str(), code);
  return false;
}

bool HttpRequest::append_string_for_upload(const char* name, const char* value) {
  return _form_added(curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                                  CURLFORM_COPYCONTENTS, value, CURLFORM_END));
}

bool HttpRequest::append_file_for_upload(const char* name, const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // Added by name: libcurl cannot open it either, and the transfer fails.
    return _form_added(curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                                    CURLFORM_FILE, path, CURLFORM_END));
  }
  if (!fd) {
    zv_log(ZV_LOG_ERR, 0, "[%s] cannot open %s: %s", log_url_.c_str(), path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    zv_log(ZV_LOG_ERR, 0, "[%s] %s is not a regular file", log_url_.c_str(), path);
    return false;
  }
  const char* slash = strrchr(path, '/');
  if (!append_fd_for_upload(name, fd.get(), static_cast<uint64_t>(st.st_size),
                            slash ? slash + 1 : path)) {
    return false;
  }
  owned_fds_.push_back(std::move(fd));
  return true;
}

bool HttpRequest::append_fd_for_upload(const char* name, int fd, uint64_t size,
                                       const char* filename) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return _form_added(CURL_FORMADD_ILLEGAL_ARRAY);
  fd_sources_.push_back(std::make_unique<FdSource>(FdSource{fd, size}));
  // An empty file is sent as an empty part (a length of 0 would mean
  // "unknown" to libcurl).
  CURLFORMcode code =
      size == 0 ? curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                               CURLFORM_BUFFER, filename, CURLFORM_BUFFERPTR, "",
                               CURLFORM_BUFFERLENGTH, 0L, CURLFORM_END)
                : curl_formadd(&form_first_, &form_last_, CURLFORM_COPYNAME, name,
                               CURLFORM_STREAM, fd_sources_.back().get(), CURLFORM_CONTENTLEN,
                               static_cast<curl_off_t>(size), CURLFORM_FILENAME, filename,
                               CURLFORM_END);
  if (!_form_added(code)) {
    fd_sources_.pop_back();
    return false;
  }
  return true;
}

size_t HttpRequest::_read_callback(char* buffer, size_t size, size_t count, void* source) {
  auto* from = static_cast<FdSource*>(source);
  size_t want = size * count;
  if (want > from->left) want = static_cast<size_t>(from->left);
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = read(from->fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank or cannot be read: the part would not be what was
    // announced, so the transfer fails.
    if (got <= 0) return CURL_READFUNC_ABORT;
    from->left -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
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
  if (!fd_sources_.empty() &&
      (code = curl_easy_setopt(h, CURLOPT_READFUNCTION, _read_callback)) != CURLE_OK) {
    zv_log(ZV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_READFUNCTION) failed : %d", tag,
           (int)code);
    return 0;
  }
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
  code = _transfer(h, ca_file_.c_str(), add_ca_dir_);
  if (code != CURLE_OK) {
    // libcurl's text may quote the URL.
    std::string text = zv_redact_collector_key(error_text_);
    snprintf(error_text_, sizeof error_text_, "%s", text.c_str());
    zv_log_counted(ZV_LOG_ERR, failure_repeat_s_, "[%s] CURL_EASY_PERFORM() failed : %d", tag,
                   (int)code);
    size_t length = strlen(error_text_);
    if (length) {
      zv_log_counted(ZV_LOG_ERR, failure_repeat_s_, "[%s] CURL_EASY_PERFORM error: %s%s", tag,
                     error_text_, error_text_[length - 1] == '\n' ? "" : "\n");
    }
    if (_is_tls_failure(code)) _log_trust_failure(tag);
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
