#include "peers/collector/store_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace stand_in {

namespace {

constexpr size_t kProcessCacheSize = 16;

// One descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the regular file `name` below the directory `dir_fd` without
// following a link; false when it is anything else or unreadable.
bool read_at(int dir_fd, const std::string& name, std::string& out, size_t limit) {
  out.clear();
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool is_gzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

const Json* at(const Json* array, size_t i) {
  if (!array || !array->is_array() || i >= array->arr.size()) return nullptr;
  return &array->arr[i];
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The decoded JSON document of part `name`, nullopt with *error on failure.
std::optional<Json> part_json(int dir_fd, const std::string& name, std::string* error) {
  std::string raw, text;
  if (!read_at(dir_fd, name, raw, kMaxDecodedPart)) {
    *error = name + ": unreadable";
    return std::nullopt;
  }
  if (!decode_part(raw, text)) {
    *error = name + ": not valid gzip";
    return std::nullopt;
  }
  std::string why;
  auto doc = json_parse(text, &why);
  if (!doc) *error = name + ": " + why;
  return doc;
}

void read_old_sample(const Json& doc, UploadInfo& u) {
  const Json* info = doc.find("SystemInfo");
  const Json* s = doc.find("SystemSnapshot");
  SystemSample out;
  if (info) {
    out.time = number_of(info->find("time"), 0);
    if (u.host.host_name.empty()) u.host.host_name = text_of(info->find("HostName"));
    if (u.host.collector_id.empty()) u.host.collector_id = text_of(info->find("CollectorID"));
    std::string version = text_of(info->find("Version"));
    if (!version.empty()) u.host.version = version;
    u.build = text_of(info->find("Build"));
  }
  out.memory = number_of(s->find("Memory"), -1);
  double both = number_of(s->find("SwapAndPhysicalUsed"), -1);
  if (both >= 0 && out.memory >= 0) out.swap_used = std::max(0.0, both - out.memory);
  std::string load = text_of(s->find("LoadAverage"));
  if (!load.empty()) out.load = std::strtod(load.c_str(), nullptr);
  out.processes = number_of(s->find("ProcessCount"), -1);
  auto cpu = [](const Json& p) {
    CpuSample c;
    c.name = text_of(p.find("Name"));
    double k = number_of(p.find("KernelTime")), us = number_of(p.find("UserTime"));
    c.busy = k + us;
    c.total = c.busy + number_of(p.find("IdleTime"));
    return c;
  };
  out.total = cpu(*s);
  out.total.name = "total";
  if (const Json* a = s->find("Processor"); a && a->is_array()) {
    for (const Json& p : a->arr) out.cpus.push_back(cpu(p));
  }
  if (const Json* a = s->find("Disk"); a && a->is_array()) {
    for (const Json& d : a->arr)
      out.disks.push_back({text_of(d.find("name")), number_of(d.find("value")),
                           number_of(d.find("inodeUsed"), -1), number_of(d.find("inodeMax"), -1)});
  }
  if (const Json* a = s->find("DiskIO"); a && a->is_array()) {
    for (const Json& d : a->arr) {
      out.disk_ios.push_back({text_of(d.find("Name")), number_of(d.find("IOTime")), 0});
    }
  }
  if (const Json* a = s->find("NetworkDevice"); a && a->is_array()) {
    for (const Json& d : a->arr) {
      out.nets.push_back(
          {text_of(d.find("Name")), number_of(d.find("Recv")), number_of(d.find("Sent"))});
    }
  }
  u.sample = std::move(out);
  if (const Json* p = doc.find("ProcessSnapshots"); p && p->is_array()) u.process_part = "datafile";
}

void read_new_sample(const Json& a, UploadInfo& u) {
  SystemSample out;
  const double version = number_of(at(&a, 0));
  if (u.host.host_name.empty()) u.host.host_name = text_of(at(&a, 3));
  out.memory = number_of(at(&a, 4), -1);
  double kernel = number_of(at(&a, 5)), user = number_of(at(&a, 6)), idle = number_of(at(&a, 7));
  out.total = {"total", kernel + user, kernel + user + idle, -1};
  if (const Json* p = at(&a, 10); p && p->is_array()) {
    for (const Json& c : p->arr) {
      double b = number_of(at(&c, 3)) + number_of(at(&c, 4));
      out.cpus.push_back({text_of(at(&c, 2)), b, b + number_of(at(&c, 1)), -1});
    }
  }
  out.processes = number_of(at(&a, 11), -1);
  if (const Json* p = at(&a, 17); p && p->is_array()) {
    for (const Json& d : p->arr) {
      out.disks.push_back({text_of(at(&d, 1)), number_of(at(&d, 2)), number_of(at(&d, 5), -1),
                           number_of(at(&d, 4), -1)});
    }
  }
  if (const Json* p = at(&a, 18); p && p->is_array()) {
    for (const Json& d : p->arr) {
      out.disk_ios.push_back({text_of(at(&d, 1)), number_of(at(&d, 2)), 0});
    }
  }
  if (const Json* p = at(&a, 19); p && p->is_array()) {
    for (const Json& d : p->arr) {
      out.nets.push_back({text_of(at(&d, 1)), number_of(at(&d, 2)), number_of(at(&d, 3))});
    }
  }
  std::string load = text_of(at(&a, 23));
  if (!load.empty()) out.load = std::strtod(load.c_str(), nullptr);
  if (version != 0 && at(&a, 25) && out.memory >= 0) {
    out.swap_used = std::max(0.0, number_of(at(&a, 25)) - out.memory);
  }
  u.sample = std::move(out);
}

void read_summary_sample(const Json& a, UploadInfo& u) {
  SystemSample out;
  out.summary = true;
  out.total = {"total", number_of(at(&a, 5)), 0, number_of(at(&a, 4), -1)};
  out.memory = number_of(at(&a, 8), -1);
  double both = number_of(at(&a, 9), -1);
  if (both >= 0 && out.memory >= 0) out.swap_used = std::max(0.0, both - out.memory);
  out.processes = number_of(at(&a, 12), -1);
  if (const Json* p = at(&a, 19); p && p->is_array()) {
    for (const Json& d : p->arr)
      out.disks.push_back({text_of(at(&d, 1)), number_of(at(&d, 2)), -1, -1});
  }
  out.disk_io_deltas = true;
  if (const Json* p = at(&a, 20); p && p->is_array()) {
    for (const Json& d : p->arr) {
      out.disk_ios.push_back({text_of(at(&d, 1)), number_of(at(&d, 2)), 0});
    }
  }
  if (const Json* p = at(&a, 21); p && p->is_array()) {
    for (const Json& c : p->arr) {
      out.cpus.push_back({text_of(at(&c, 1)), number_of(at(&c, 2)), 0, number_of(at(&c, 3), -1)});
    }
  }
  // Interfaces: version 0 carries the differences of the period, version 1
  // the raw counters; sent comes first, received seventh.
  out.net_deltas = true;
  if (const Json* p = at(&a, 22); p && p->is_array()) {
    for (const Json& d : p->arr) {
      if (number_of(at(&d, 0)) != 0) out.net_deltas = false;
      out.nets.push_back({text_of(at(&d, 1)), number_of(at(&d, 8)), number_of(at(&d, 2))});
    }
  }
  u.sample = std::move(out);
}

void read_polled(const Json& doc, UploadInfo& u) {
  if (!doc.is_array()) return;
  for (const Json& r : doc.arr) {
    PolledResult p;
    p.name = text_of(at(&r, 1));
    p.value = text_of(at(&r, 2));
    p.ec = number_of(at(&r, 3));
    p.collect_time = text_of(at(&r, 4));
    p.groupid = number_of(at(&r, 5));
    u.polled.push_back(std::move(p));
  }
}

void read_jmx(const Json& doc, UploadInfo& u) {
  if (!doc.is_array()) return;
  for (const Json& r : doc.arr) {
    JmxResult j;
    j.name = text_of(at(&r, 1));
    j.groupid = number_of(at(&r, 2));
    j.pid = number_of(at(&r, 3));
    j.vm = text_of(at(&r, 4));
    j.millis = number_of(at(&r, 5));
    j.error_code = number_of(at(&r, 6));
    j.output = text_of(at(&r, 7));
    u.jmx.push_back(std::move(j));
  }
}

void read_log(const Json& doc, UploadInfo& u) {
  if (const Json* m = doc.find("Messages"); m && m->is_array()) {
    for (const Json& s : m->arr) {
      LogSection section;
      section.log = text_of(s.find("Log"));
      if (section.log.empty() && s.find("Log") && s.find("Log")->is_number()) {
        section.log = json_dump(*s.find("Log"));
      }
      if (const Json* e = s.find("Events"); e && e->is_array()) {
        section.event_count = e->arr.size();
        size_t first = e->arr.size() > kMaxEventsKept ? e->arr.size() - kMaxEventsKept : 0;
        for (size_t i = first; i < e->arr.size(); ++i) {
          const Json& ev = e->arr[i];
          section.events.push_back(
              {text_of(at(&ev, 0)), text_of(at(&ev, 1)), number_of(at(&ev, 2))});
        }
      }
      if (const Json* st = s.find("Status"); st && st->is_array()) {
        for (const Json& t : st->arr) section.status.push_back(text_of(&t));
      }
      u.logs.push_back(std::move(section));
    }
  }
  if (const Json* st = doc.find("Status"); st && st->is_array()) {
    for (const Json& t : st->arr) u.file_status.push_back(text_of(&t));
  }
}

void read_system_file(const Json& doc, UploadInfo& u) {
  if (u.host.host_name.empty()) u.host.host_name = text_of(doc.find("Hostname"));
  if (u.host.collector_id.empty()) u.host.collector_id = text_of(doc.find("CollectorId"));
  if (u.host.tenant.empty()) u.host.tenant = text_of(doc.find("Tenant"));
  if (const Json* d = doc.find("Disk"); d && d->is_array()) {
    for (const Json& e : d->arr) {
      u.disk_totals.emplace_back(text_of(e.find("name")), number_of(e.find("value")));
      u.disk_types.emplace_back(text_of(e.find("name")), text_of(e.find("fstype")));
    }
  }
}

ProcessTransaction old_transaction(const Json& t) {
  ProcessTransaction x;
  x.status = text_of(t.find("Status"));
  x.type = text_of(t.find("Type"));
  x.role = text_of(t.find("Socket"));
  x.sock = text_of(t.find("SockIP")) + ":" + text_of(t.find("SockPort"));
  x.peer = text_of(t.find("PeerIP")) + ":" + text_of(t.find("PeerPort"));
  x.sent = number_of(t.find("TransSent"));
  x.read = number_of(t.find("TransRead"));
  x.responses = number_of(t.find("NumResponses"));
  return x;
}

std::string port_text(const Json* ip, const Json* port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", number_of(port));
  return text_of(ip) + ":" + buf;
}

void parse_processes(const Json& doc, const std::string& layout, ProcessTable& table) {
  const Json* list = &doc;
  if (layout == "old") list = doc.find("ProcessSnapshots");
  if (!list || !list->is_array()) {
    table.error = "no process list";
    return;
  }
  for (const Json& p : list->arr) {
    ProcessRow r;
    if (layout == "old") {
      if (!p.is_object()) continue;
      r.pid = number_of(p.find("PID"));
      r.ppid = number_of(p.find("PPID"));
      r.name = text_of(p.find("Name"));
      r.command_line = text_of(p.find("CommandLine"));
      r.user = text_of(p.find("Uname"));
      r.status = text_of(p.find("Status"));
      r.cpu_us = number_of(p.find("UserTime")) + number_of(p.find("KernelTime"));
      r.resident = number_of(p.find("WorkingSet"));
      r.create_time = number_of(p.find("CreateTime"));
      if (const Json* t = p.find("Transaction"); t && t->is_array()) {
        for (const Json& x : t->arr) r.transactions.push_back(old_transaction(x));
      }
    } else if (layout == "summary") {
      if (!p.is_array()) continue;
      r.pid = number_of(at(&p, 2));
      r.ppid = number_of(at(&p, 3));
      r.name = text_of(at(&p, 4));
      r.command_line = text_of(at(&p, 5));
      r.user = text_of(at(&p, 6));
      r.status = text_of(at(&p, 8));
      r.create_time = number_of(at(&p, 9));
      r.cpu_rate = number_of(at(&p, 12));
      r.resident = number_of(at(&p, 13));
      if (const Json* t = at(&p, 30); t && t->is_array()) {
        for (const Json& x : t->arr) {
          ProcessTransaction y;
          y.sock = port_text(at(&x, 1), at(&x, 2));
          y.peer = port_text(at(&x, 3), at(&x, 4));
          y.status = number_of(at(&x, 5)) != 0 ? "Open" : "Closed";
          double type = number_of(at(&x, 6), 3), role = number_of(at(&x, 7), 2);
          y.type = type == 1 ? "TCP" : type == 2 ? "NamedPipe" : type == 0 ? "UDP" : "Unknown";
          y.role = role == 0 ? "Client" : role == 1 ? "Server" : "Unknown";
          y.sent = number_of(at(&x, 10));
          y.read = number_of(at(&x, 11));
          y.responses = number_of(at(&x, 12));
          r.transactions.push_back(std::move(y));
        }
      }
    } else {
      if (!p.is_array()) continue;
      r.name = text_of(at(&p, 1));
      r.command_line = text_of(at(&p, 2));
      r.cpu_us = number_of(at(&p, 11)) + number_of(at(&p, 12));
      r.pid = number_of(at(&p, 17));
      r.ppid = number_of(at(&p, 18));
      r.resident = number_of(at(&p, 25));
      r.create_time = number_of(at(&p, 26));
      r.status = text_of(at(&p, 27));
      r.user = text_of(at(&p, 28));
      if (const Json* t = at(&p, 9); t && t->is_array()) {
        for (const Json& x : t->arr) {
          ProcessTransaction y;
          y.status = text_of(at(&x, 1));
          y.peer = port_text(at(&x, 2), at(&x, 3));
          y.sock = port_text(at(&x, 4), at(&x, 5));
          y.sent = number_of(at(&x, 6));
          y.read = number_of(at(&x, 7));
          y.type = text_of(at(&x, 11));
          y.role = text_of(at(&x, 12));
          y.responses = number_of(at(&x, 13));
          r.transactions.push_back(std::move(y));
        }
      }
    }
    table.rows.push_back(std::move(r));
  }
}

}  // namespace

bool gunzip(std::string_view data, std::string& out, size_t limit, bool* cut) {
  out.clear();
  if (cut) *cut = false;
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  bool ok = true;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = sizeof buf - z.avail_out;
    if (out.size() + n > limit) {
      out.append(buf, limit - out.size());
      if (cut) *cut = true;
      break;
    }
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        ok = false;
        break;
      }
      continue;
    }
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (z.avail_in == 0 && n == 0) {
      ok = false;  // cut short
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

bool decode_part(std::string_view raw, std::string& out, bool* cut) {
  if (is_gzip(raw)) return gunzip(raw, out, kMaxDecodedPart, cut);
  if (cut) *cut = false;
  out.assign(raw);
  return true;
}

std::optional<double> time_of_name(std::string_view name) {
  for (size_t at_pos = name.find("brivex-"); at_pos != std::string_view::npos;
       at_pos = name.find("brivex-", at_pos + 1)) {
    std::string rest(name.substr(at_pos + 7, 40));
    int y, mo, d, h, mi, s, n = 0;
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2d-H%2d-M%2d-S%2d%n", &y, &mo, &d, &h, &mi, &s, &n) !=
            6 ||
        n == 0) {
      continue;
    }
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    double when = static_cast<double>(timegm(&t));
    unsigned long us = 0;
    if (std::sscanf(rest.c_str() + n, "-US%6lu", &us) == 1) when += static_cast<double>(us) / 1e6;
    return when;
  }
  return std::nullopt;
}

double number_of(const Json* v, double fallback) {
  if (!v) return fallback;
  if (v->is_number()) return v->num;
  if (v->is_string() && !v->str.empty()) {
    const char* s = v->str.c_str();
    char* end = nullptr;
    double d = std::strtod(s, &end);
    if (end != s && *end == '\0') return d;
    // Hex texts of the new layout ("0x...").
    if (v->str.size() > 2 && v->str[0] == '0' && (v->str[1] == 'x' || v->str[1] == 'X')) {
      return static_cast<double>(std::strtoull(s, nullptr, 16));
    }
  }
  return fallback;
}

std::string text_of(const Json* v) {
  if (v && v->is_string()) return v->str;
  return "";
}

const char* kind_name(UploadKind kind) {
  switch (kind) {
    case UploadKind::kData:
      return "data";
    case UploadKind::kSummary:
      return "summary";
    case UploadKind::kSystem:
      return "system file";
    case UploadKind::kLog:
      return "log data";
    case UploadKind::kDiagnostic:
      return "diagnostic";
    case UploadKind::kInit:
      return "init file";
    case UploadKind::kOther:
      return "other";
  }
  return "other";
}

const std::string* UploadInfo::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool UploadInfo::has_file(std::string_view key) const {
  for (const FilePart& f : files) {
    if (f.name == key) return true;
  }
  return false;
}

std::shared_ptr<UploadInfo> StoreReader::parse_upload(int uploads_fd, const std::string& name) {
  auto u = std::make_shared<UploadInfo>();
  u->name = name;
  u->number = std::strtoull(name.c_str(), nullptr, 10);
  Fd dir(::openat(uploads_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    u->error = "cannot open the upload directory";
    return u;
  }
  struct stat st;
  if (::fstat(dir.get(), &st) == 0) {
    u->received = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }

  // The files, as readdir lists them; only regular files count.
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!plain_name(n) || n == "fields.json") continue;
      struct stat fs;
      if (::fstatat(dir.get(), n.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fs.st_mode)) {
        continue;
      }
      FilePart part{n, static_cast<uint64_t>(fs.st_size), false};
      std::string head;
      Fd f(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      unsigned char magic[2];
      if (f.get() >= 0 && ::read(f.get(), magic, 2) == 2) {
        part.gzip = magic[0] == 0x1f && magic[1] == 0x8b;
      }
      u->files.push_back(std::move(part));
    }
    ::closedir(d);
  }
  std::sort(u->files.begin(), u->files.end(),
            [](const FilePart& a, const FilePart& b) { return a.name < b.name; });

