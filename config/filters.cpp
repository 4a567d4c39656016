#include "config/filters.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace {

constexpr size_t kMapBytes = 4096;

// The first 4096 bytes of an open file, mapped privately (read and write;
// changes are never written back). Empty when the file is empty or cannot be
// mapped.
class FileHead {
 public:
  // stat_failed: the file's status could not be read.
  explicit FileHead(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      stat_failed_ = true;
      return;
    }
    if (st.st_size <= 0) return;
    length_ =
        static_cast<size_t>(st.st_size) < kMapBytes ? static_cast<size_t>(st.st_size) : kMapBytes;
    void* data = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      map_failed_ = true;
      length_ = 0;
      return;
    }
    data_ = static_cast<const char*>(data);
  }
  ~FileHead() {
    if (data_) munmap(const_cast<char*>(data_), length_);
  }
  FileHead(const FileHead&) = delete;
  FileHead& operator=(const FileHead&) = delete;

  bool stat_failed() const { return stat_failed_; }
  bool map_failed() const { return map_failed_; }
  std::string_view bytes() const {
    return data_ ? std::string_view(data_, length_) : std::string_view();
  }

 private:
  const char* data_ = nullptr;
  size_t length_ = 0;
  bool stat_failed_ = false;
  bool map_failed_ = false;
};

// The value after the first occurrence of tag in bytes, as a malloc'd text;
// null when the tag is missing (logged) or no newline ends the value.
char* _tag_value(std::string_view bytes, const char* tag) {
  const size_t at = tag && *tag ? bytes.find(tag) : std::string_view::npos;
  if (at == std::string_view::npos) {
    zv_log(ZV_LOG_INFO, 0, "no %s in config file", tag ? tag : "");
    return nullptr;
  }
  size_t start = at + strlen(tag);
  while (start < bytes.size() && bytes[start] == ' ') ++start;
  const size_t end = bytes.find('\n', start);
  if (end == std::string_view::npos) return nullptr;
  return strndup(bytes.data() + start, end - start);
}

// True when some expression of the list matches the text; a matching error is
// logged and counts as no match.
bool _source_peer_filter_match(const RegexList& list, const char* text) {
  for (size_t i = 0; i < list.size(); ++i) {
    std::string error;
    const int rc = list.match(i, text, &error);
    if (rc == 1) return true;
    if (rc < 0) zv_log(ZV_LOG_ERR, 0, "%s regex match failed: e %s", text, error.c_str());
  }
  return false;
}

// Builds one list from one key of the parsed file.
void _init_socket_filter(const char* key, RegexList& regex_list, const _zv_key_value_t* list) {
  char value[4096];
  zv_read_config_str(list, key, value, sizeof value, "");
  const char* text = value;
  if (*text == '\0') {
    if (strcmp(key, "BlockedPeerIP") != 0) return;
    text = kZvDefaultBlockedPeerIp;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string token(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (token.empty()) continue;
    std::string error;
    if (!regex_list.add(token.c_str(), &error)) {
      zv_log(ZV_LOG_ERR, 0, "invalid %s regex: %s, e %s", key, token.c_str(), error.c_str());
    }
  }
}

}  // namespace

const char* const kZvSocketFilterKeys[8] = {
    "BlockedSourceIP", "AllowedSourceIP", "BlockedSourcePort", "AllowedSourcePort",
    "BlockedPeerIP",   "AllowedPeerIP",   "BlockedPeerPort",   "AllowedPeerPort",
};

const RegexList* SocketFilters::at(int which) const {
  const RegexList* lists[8] = {&blocked_source_ip,   &allowed_source_ip, &blocked_source_port,
                               &allowed_source_port, &blocked_peer_ip,   &allowed_peer_ip,
                               &blocked_peer_port,   &allowed_peer_port};
  return which >= 0 && which < 8 ? lists[which] : nullptr;
}

RegexList* SocketFilters::at(int which) {
  return const_cast<RegexList*>(static_cast<const SocketFilters*>(this)->at(which));
}

