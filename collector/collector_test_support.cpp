#include "collector/collector_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/collection_path.h"
#include "base/logging.h"
#include "config/config.h"

namespace zvtest {

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void _sink(int, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(message);
}

void _copy(char* out, size_t size, const std::string& text) {
  snprintf(out, size, "%s", text.c_str());
}

std::string _member(const JsonNode* object, const char* name) {
  JsonNode* node = zv_json_find_member(const_cast<JsonNode*>(object), name);
  if (!node) return "";
  if (node->tag == JSON_STRING) return node->string_;
  if (node->tag == JSON_NUMBER) {
    char text[64];
    snprintf(text, sizeof text, "%.0f", node->number_);
    return text;
  }
  return "";
}

// Runs the program with arguments and waits: its exit status, -1 when it
// could not run.
int _run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/zvcoll.XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.size() > 5) {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string stand_in_program() {
  std::string path = std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-collector";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool make_certificates(const std::string& dir) {
  std::string program = stand_in_program();
  return !program.empty() && _run({program, "--make-cert", dir}) == 0;
}

std::string Recorded::member(const char* name) const { return _member(line.get(), name); }

std::string Recorded::query(const char* name) const {
  return _member(zv_json_find_member(line.get(), "query"), name);
}

std::string Recorded::field(const char* name) const {
  JsonNode* form = zv_json_find_member(line.get(), "form");
  for (JsonNode* part = zv_json_first_child(form); part; part = part->next) {
    if (_member(part, "name") == name) return _member(part, "value");
  }
  return "";
}

std::vector<std::string> Recorded::part_names() const {
  std::vector<std::string> names;
  JsonNode* form = zv_json_find_member(line.get(), "form");
  for (JsonNode* part = zv_json_first_child(form); part; part = part->next) {
    names.push_back(_member(part, "name"));
  }
  return names;
}

std::string Recorded::part_filename(const char* name) const {
  JsonNode* form = zv_json_find_member(line.get(), "form");
  for (JsonNode* part = zv_json_first_child(form); part; part = part->next) {
    if (_member(part, "name") == name) return _member(part, "filename");
  }
  return "";
}

StandIn::StandIn(const std::string& dir) : dir_(dir) {
  mkdir(dir_.c_str(), 0700);
  set_script("[]");
  if (!make_certificates(cert_dir())) fprintf(stderr, "brivex-collector --make-cert failed\n");
}

StandIn::~StandIn() { stop(); }

bool StandIn::start(const Options& options) {
  std::string program = stand_in_program();
  if (program.empty()) {
    fprintf(stderr, "brivex-collector is not built\n");
    return false;
  }
  std::vector<std::string> args = {program,
                                   "--listen", "127.0.0.1:0",
                                   "--cert", cert_dir() + "/server.pem",
                                   "--key", cert_dir() + "/server.key",
                                   "--store", dir_ + "/store",
                                   "--script", dir_ + "/script.json"};
  if (!options.agent_config.empty()) args.insert(args.end(), {"--agent-config", options.agent_config});
  if (!options.log_config.empty()) args.insert(args.end(), {"--log-config", options.log_config});
  if (!options.package.empty()) args.insert(args.end(), {"--package", options.package});

  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  char line[256] = {};
  bool got = stream && fgets(line, sizeof line, stream);
  if (stream) fclose(stream);
  const char kPrefix[] = "listening on https://";
  if (!got || strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) {
    fprintf(stderr, "brivex-collector did not start\n");
    stop();
    return false;
  }
  address_ = line + sizeof kPrefix - 1;
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
    address_.pop_back();
  }
  return true;
}

void StandIn::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void StandIn::set_script(const std::string& rules) {
  std::string temp = dir_ + "/script.json.tmp";
  write_file(temp, rules);
  rename(temp.c_str(), (dir_ + "/script.json").c_str());
}

std::vector<Recorded> StandIn::requests() const {
  std::vector<Recorded> out;
  std::ifstream in(dir_ + "/store/requests.jsonl");
  std::string text;
  while (std::getline(in, text)) {
    Recorded r;
    r.line.reset(zv_json_decode(text.c_str()));
    if (!r.line) continue;
    r.method = _member(r.line.get(), "method");
    r.path = _member(r.line.get(), "path");
    r.status = atol(_member(r.line.get(), "status").c_str());
    out.push_back(std::move(r));
  }
  return out;
}

