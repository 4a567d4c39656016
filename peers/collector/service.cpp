#include "peers/collector/service.h"

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "collector/collector_api.h"

namespace stand_in {

namespace {

enum class Endpoint {
  kUnknown,
  kAgentConfig,
  kLogConfig,
  kPolledData,
  kVersion,
  kAlive,
  kTime,
  kFilePath,
  kInit,
  kData,
  kLogData,
};

std::string log_upload_path() {
  std::string url = kZvUploadPath;
  return url.substr(0, url.rfind('/') + 1) + kZvLogUploadSibling;
}

Endpoint endpoint_of(const std::string& path) {
  static const std::vector<std::pair<std::string, Endpoint>> kTable = {
      {normalize_path(kZvApiAgentConfig), Endpoint::kAgentConfig},
      {normalize_path(kZvApiLogConfig), Endpoint::kLogConfig},
      {normalize_path(kZvApiPolledData), Endpoint::kPolledData},
      {normalize_path(kZvApiVersion), Endpoint::kVersion},
      {normalize_path(kZvApiAlive), Endpoint::kAlive},
      {normalize_path(kZvApiTime), Endpoint::kTime},
      {normalize_path(kZvApiFilePath), Endpoint::kFilePath},
      {normalize_path(kZvApiInit), Endpoint::kInit},
      {normalize_path(kZvUploadPath), Endpoint::kData},
      {normalize_path(log_upload_path()), Endpoint::kLogData},
  };
  for (const auto& [p, e] : kTable) {
    if (p == path) return e;
  }
  return Endpoint::kUnknown;
}

bool is_upload(Endpoint e) {
  return e == Endpoint::kInit || e == Endpoint::kData || e == Endpoint::kLogData;
}

constexpr const char kKeyName[] = "collector_key";

// The value as it may be written to the store: the collector key only as
// its digest.
std::string storable(const std::string& name, const std::string& value) {
  return name == kKeyName ? key_digest(value) : value;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string now_text() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

// The pairs of a query string or a form body in the order the client sent
// them (httplib's map sorts them), decoded; a name without "=" has an empty
// value.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    std::string v = eq == std::string_view::npos
                        ? std::string()
                        : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

Json query_of(const httplib::Request& req) {
  Json q = Json::object();
  size_t mark = req.target.find('?');
  if (mark == std::string::npos) return q;
  std::string_view rest(req.target);
  rest.remove_prefix(mark + 1);
  for (auto& [k, v] : decode_pairs(rest.substr(0, rest.find('#')))) {
    q.add(k, Json::string(storable(k, v)));
  }
  return q;
}

// The agent configuration `text` with its own CollectorID lines dropped and
// "CollectorID <id>" added as the last line.
std::string with_collector_id(const std::string& text, const std::string& id) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    size_t k = line.find_first_not_of(" \t");
    std::string_view key = k == std::string_view::npos ? std::string_view() : line.substr(k);
    key = key.substr(0, key.find_first_of(" \t\r="));
    if (!equals_ci(key, "CollectorID")) {
      out.append(line);
      out += '\n';
    }
    pos = end + 1;
  }
  out += "CollectorID " + id + "\n";
  return out;
}

// A tenant as the agent accepts it: digits and ".", not empty.
bool is_tenant(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

struct Part {
  std::string name;
  std::string filename;
  std::string value;  // plain parts only
  uint64_t size = 0;
  bool is_file = false;
};

// Set by a handler once it has written the request's line; the logger
// writes a line only for requests that no handler saw.
thread_local bool t_logged = false;

}  // namespace

std::string minimal_agent_config(const std::string& address, const std::string& tenant) {
  std::string text = "URL https://" + address + kZvUploadPath + "\nURLfront " + address + "\n";
  if (is_tenant(tenant)) text += "Tenant " + tenant + "\n";
  return text;
}

CollectorService::CollectorService(Store& store, ServiceOptions options)
    : store_(store),
      options_(std::move(options)),
      script_(options_.script),
      view_(store.dir(), options_.log_config) {}

void CollectorService::stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
}