bool zv_proc_token_check(const char* tokens, const char* name, int mode) {
  if (!tokens || !*tokens || !name) return false;
  const std::string_view subject(name);
  std::string_view rest(tokens);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view token = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (token.empty()) continue;
    if (mode == 1 ? subject.find(token) != std::string_view::npos : subject.starts_with(token)) {
      return true;
    }
  }
  return false;
}

char* zv_config_get_tag_fd(int fd, const char* tag) {
  FileHead head(fd);
  if (head.stat_failed() || head.map_failed()) return nullptr;
  return _tag_value(head.bytes(), tag);
}

void zv_init_socket_filters(const _zv_key_value_t* list) {
  auto filters = std::make_shared<SocketFilters>();
  for (int i = 0; i < 8; ++i) _init_socket_filter(kZvSocketFilterKeys[i], *filters->at(i), list);
  zv_config.socket_filters.store(std::move(filters));
}

namespace agent_utils {

bool zv_proc_contains_token(const char* tokens, const char* name) {
  return zv_proc_token_check(tokens, name, 1);
}

bool zv_proc_equals_token(const char* tokens, const char* name) {
  return zv_proc_token_check(tokens, name, 0);
}

bool zv_access_pass(const char* name, const ZV_BW_LIST_T& list) {
  if (!list.bw_list) return list.blacklist;
  return zv_proc_contains_token(list.bw_list, name) != list.blacklist;
}

bool zv_proc_included(const char* name, const char* include, const char* exclude, bool use_list,
                      const ZV_BW_LIST_T* list) {
  bool result = true;
  if (use_list && list) {
    if (zv_access_pass(name, *list)) {
      if (list->blacklist) return !zv_proc_contains_token(kZvBuiltinExclusions, name);
    } else {
      result = false;
    }
  }
  if (include && zv_proc_contains_token(include, name)) return true;
  if (zv_proc_contains_token(kZvBuiltinExclusions, name)) return false;
  if (exclude && zv_proc_contains_token(exclude, name)) return false;
  return result;
}

bool zv_check_exclude(const char* name) {
  return !zv_proc_included(name, zv_config.include, zv_config.exclude, zv_config.proc_info_given,
                           &zv_config.proc_info);
}

bool zv_intercept_filter(int fd, const char* name) {
  FileHead head(fd);
  if (head.stat_failed()) return true;
  if (head.map_failed()) {
    zv_log(ZV_LOG_ERR, 0, "mmap");
    return true;
  }
  if (head.bytes().empty()) return true;
  char* include = _tag_value(head.bytes(), "Include");
  char* exclude = _tag_value(head.bytes(), "Exclude");
  const bool included = zv_proc_included(name, include, exclude, false, nullptr);
  free(include);
  free(exclude);
  return included;
}

bool zv_source_peer_info(const char* source_address, uint16_t source_port, const char* peer_address,
                         uint16_t peer_port) {
  const std::shared_ptr<const SocketFilters> filters = zv_config.socket_filters.load();
  if (!filters) return true;
  char source_port_text[8];
  char peer_port_text[8];
  snprintf(source_port_text, sizeof source_port_text, "%u", static_cast<unsigned>(source_port));
  snprintf(peer_port_text, sizeof peer_port_text, "%u", static_cast<unsigned>(peer_port));
  const char* source = source_address ? source_address : "";
  const char* peer = peer_address ? peer_address : "";

  if (!filters->allowed_peer_ip.empty())
    return _source_peer_filter_match(filters->allowed_peer_ip, peer);
  if (!filters->allowed_peer_port.empty()) {
    return _source_peer_filter_match(filters->allowed_peer_port, peer_port_text);
  }
  if (!filters->allowed_source_ip.empty()) {
    return _source_peer_filter_match(filters->allowed_source_ip, source);
  }
  if (!filters->allowed_source_port.empty()) {
    return _source_peer_filter_match(filters->allowed_source_port, source_port_text);
  }
  return !(_source_peer_filter_match(filters->blocked_peer_ip, peer) ||
           _source_peer_filter_match(filters->blocked_peer_port, peer_port_text) ||
           _source_peer_filter_match(filters->blocked_source_ip, source) ||
           _source_peer_filter_match(filters->blocked_source_port, source_port_text));
}

}  // namespace agent_utils