  std::string text;
  if (read_at(dir.get(), "fields.json", text, 1u << 20)) {
    if (auto doc = json_parse(text); doc && doc->is_object()) {
      for (const auto& [k, v] : doc->obj) {
        u->fields.emplace_back(k, v.is_string() ? v.str : json_dump(v));
      }
    }
  }
  auto field = [&](const char* key) {
    const std::string* v = u->field(key);
    return v ? *v : std::string();
  };
  u->host.collector_id = field("collector_id");
  u->host.tenant = field("Tenant");
  if (u->host.tenant.empty()) u->host.tenant = field("tenant_id");
  u->host.host_name = field("host_name");
  if (u->host.host_name.empty()) u->host.host_name = field("hostname");
  u->host.version = field("version");
  const std::string filename = field("filename");

  std::string error;
  if (u->has_file("logdata")) {
    u->kind = UploadKind::kLog;
    if (auto doc = part_json(dir.get(), "logdata", &error)) read_log(*doc, *u);
  } else if (u->has_file("diagdata")) {
    u->kind = UploadKind::kDiagnostic;
  } else if (u->has_file("file_contents")) {
    u->kind = UploadKind::kInit;
  } else if (u->has_file("datafile")) {
    auto doc = part_json(dir.get(), "datafile", &error);
    const bool system_name = filename.find(".sys.json") != std::string::npos;
    if (!doc) {
      u->kind = system_name ? UploadKind::kSystem : UploadKind::kData;
    } else if (doc->is_object() && doc->find("SystemSnapshot") &&
               doc->find("SystemSnapshot")->is_object()) {
      u->kind = UploadKind::kData;
      u->layout = "old";
      read_old_sample(*doc, *u);
    } else if (doc->is_object()) {
      u->kind =
          system_name || doc->find("CollectorVersion") ? UploadKind::kSystem : UploadKind::kOther;
      if (u->kind == UploadKind::kSystem) read_system_file(*doc, *u);
    } else if (doc->is_array()) {
      const bool summary = ends_with(filename, "_sum.jvl") ||
                           (!(at(&*doc, 1) && at(&*doc, 1)->is_string()) && doc->arr.size() >= 23);
      if (summary) {
        u->kind = UploadKind::kSummary;
        u->layout = "summary";
        read_summary_sample(*doc, *u);
        if (u->has_file("procsums")) u->process_part = "procsums";
      } else {
        u->kind = UploadKind::kData;
        u->layout = "new";
        read_new_sample(*doc, *u);
        if (u->has_file("processes")) u->process_part = "processes";
      }
    }
    if (u->sample) {
      // The sample's time: the old layout carries it; otherwise the name
      // of the agent's directory, else the time of the upload.
      if (u->sample->time <= 0) {
        auto t = time_of_name(filename);
        if (!t) t = time_of_name(name);
        double ct = std::strtod(field("collector_time").c_str(), nullptr);
        u->sample->time = t ? *t : ct > 0 ? ct : u->received;
      }
    }
    for (const char* part : {"polled_data", "jmx_data"}) {
      if (!u->has_file(part)) continue;
      std::string why;
      auto pd = part_json(dir.get(), part, &why);
      if (!pd) {
        if (error.empty()) error = why;
        continue;
      }
      if (part[0] == 'p') {
        read_polled(*pd, *u);
      } else {
        read_jmx(*pd, *u);
      }
    }
  }
  u->error = error;
  return u;
}

