// One HTTP(S) request to the collector, on libcurl's easy interface.
//
//   std::string body;
//   HttpRequest request(url);                 // configured from zv_config
//   request.set_output_string(body);
//   request.append_header("Expect:");
//   long status = request.perform();          // 0: no usable answer
//
// An object is used for exactly one transfer: construct, set outputs, post
// fields, form parts and headers, perform once, read the outputs, destroy.
// Construction reads zv_config: NetworkTimeout, the proxy settings,
// RequireWebCert, CABundle and the host name (user agent). A construction
// failure is logged and leaves the object usable: perform then answers 0.
//
// Trust: CABundle when set, else the trust anchor "ca.pem" of the
// configuration directory when it exists, is the whole set of CAs a
// verifying request accepts. Only when neither is there does a request
// trust the host's store (the CA bundle found on the host and libcurl's CA
// directory). "using ca cert file : FILE" names the file in use whenever it
// changes ("no ca cert file discovered" when there is none).
//
// Every log line of a request is tagged with its URL, in which the value of
// collector_key is shown as "<redacted>".
//
// Process-wide state, set up by the first construction (thread-safe): the CA
// bundle found on the host, a libcurl share object for the DNS cache and TLS
// sessions, guarded by lock callbacks, and a few idle libcurl multi handles
// that perform the transfers and keep the X509 store built from the CA file,
// so the file is parsed once rather than for every connection (again when it
// changes). Each transfer still has a connection of its own. Requests may
// come from any thread (the agent makes them all from its main thread). One
// object is never shared between threads.
#ifndef BRIVEX_COLLECTOR_HTTP_REQUEST_H
#define BRIVEX_COLLECTOR_HTTP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "util/fd.h"

typedef void CURL;
struct curl_httppost;
struct curl_slist;

class HttpRequest {
 public:
  explicit HttpRequest(const std::string& url);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Where the response body goes: the string when one is set (appended),
  // else the file, else nowhere. Neither is owned; both must outlive perform.
  void set_output_file(FILE* file) { output_file_ = file; }
  void set_output_string(std::string& out) { output_string_ = &out; }
  // Every response header line, status line included, with its line end.
  void set_response_header_string(std::string& out) { header_string_ = &out; }
  // A non-empty text is sent as an x-www-form-urlencoded POST body (copied).
  void set_post_fields(const std::string& fields) { post_fields_ = fields; }

  // Switches peer and host-name verification on for this request whatever
  // RequireWebCert says (downloads the agent installs or runs). False when
  // the handle is NULL or the option is refused (logged).
  bool force_verification();

  // Adds one request header line such as "Expect:". False when the handle is
  // NULL (no message) or the list cannot grow (logged).
  bool append_header(const char* text);

  // Adds a form part whose content is a copy of value; false (logged) on
  // failure.
  bool append_string_for_upload(const char* name, const char* value);
  // Adds a form part whose content is the file at path, sent with its base
  // name as file name. The file is opened here (never through a link,
  // without blocking) and must be a regular file: the data directory is
  // writable by the agent's group, and a FIFO or device planted under an
  // upload name would otherwise stall the request for ever. Its bytes are
  // read from that descriptor when the request is performed. A file that
  // does not exist is still added and fails the transfer when performed;
  // one that cannot be opened or is not a regular file answers false
  // (logged), as does any other failure.
  bool append_file_for_upload(const char* name, const char* path);
  // Adds a form part whose content is exactly the first size bytes read
  // from fd (from its current offset), sent with filename as its file name:
  // a file the caller opened and checked itself. fd stays the caller's and
  // must stay open until perform returns; a file that ends early or fails
  // to read fails the transfer. False (logged) on failure.
  bool append_fd_for_upload(const char* name, int fd, uint64_t size, const char* filename);

  // For a request that is made again while its server may be away: the
  // lines of a failed transfer are logged at most once every seconds, each
  // followed, when it comes again, by the number of those left out
  // (zv_log_counted). 0, the default, logs every failure.
  void log_failures_every(int seconds) { failure_repeat_s_ = seconds; }

  // Performs the request: the HTTP status, or 0 when no response arrived (or
  // the handle is NULL, or an option was refused). When the transfer failed
  // after a status line arrived, libcurl's partial status is answered;
  // transfer_complete() tells the two apart.
  long perform();

  // True after a perform whose transfer ended without error: the whole body
  // was received.
  bool transfer_complete() const { return transfer_complete_; }
  // libcurl's error text of the last failure (collector key redacted); "" if none.
  const char* error_text() const { return error_text_; }
  // The URL as logged (collector key redacted).
  const std::string& log_url() const { return log_url_; }
  // Whether construction succeeded.
  bool valid() const { return handle_ != nullptr; }

 private:
  struct CurlEasyDeleter {
    void operator()(CURL* handle) const;
  };

  static size_t _header_callback(char* data, size_t size, size_t count, void* self);
  static size_t _write_callback(char* data, size_t size, size_t count, void* self);
  static size_t _read_callback(char* buffer, size_t size, size_t count, void* source);

  // A descriptor a form part is read from, and the bytes still to send.
  struct FdSource {
    int fd;
    uint64_t left;
  };
  std::vector<std::unique_ptr<FdSource>> fd_sources_;
  std::vector<UniqueFd> owned_fds_;  // the files append_file_for_upload opened
  void _fail_construction();
  // Whether a libcurl code is a TLS failure (the peer, its certificate or
  // the CA file), and the line that names the CA file this request used.
  static bool _is_tls_failure(int code);
  void _log_trust_failure(const char* tag) const;
  // True for CURL_FORMADD_OK; otherwise logs the code and answers false.
  bool _form_added(int code) const;

  std::string url_;
  FILE* output_file_ = nullptr;
  std::string* output_string_ = nullptr;
  std::string* header_string_ = nullptr;
  std::string post_fields_;
  std::unique_ptr<CURL, CurlEasyDeleter> handle_;
  curl_httppost* form_first_ = nullptr;
  curl_httppost* form_last_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_text_[256] = {};

  std::string log_url_;
  bool transfer_complete_ = false;
  int failure_repeat_s_ = 0;
  // The CA file given to libcurl ("" none), whether it is the agent's own
  // (CABundle or ca.pem) rather than the host's, and whether the host's CA
  // directory goes into the store (read by the SSL_CTX callback): only for
  // a verifying request without a file of its own.
  std::string ca_file_;
  bool ca_configured_ = false;
  bool add_ca_dir_ = false;
};

// The text with every value of a "collector_key=" parameter replaced by
// "<redacted>" (up to the next "&", blank or end).
std::string zv_redact_collector_key(const std::string& text);

// The first of the candidate files that exists (a null-terminated list),
// copied into out (cut to size - 1 characters); "" when none exists.
void zv_http_find_ca_bundle(const char* const* candidates, char* out, size_t size);

// The CA bundle discovered on the host by the first request ("" when none);
// CABundle of the configuration, when set, is used instead.
const char* zv_http_ca_bundle();

// Name of the trust anchor in the configuration directory, beside
// collector.key. A downloaded brivex.conf never replaces it.
inline constexpr char kZvTrustAnchorFile[] = "ca.pem";

// The CA file requests verify with now: CABundle when set, else
// g_collection_path.cfg_dir + "/ca.pem" when it exists (*configured true for
// both), else the host's bundle ("" when none was found; *configured false).
std::string zv_http_trust_file(bool* configured);

#endif  // BRIVEX_COLLECTOR_HTTP_REQUEST_H