void CollectorService::wait_delay(long ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void CollectorService::install(httplib::Server& server) {
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;
  auto plain = [this](const Request& q, Response& r) { handle(q, r, nullptr); };
  auto with_body = [this](const Request& q, Response& r, const ContentReader& c) {
    handle(q, r, &c);
  };
  server.Get(R"(/ui(/.*)?)", [this](const Request& q, Response& r) {
    ViewAnswer a = view_.serve(q.path, q.params);
    r.status = a.status;
    for (auto& [k, v] : a.headers) r.set_header(k, v);
    r.set_content(std::move(a.body), a.content_type);
    t_logged = true;  // the view's requests are not the agents'
    std::fprintf(stderr, "%s %s %d (view)\n", q.method.c_str(), normalize_path(q.path).c_str(),
                 a.status);
  });
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  server.set_payload_max_length(kMaxRequestBody);
  server.set_logger([this](const Request& q, const Response& r) {
    if (!t_logged) {
      Json line = Json::object();
      line.add("time", Json::string(now_text()));
      line.add("method", Json::string(q.method));
      line.add("path", Json::string(normalize_path(q.path)));
      line.add("query", query_of(q));
      line.add("form", Json::array());
      line.add("status", Json::number(r.status));
      line.add("error", Json::string("request refused before it was read"));
      store_.append_request(line);
      std::fprintf(stderr, "%s %s %d (refused)\n", q.method.c_str(), normalize_path(q.path).c_str(),
                   r.status);
    }
    t_logged = false;
  });
}

void CollectorService::handle(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  const std::string path = normalize_path(req.path);
  const Endpoint endpoint = endpoint_of(path);
  std::unique_ptr<Upload> upload;
  std::vector<Part> parts;
  uint64_t body_size = 0;
  int fail_status = 0;
  std::string error;

  auto fail = [&](int status, std::string why) {
    if (!fail_status) {
      fail_status = status;
      error = std::move(why);
    }
    return false;
  };
  auto count = [&](size_t n) {
    body_size += n;
    if (body_size > kMaxRequestBody) return fail(413, "request body over 64 MiB");
    return true;
  };

  // A request without a length and without chunks has no body (read to
  // the end of the connection it would hold the answer back).
  if (!req.has_header("Content-Length") &&
      req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
    reader = nullptr;
  }

  // Read the body, streaming the file parts of an upload into the store.
  // It is read whole even when the answer is already known, so that the
  // line logs what was sent.
  if (is_upload(endpoint) && !(reader && req.is_multipart_form_data())) {
    fail(400, "an upload must be a multipart form");
  }
  if (reader && req.is_multipart_form_data()) {
    if (is_upload(endpoint)) {
      upload = store_.begin_upload();
      if (!upload) fail(500, "cannot create an upload directory");
    }
    bool ok = (*reader)(
        [&](const httplib::MultipartFormData& h) {
          if (parts.size() >= kMaxFormParts) return fail(400, "too many form parts");
          if (h.name.empty()) return fail(400, "form part without a name");
          parts.push_back({h.name, h.filename, "", 0, !h.filename.empty()});
          if (upload && parts.back().is_file && !upload->begin_file(h.name)) {
            return fail(500, upload->error());
          }
          return true;
        },
        [&](const char* data, size_t n) {
          if (!count(n)) return false;
          if (parts.empty()) return fail(400, "form data outside a part");
          Part& p = parts.back();
          p.size += n;
          if (!p.is_file) {
            p.value.append(data, n);
          } else if (upload && !upload->write(data, n)) {
            return fail(500, upload->error());
          }
          return true;
        });
    if (!ok) {
      if (res.status == 413) fail(413, "request body over 64 MiB");
      fail(400, "malformed multipart form");
    }
  } else if (reader) {
    std::string body;
    bool ok = (*reader)([&](const char* data, size_t n) {
      if (!count(n)) return false;
      body.append(data, n);
      return true;
    });
    if (!ok) {
      if (res.status == 413) fail(413, "request body over 64 MiB");
      fail(400, "unreadable request body");
    } else if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) ==
               0) {
      for (auto& [k, v] : decode_pairs(body)) parts.push_back({k, "", v, v.size(), false});
    }
  }

  // Decide the answer.
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  bool scripted = false;
  std::string upload_name;

  auto serve_file = [&](const std::string& file, const char* type) {
    if (file.empty()) {
      status = 304;
    } else if (!read_file(file, body)) {
      status = 500;
      body.clear();
      error = "cannot read " + file;
      std::fprintf(stderr, "brivex-collector: cannot read %s\n", file.c_str());
    } else {
      content_type = type;
    }
  };

  if (fail_status) {
    status = fail_status;
  } else if (auto rule = script_.take(req.method, path)) {
    scripted = true;
    if (rule->delay_ms > 0) wait_delay(rule->delay_ms);
    status = rule->status;
    body = rule->body;
    for (auto& [k, v] : rule->headers) {
      if (equals_ci(k, "Content-Type")) {
        content_type = v;
      } else {
        headers.emplace_back(k, v);
      }
    }
  } else {
    switch (endpoint) {
      case Endpoint::kAgentConfig: {
        std::string text;
        if (options_.agent_config.empty()) {
          text = minimal_agent_config(options_.address, req.get_param_value("tenant_id"));
        } else if (!read_file(options_.agent_config, text)) {
          status = 500;
          error = "cannot read " + options_.agent_config;
          std::fprintf(stderr, "brivex-collector: cannot read %s\n", options_.agent_config.c_str());
          break;
        }
        const std::string digest = sha256_hex(text);
        if (equals_ci(req.get_param_value("init"), "true")) {
          std::string id = store_.assign_collector_id();
          store_.take_config_change(id, digest);
          body = with_collector_id(text, id);
        } else {
          std::string id = req.get_param_value("collector_id");
          if (!options_.agent_config.empty() && !id.empty() && id != "0" &&
              store_.take_config_change(id, digest)) {
            body = with_collector_id(text, id);
          } else {
            status = 304;
          }
        }
        break;
      }
      case Endpoint::kLogConfig:
        serve_file(options_.log_config, "application/json");
        if (status == 200 && !options_.log_config.empty()) store_.keep_log_config(body);
        break;
      case Endpoint::kPolledData:
        serve_file(options_.pd_config, "application/json");
        break;
      case Endpoint::kVersion:
        serve_file(options_.package, "application/octet-stream");
        break;
      case Endpoint::kAlive:
      case Endpoint::kTime:
      case Endpoint::kFilePath:
      case Endpoint::kInit:
      case Endpoint::kData:
      case Endpoint::kLogData:
        break;
      case Endpoint::kUnknown:
        status = 404;
        break;
    }
  }

  // Keep an upload only when it was accepted.
  if (upload) {
    if (status == 200) {
      std::string filename;
      for (const auto& p : parts) {
        if (p.is_file) {
          if (filename.empty()) filename = p.filename;
        } else {
          upload->add_field(p.name, storable(p.name, p.value));
        }
      }
      for (const auto& p : parts) {
        if (!p.is_file && p.name == "filename") {
          filename = p.value;
          break;
        }
      }
      upload_name = upload->finish(filename);
      if (upload_name.empty()) {
        status = 500;
        body.clear();
        error = upload->error();
        std::fprintf(stderr, "brivex-collector: upload not stored: %s\n", error.c_str());
      }
    } else {
      upload->abort();
    }
  }

  // One line in requests.jsonl, written before the answer goes out.
  Json form = Json::array();
  for (const auto& p : parts) {
    Json e = Json::object();
    e.add("name", Json::string(p.name));
    if (p.is_file) {
      e.add("filename", Json::string(p.filename));
      e.add("size", Json::number(static_cast<double>(p.size)));
    } else {
      e.add("value", Json::string(storable(p.name, p.value)));
    }
    form.push(std::move(e));
  }
  Json line = Json::object();
  line.add("time", Json::string(now_text()));
  line.add("method", Json::string(req.method));
  line.add("path", Json::string(path));
  line.add("query", query_of(req));
  line.add("form", std::move(form));
  line.add("status", Json::number(status));
  if (!upload_name.empty()) line.add("upload", Json::string(upload_name));
  if (scripted) line.add("scripted", Json::boolean(true));
  if (!error.empty()) line.add("error", Json::string(error));
  if (parts.empty() && body_size > 0) {
    line.add("body_size", Json::number(static_cast<double>(body_size)));
  }
  if (req.has_header("User-Agent")) {
    line.add("user_agent", Json::string(req.get_header_value("User-Agent")));
  }
  store_.append_request(line);
  t_logged = true;
  std::fprintf(stderr, "%s %s %d%s%s\n", req.method.c_str(), path.c_str(), status,
               error.empty() ? "" : " ", error.c_str());

  res.status = status;
  for (const auto& [k, v] : headers) res.set_header(k, v);
  if (!body.empty() || status != 304) res.set_content(body, content_type);
}

}  // namespace stand_in