StoreReader::StoreReader(std::string store_dir) : dir_(std::move(store_dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  index_ = std::make_shared<StoreIndex>();
}

std::shared_ptr<const StoreIndex> StoreReader::refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  Fd uploads(::open((dir_ + "/uploads").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto index = std::make_shared<StoreIndex>();
  struct stat dir_st;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  const bool dir_known = uploads.get() >= 0 && ::fstat(uploads.get(), &dir_st) == 0;
  const int64_t dir_mtime =
      dir_known ? static_cast<int64_t>(dir_st.st_mtim.tv_sec) * 1000000000 + dir_st.st_mtim.tv_nsec
                : -1;
  // A change within this margin of the last listing may share its clock tick.
  constexpr int64_t kMarginNs = 2000000000;
  if (dir_known && index_ && dir_st.st_ino == uploads_ino_ && dir_mtime == uploads_mtime_ns_ &&
      dir_mtime + kMarginNs < listed_at_ns_) {
    index->uploads = index_->uploads;
  } else if (uploads.get() >= 0) {
    uploads_ino_ = dir_known ? dir_st.st_ino : 0;
    uploads_mtime_ns_ = dir_mtime;
    listed_at_ns_ = now_ns;
    std::map<std::string, Entry> seen;
    bool changed = false;
    if (DIR* d = ::fdopendir(::dup(uploads.get()))) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (!plain_name(n)) continue;  // hidden: an upload still arriving
        struct stat st;
        if (::fstatat(uploads.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          continue;
        }
        const int64_t mtime =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        auto it = entries_.find(n);
        if (it != entries_.end() && it->second.ino == st.st_ino && it->second.mtime_ns == mtime) {
          seen.emplace(n, std::move(it->second));
          continue;
        }
        changed = true;
        seen.emplace(n, Entry{st.st_ino, mtime, parse_upload(uploads.get(), n)});
      }
      ::closedir(d);
    }
    if (!changed && seen.size() == entries_.size() && index_) {
      entries_.swap(seen);
      index = std::make_shared<StoreIndex>(*index_);
      index->registered.clear();
    } else {
      entries_.swap(seen);
      for (auto& [n, e] : entries_) index->uploads.push_back(e.info);
      std::stable_sort(index->uploads.begin(), index->uploads.end(),
                       [](const auto& a, const auto& b) { return a->number < b->number; });
    }
  }
  std::string text;
  Fd store(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (store.get() >= 0 && read_at(store.get(), "collectors.json", text, 16u << 20)) {
    if (auto doc = json_parse(text); doc && doc->is_object()) {
      if (const Json* s = doc->find("served"); s && s->is_object()) {
        for (const auto& [id, digest] : s->obj) index->registered.push_back(id);
      }
    }
  }
  index_ = index;
  // Forget the process tables of uploads that are gone.
  for (auto it = processes_.begin(); it != processes_.end();) {
    it = entries_.count(it->first.substr(0, it->first.find('\n'))) ? std::next(it)
                                                                   : processes_.erase(it);
  }
  return index_;
}

std::shared_ptr<const ProcessTable> StoreReader::processes(const UploadInfo& upload) {
  if (upload.process_part.empty()) return nullptr;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto e = entries_.find(upload.name);
    if (e == entries_.end()) return nullptr;
    key = upload.name + "\n" + std::to_string(e->second.ino) + "\n" +
          std::to_string(e->second.mtime_ns);
    if (auto it = processes_.find(key); it != processes_.end()) return it->second;
  }
  auto table = std::make_shared<ProcessTable>();
  std::string text;
  if (!read_part(upload.name, upload.process_part, text)) {
    table->error = upload.process_part + ": unreadable";
  } else {
    std::string why;
    auto doc = json_parse(text, &why);
    if (!doc) {
      table->error = upload.process_part + ": " + why;
    } else {
      parse_processes(*doc, upload.layout, *table);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (processes_.size() >= kProcessCacheSize) processes_.erase(processes_.begin());
  processes_[key] = table;
  return table;
}

bool StoreReader::read_part(const std::string& upload, const std::string& part, std::string& out,
                            bool decode) const {
  out.clear();
  if (!plain_name(upload) || !plain_name(part)) return false;
  Fd uploads(::open((dir_ + "/uploads").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (uploads.get() < 0) return false;
  Fd dir(::openat(uploads.get(), upload.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  // Only a name that the directory lists.
  bool listed = false;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (dirent* e = ::readdir(d)) listed = listed || part == e->d_name;
    ::closedir(d);
  }
  if (!listed) return false;
  std::string raw;
  if (!read_at(dir.get(), part, raw, kMaxDecodedPart)) return false;
  if (!decode) {
    out.swap(raw);
    return true;
  }
  return decode_part(raw, out);
}

}  // namespace stand_in
