#include "peers/collector/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace stand_in {

namespace {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool make_dir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = path + ": not a directory";
    return false;
  }
  if (error) *error = "mkdir " + path + ": " + errno_text();
  return false;
}

}  // namespace

std::string safe_name(std::string_view raw, std::string_view fallback) {
  size_t cut = raw.find_last_of("/\\");
  if (cut != std::string_view::npos) raw.remove_prefix(cut + 1);
  std::string out;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  if (out.size() > 100) out.resize(100);
  if (out.empty()) out = fallback;
  return out;
}

std::string normalize_path(std::string_view path) {
  std::string out = "/";
  for (char c : path) {
    if (c == '/' && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string key_digest(std::string_view secret) { return sha256_hex(secret).substr(0, 12); }

bool read_file(const std::string& path, std::string& out, int open_flags) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    std::fprintf(stderr, "brivex-collector: open %s: %s\n", tmp.c_str(), errno_text().c_str());
    return false;
  }
  bool ok = write_all(fd, data.data(), data.size());
  if (!ok)
    std::fprintf(stderr, "brivex-collector: write %s: %s\n", tmp.c_str(), errno_text().c_str());
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "brivex-collector: rename %s: %s\n", tmp.c_str(), errno_text().c_str());
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// ---- Upload ----

Upload::Upload(Store& store, std::string temp_dir) : store_(store), temp_dir_(std::move(temp_dir)) {
  used_names_.insert("fields.json");
}

Upload::~Upload() {
  if (!done_) abort();
}

void Upload::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Upload::begin_file(std::string_view part_name) {
  close_file();
  std::string base = safe_name(part_name, "part");
  std::string name = base;
  for (int n = 2; used_names_.count(name); ++n) name = base + "." + std::to_string(n);
  used_names_.insert(name);
  std::string path = temp_dir_ + "/" + name;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = "open " + path + ": " + errno_text();
    return false;
  }
  return true;
}

bool Upload::write(const char* data, size_t size) {
  if (fd_ < 0) return false;
  if (!write_all(fd_, data, size)) {
    error_ = "write in " + temp_dir_ + ": " + errno_text();
    return false;
  }
  return true;
}

void Upload::add_field(std::string name, std::string value) {
  fields_.add(std::move(name), Json::string(std::move(value)));
}

std::string Upload::finish(std::string_view filename) {
  close_file();
  if (!write_file_atomic(temp_dir_ + "/fields.json", json_dump(fields_) + "\n")) {
    error_ = "cannot write fields.json in " + temp_dir_;
    abort();
    return "";
  }
  std::string safe = safe_name(filename, "form");
  std::string name = store_.next_upload_name(safe);
  std::string final_path = store_.dir() + "/uploads/" + name;
  if (::rename(temp_dir_.c_str(), final_path.c_str()) != 0) {
    error_ = "rename " + temp_dir_ + " to " + final_path + ": " + errno_text();
    abort();
    return "";
  }
  done_ = true;
  return name;
}

void Upload::abort() {
  close_file();
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
  done_ = true;
}

// ---- Store ----

Store::Store(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

Store::~Store() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

bool Store::open(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (!make_dir(dir_, error) || !make_dir(dir_ + "/uploads", error)) return false;

  std::string log_path = dir_ + "/requests.jsonl";
  log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log_fd_ < 0) {
    if (error) *error = "open " + log_path + ": " + errno_text();
    return false;
  }

  // Continue the numbering after the uploads already stored; drop the
  // hidden directories of uploads a previous run did not finish.
  DIR* d = ::opendir((dir_ + "/uploads").c_str());
  if (d) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name[0] == '.') {
        std::filesystem::remove_all(dir_ + "/uploads/" + name, ec);
        continue;
      }
      uint64_t n = std::strtoull(name.c_str(), nullptr, 10);
      if (n >= next_upload_) next_upload_ = n + 1;
    }
    ::closedir(d);
  }

  std::string text;
  if (read_file(dir_ + "/collectors.json", text)) {
    std::string why;
    auto doc = json_parse(text, &why);
    if (!doc || !doc->is_object()) {
      if (error) *error = dir_ + "/collectors.json: " + (doc ? "not an object" : why);
      return false;
    }
    if (const Json* n = doc->find("next_id"); n && n->is_number() && n->num >= 1) {
      next_collector_id_ = static_cast<uint64_t>(n->num);
    }
    if (const Json* s = doc->find("served"); s && s->is_object()) {
      for (const auto& [id, digest] : s->obj) {
        if (digest.is_string()) served_[id] = digest.str;
      }
    }
  }
  return true;
}

bool Store::write_address(std::string_view address) {
  return write_file_atomic(dir_ + "/address", std::string(address) + "\n");
}

void Store::append_request(const Json& line) {
  std::string text = json_dump(line);
  text += '\n';
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (log_fd_ < 0 || !write_all(log_fd_, text.data(), text.size())) {
    std::fprintf(stderr, "brivex-collector: cannot append to %s/requests.jsonl: %s\n", dir_.c_str(),
                 errno_text().c_str());
  }
}

std::unique_ptr<Upload> Store::begin_upload() {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    n = next_temp_++;
  }
  std::string temp =
      dir_ + "/uploads/.incoming-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  if (::mkdir(temp.c_str(), 0755) != 0) {
    std::fprintf(stderr, "brivex-collector: mkdir %s: %s\n", temp.c_str(), errno_text().c_str());
    return nullptr;
  }
  return std::unique_ptr<Upload>(new Upload(*this, std::move(temp)));
}

std::string Store::next_upload_name(std::string_view safe_filename) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  char num[32];
  std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(next_upload_++));
  return std::string(num) + "-" + std::string(safe_filename);
}

void Store::save_state_locked() {
  Json served = Json::object();
  for (const auto& [id, digest] : served_) served.add(id, Json::string(digest));
  Json doc = Json::object();
  doc.add("next_id", Json::number(static_cast<double>(next_collector_id_)));
  doc.add("served", std::move(served));
  if (!write_file_atomic(dir_ + "/collectors.json", json_dump(doc) + "\n")) {
    std::fprintf(stderr, "brivex-collector: cannot save %s/collectors.json\n", dir_.c_str());
  }
}

std::string Store::assign_collector_id() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string id = std::to_string(next_collector_id_++);
  save_state_locked();
  return id;
}

bool Store::take_config_change(const std::string& collector_id, const std::string& digest) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  auto it = served_.find(collector_id);
  if (it != served_.end() && it->second == digest) return false;
  served_[collector_id] = digest;
  save_state_locked();
  return true;
}

void Store::keep_log_config(std::string_view text) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const std::string digest = sha256_hex(text);
  if (digest == kept_log_config_digest_) return;
  if (write_file_atomic(dir_ + "/" + kServedLogConfig, text)) kept_log_config_digest_ = digest;
}

}  // namespace stand_in