CutServer::CutServer(const std::string& cert_dir) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  std::string cert = cert_dir + "/server.pem";
  std::string key = cert_dir + "/server.key";
  int fd = listen_fd_;
  thread_ = std::thread([fd, cert, key] {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return;
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1) {
      int client = accept(fd, nullptr, nullptr);
      if (client >= 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
          std::string request;
          char buffer[4096];
          int n;
          while (request.find("\r\n\r\n") == std::string::npos &&
                 (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
            request.append(buffer, n);
          }
          const char answer[] =
              "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\n\r\n"
              "URLfront cut.example\n";
          SSL_write(ssl, answer, sizeof answer - 1);
        }
        SSL_free(ssl);
        close(client);
      }
    }
    SSL_CTX_free(context);
  });
}

CutServer::~CutServer() {
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

namespace {

int _listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Copies bytes both ways until one side closes.
void _relay(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      if (write(fds[1 - i].fd, buffer, n) != n) return;
    }
  }
}

}  // namespace

TunnelProxy::TunnelProxy() {
  listen_fd_ = _listen_loopback(&port_);
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      int port = 0;
      const char* colon = strchr(head.c_str(), ':');
      if (head.rfind("CONNECT 127.0.0.1:", 0) == 0 && colon) port = atoi(colon + 1);
      sockaddr_in target = {};
      target.sin_family = AF_INET;
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      target.sin_port = htons(port);
      int server = port ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (write(client, ok, sizeof ok - 1) == (ssize_t)(sizeof ok - 1)) _relay(client, server);
      } else {
        const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        ssize_t ignored = write(client, bad, sizeof bad - 1);
        (void)ignored;
      }
      if (server >= 0) close(server);
      close(client);
    }
  });
}

TunnelProxy::~TunnelProxy() {
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> TunnelProxy::heads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heads_;
}

void capture_log() {
  setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
  zv_log_threshold_from_env();
  zv_log_reset_repeats();
  zv_log_set_syslog_sink(_sink);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.clear();
}

std::vector<std::string>& captured_log() { return g_log; }

bool log_contains(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& line : g_log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void point_agent_at(const StandIn& stand_in, const std::string& dir) {
  std::string etc = dir + "/etc";
  mkdir(etc.c_str(), 0755);
  mkdir((dir + "/data").c_str(), 0755);
  write_file(etc + "/collector.key", std::string(kTestKey) + "\n");
  g_collection_path.cfg_dir = etc;
  g_collection_path.cfg_file = etc + "/brivex.conf";
  g_collection_path.default_cfg_file = etc + "/brivex.conf";
  g_collection_path.log_cfg_file = etc + "/brivex_log.conf";
  g_collection_path.proxy_cfg_file = etc + "/brivex_proxy.conf";
  g_collection_path.init_file = etc + "/brivex.init";
  g_collection_path.ld_so_preload_file = dir + "/ld.so.preload";
  g_collection_path.system_preload_file = dir + "/ld.so.preload";
  g_collection_path.tmp_dir = dir;
  g_collection_path.shm_dir = dir;
  // No configuration file: the fallback values, and the collector key.
  zv_get_config_info((etc + "/absent.conf").c_str());
  _copy(zv_config.url_front, sizeof zv_config.url_front, stand_in.address());
  _copy(zv_config.url, sizeof zv_config.url,
        "https://" + stand_in.address() + "/SaveData.py/save_data");
  _copy(zv_config.ca_bundle, sizeof zv_config.ca_bundle, stand_in.ca_file());
  _copy(zv_config.data_dir, sizeof zv_config.data_dir, dir + "/data");
  _copy(zv_config.collector_id, sizeof zv_config.collector_id, "0");
  _copy(zv_config.tenant, sizeof zv_config.tenant, "12.5");
  _copy(zv_config.hostname, sizeof zv_config.hostname, "test-host");
  zv_config.require_web_cert = true;
  zv_config.network_timeout_sec = 10;
  zv_config.proxy_server[0] = zv_config.proxy_port[0] = '\0';
  zv_config.proxy_username[0] = zv_config.proxy_password[0] = '\0';
  zv_config.upload_next = zv_config.upload_next_data = zv_config.upload_next_logs = 0;
  zv_config.data_keep = 1;
}

std::string key_digest(const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex).substr(0, 12);
}

}  // namespace zvtest
