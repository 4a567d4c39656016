#include "peers/collector/view.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "peers/collector/store.h"

namespace stand_in {

namespace {

constexpr int kChartWidth = 760;
constexpr int kChartHeight = 200;
constexpr int kLeft = 70;
constexpr int kBottom = 24;
constexpr size_t kMaxPoints = 400;  // per series; more are averaged into buckets
constexpr size_t kUploadsPerPage = 200;
constexpr size_t kHostRecentUploads = 20;
constexpr size_t kLogEventsShown = 50;
constexpr size_t kMaxColumns = 300;    // of a heat strip; more samples are averaged
constexpr size_t kCommandShown = 120;  // characters of a command line before it folds

// Lines of a chart: ten colours, then the same colours dashed, dotted and
// dash-dotted, so that forty lines are all told apart.
const char* const kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                               "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
const char* const kDashes[] = {"", "7 3", "2 2", "8 3 2 3"};
constexpr size_t kColorCount = sizeof kColors / sizeof kColors[0];
constexpr size_t kDashCount = sizeof kDashes / sizeof kDashes[0];

// Tables never grow wider than the page: code, links and headings wrap
// anywhere, and the charts shrink with the window.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1em 2em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0;max-width:100%}"
    "td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top;font-size:90%}"
    "th{background:#f0f0f0}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "code,pre{white-space:pre-wrap;word-break:break-all}a,h3{overflow-wrap:anywhere}"
    ".charts{display:flex;flex-wrap:wrap;gap:1em}"
    ".chart{border:1px solid #ddd;padding:.3em;max-width:100%;box-sizing:border-box}"
    ".chart svg.plot{display:block;max-width:100%;height:auto}"
    ".chart h3{margin:.2em "
    "0;font-size:100%}.legend{list-style:none;padding:0;margin:0;font-size:85%}"
    ".legend li{display:inline-block;margin-right:1em}.muted{color:#777}"
    "details summary{cursor:pointer}"
    "details.cmd[open] .cut,details.cmd[open] .more,details.cmd:not([open]) .less{display:none}"
    "p.note{max-width:60em;font-size:90%}"
    "nav a{margin-right:1em}";

std::string nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string num(double v, int decimals = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string time_text(double unix_seconds) {
  if (unix_seconds <= 0) return "";
  time_t t = static_cast<time_t>(unix_seconds);
  tm fields;
  gmtime_r(&t, &fields);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &fields);
  return buf;
}

std::string bytes_text(double v) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  double x = std::fabs(v);
  while (x >= 1024 && u < 5) {
    x /= 1024;
    ++u;
  }
  return (v < 0 ? "-" : "") + num(x, u == 0 ? 0 : 1) + " " + units[u];
}

enum class Unit { kPercent, kBytes, kPlain, kMs };

std::string value_text(double v, Unit unit) {
  switch (unit) {
    case Unit::kPercent:
      return num(v, 1) + " %";
    case Unit::kBytes:
      return bytes_text(v);
    case Unit::kMs:
      return num(v, 0) + " ms";
    case Unit::kPlain:
      return num(v, 2);
  }
  return num(v);
}

// "1 host", "2 hosts"; `many` when the plural is not singular + "s".
std::string count_of(size_t n, const std::string& one, const std::string& many = "") {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

std::string percent_of(double part, double whole) {
  return whole > 0 ? num(part / whole * 100, 1) + " %" : "";
}

// The first `n` characters of UTF-8 `text`, never part of one; *cut tells
// whether anything was left out.
std::string first_chars(const std::string& text, size_t n, bool* cut) {
  size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) break;
  }
  *cut = i < text.size();
  return text.substr(0, i);
}

std::string param(const std::multimap<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

struct Series {
  std::string name;
  std::vector<std::pair<double, double>> points;  // (time, value)
};

// Averages a long series into kMaxPoints buckets of equal time.
std::vector<std::pair<double, double>> thin(const std::vector<std::pair<double, double>>& p,
                                            double t0, double t1) {
  if (p.size() <= kMaxPoints || t1 <= t0) return p;
  std::vector<double> sum(kMaxPoints, 0), tsum(kMaxPoints, 0);
  std::vector<size_t> count(kMaxPoints, 0);
  for (const auto& [t, v] : p) {
    size_t b = std::min(kMaxPoints - 1, static_cast<size_t>((t - t0) / (t1 - t0) * kMaxPoints));
    sum[b] += v;
    tsum[b] += t;
    ++count[b];
  }
  std::vector<std::pair<double, double>> out;
  for (size_t b = 0; b < kMaxPoints; ++b) {
    if (count[b]) out.emplace_back(tsum[b] / count[b], sum[b] / count[b]);
  }
  return out;
}

class Page {
 public:
  explicit Page(const std::string& title) : nonce_(nonce()) {
    out_ +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>";
    out_ += html_escape(title);
    out_ += " - brivex-collector</title><style nonce=\"" + nonce_ + "\">";
    out_ += kStyle;
    out_ +=
        "</style></head><body><nav><a href=\"/ui/\">hosts</a><a "
        "href=\"/ui/uploads\">uploads</a></nav>\n";
  }
  Page& raw(std::string_view html) {
    out_ += html;
    return *this;
  }
  Page& text(std::string_view t) {
    out_ += html_escape(t);
    return *this;
  }
  ViewAnswer finish(int status = 200) {
    out_ += "</body></html>\n";
    ViewAnswer a;
    a.status = status;
    a.body = std::move(out_);
    a.headers = {{"Content-Security-Policy",
                  "default-src 'none'; style-src 'nonce-" + nonce_ +
                      "'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
                      "'none'"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}};
    return a;
  }
  std::string& out() { return out_; }

 private:
  std::string nonce_;
  std::string out_;
};

std::string upload_link(const std::string& name) {
  return "<a href=\"/ui/upload?name=" + html_escape(url_encode(name)) + "\">" + html_escape(name) +
         "</a>";
}

std::string file_link(const std::string& upload, const std::string& part) {
  return "<a href=\"/ui/file?upload=" + html_escape(url_encode(upload)) +
         "&amp;part=" + html_escape(url_encode(part)) + "\">" + html_escape(part) + "</a>";
}

std::string host_link(const std::string& id, const std::string& label) {
  return "<a href=\"/ui/host?id=" + html_escape(url_encode(id)) + "\">" + html_escape(label) +
         "</a>";
}

void chart(std::string& o, const std::string& id, const std::string& title, Unit unit,
           const std::vector<Series>& all, double t0, double t1) {
  o += "<div class=\"chart\" id=\"chart-" + id + "\"><h3>" + html_escape(title) + "</h3>";
  bool any = false;
  double vmax = unit == Unit::kPercent ? 100 : 0;
  for (const Series& s : all) {
    for (const auto& p : s.points) {
      any = true;
      vmax = std::max(vmax, p.second);
    }
  }
  if (!any) {
    o += "<p class=\"muted\">no samples</p></div>\n";
    return;
  }
  if (vmax <= 0) vmax = 1;
  const int w = kChartWidth, h = kChartHeight, plot_w = w - kLeft - 10, plot_h = h - kBottom - 10;
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
       std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) +
       "\" class=\"plot\" role=\"img\" aria-label=\"" + html_escape(title) + "\">";
  auto x_of = [&](double t) {
    return t1 > t0 ? kLeft + (t - t0) / (t1 - t0) * plot_w : kLeft + plot_w / 2.0;
  };
  auto y_of = [&](double v) { return 10 + plot_h - v / vmax * plot_h; };
  // Axes, the top value and the time span.
  o += "<g stroke=\"#999\" stroke-width=\"1\"><line x1=\"" + std::to_string(kLeft) +
       "\" y1=\"10\" x2=\"" + std::to_string(kLeft) + "\" y2=\"" + std::to_string(10 + plot_h) +
       "\"/><line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(10 + plot_h) +
       "\" x2=\"" + std::to_string(kLeft + plot_w) + "\" y2=\"" + std::to_string(10 + plot_h) +
       "\"/></g>";
  o += "<g font-size=\"11\" fill=\"#555\"><text x=\"" + std::to_string(kLeft - 4) +
       "\" y=\"16\" text-anchor=\"end\">" + html_escape(value_text(vmax, unit)) +
       "</text><text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(10 + plot_h) +
       "\" text-anchor=\"end\">0</text><text x=\"" + std::to_string(kLeft) + "\" y=\"" +
       std::to_string(h - 6) + "\">" + html_escape(time_text(t0)) + "</text><text x=\"" +
       std::to_string(kLeft + plot_w) + "\" y=\"" + std::to_string(h - 6) +
       "\" text-anchor=\"end\">" + html_escape(time_text(t1)) + " UTC</text></g>";
  std::string legend = "<ul class=\"legend\">";
  size_t shown = 0;
  for (const Series& s : all) {
    if (s.points.empty()) continue;
    const char* c = kColors[shown % kColorCount];
    const std::string dash = kDashes[shown / kColorCount % kDashCount];
    const std::string dash_attr = dash.empty() ? "" : " stroke-dasharray=\"" + dash + "\"";
    ++shown;
    auto pts = thin(s.points, t0, t1);
    const std::string name = html_escape(s.name);
    o += "<polyline class=\"series\" data-series=\"" + name + "\" data-points=\"" +
         std::to_string(s.points.size()) + "\" fill=\"none\" stroke=\"" + c + "\"" + dash_attr +
         " stroke-width=\"1.5\" points=\"";
    for (const auto& [t, v] : pts) o += num(x_of(t), 1) + "," + num(y_of(v), 1) + " ";
    o += "\"><title>" + name + "</title></polyline>";
    if (pts.size() == 1) {
      o += "<circle cx=\"" + num(x_of(pts[0].first), 1) + "\" cy=\"" + num(y_of(pts[0].second), 1) +
           "\" r=\"3\" fill=\"" + c + "\"><title>" + name + "</title></circle>";
    }
    legend +=
        "<li><svg width=\"24\" height=\"10\"><line x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" "
        "stroke-width=\"2.5\" stroke=\"" +
        std::string(c) + "\"" + dash_attr + "/></svg> " + name + ": " +
        html_escape(value_text(s.points.back().second, unit)) + "</li>";
  }
  o += "</svg>" + legend + "</ul></div>\n";
}

// Colour of a busy share (0 to 100 %): pale when idle, dark brown when busy.
std::string heat_color(double percent) {
  struct Stop {
    double at;
    int r, g, b;
  };
  static const Stop kStops[] = {{0, 0xee, 0xf1, 0xf5},  {20, 0xfe, 0xe3, 0x91},
                                {40, 0xfe, 0xc4, 0x4f}, {60, 0xfe, 0x99, 0x29},
                                {80, 0xd9, 0x5f, 0x0e}, {100, 0x7f, 0x27, 0x04}};
  percent = std::clamp(percent, 0.0, 100.0);
  size_t i = 1;
  while (i + 1 < std::size(kStops) && percent > kStops[i].at) ++i;
  const Stop &a = kStops[i - 1], &b = kStops[i];
  const double f = (percent - a.at) / (b.at - a.at);
  auto mix = [f](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * f)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
  return buf;
}

// Busy shares of many processors: one row each, time across, the share as
// a colour, with each row's number at its left and its latest share at its
// right (a line each would need more colours than anyone can tell apart).
// A column spans a sample's interval (from the sample before it) or, with
// more than kMaxColumns samples, an equal part of the time, averaged.
void heat_strip(std::string& o, const std::string& id, const std::string& title,
                const std::vector<Series>& all, const std::vector<double>& times, double t0,
                double t1) {
  o += "<div class=\"chart\" id=\"chart-" + id + "\"><h3>" + html_escape(title) + "</h3>";
  std::vector<const Series*> rows;
  for (const Series& s : all) {
    if (!s.points.empty()) rows.push_back(&s);
  }
  if (rows.empty() || times.empty()) {
    o += "<p class=\"muted\">no samples</p></div>\n";
    return;
  }
  // Rows are labelled with what follows a prefix that every name shares
  // ("Processor12" -> "12"); the prefix heads the column.
  std::string prefix = rows[0]->name.substr(0, rows[0]->name.find_first_of("0123456789"));
  for (const Series* s : rows) {
    if (s->name.size() <= prefix.size() || s->name.compare(0, prefix.size(), prefix) != 0 ||
        s->name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      prefix.clear();
    }
  }
  const int n = static_cast<int>(rows.size());
  const int rh = n <= 16 ? 14 : n <= 32 ? 12 : n <= 96 ? 10 : std::max(3, 960 / n);
  const int every = rh >= 10 ? 1 : (10 + rh - 1) / rh;  // a label every so many rows
  const int font = std::min(11, std::max(rh, 10) - 1);
  const int left = kLeft, right = 52, top = 16, w = kChartWidth, plot_w = w - left - right;
  const int plot_h = n * rh, h = top + plot_h + 22 + 26;

  struct Column {
    double x0, x1;
  };
  std::vector<Column> columns;
  auto x_of = [&](double t) { return left + (t - t0) / (t1 - t0) * plot_w; };
  const bool bucketed = times.size() > kMaxColumns && t1 > t0;
  if (t1 <= t0) {
    columns.push_back({static_cast<double>(left), static_cast<double>(left + plot_w)});
  } else if (bucketed) {
    for (size_t b = 0; b < kMaxColumns; ++b) {
      columns.push_back({left + plot_w * static_cast<double>(b) / kMaxColumns,
                         left + plot_w * static_cast<double>(b + 1) / kMaxColumns});
    }
  } else {
    for (size_t i = 0; i < times.size(); ++i) {
      double x1 = x_of(times[i]), x0 = x_of(times[i ? i - 1 : 0]);
      if (x1 - x0 < 2) x0 = std::max<double>(left, x1 - 2);
      if (x1 - x0 < 2) x1 = x0 + 2;
      columns.push_back({x0, x1});
    }
  }
  auto column_of = [&](double t) -> size_t {
    if (t1 <= t0) return 0;
    if (bucketed) {
      return std::min(kMaxColumns - 1, static_cast<size_t>((t - t0) / (t1 - t0) * kMaxColumns));
    }
    size_t i = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    return std::min(i, times.size() - 1);
  };

  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
       std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) +
       "\" class=\"plot heat\" role=\"img\" aria-label=\"" + html_escape(title) + "\">";
  o += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
       std::to_string(plot_w) + "\" height=\"" + std::to_string(plot_h) +
       "\" fill=\"#fff\" stroke=\"#ccc\"/>";
  o += "<g font-size=\"11\" fill=\"#555\"><text x=\"" + std::to_string(left - 4) + "\" y=\"" +
       std::to_string(top - 4) + "\" text-anchor=\"end\">" + html_escape(prefix) +
       "</text><text x=\"" + std::to_string(left + plot_w + 4) + "\" y=\"" +
       std::to_string(top - 4) + "\">latest</text></g>";
  for (int r = 0; r < n; ++r) {
    const Series& s = *rows[static_cast<size_t>(r)];
    std::vector<double> sum(columns.size(), 0);
    std::vector<size_t> count(columns.size(), 0);
    double total = 0, high = 0;
    for (const auto& [t, v] : s.points) {
      size_t c = column_of(t);
      sum[c] += v;
      count[c] += 1;
      total += v;
      high = std::max(high, v);
    }
    const std::string name = html_escape(s.name);
    const double latest = s.points.back().second;
    const int y = top + r * rh;
    o += "<g class=\"cpu-row\" data-series=\"" + name + "\" data-points=\"" +
         std::to_string(s.points.size()) + "\"><title>" + name + ": " +
         html_escape(value_text(latest, Unit::kPercent)) + " at the end; mean " +
         html_escape(value_text(total / static_cast<double>(s.points.size()), Unit::kPercent)) +
         ", highest " + html_escape(value_text(high, Unit::kPercent)) + "</title>";
    const bool labelled = r % every == 0;
    const std::string text_y = std::to_string(y + rh / 2.0 + font * 0.35);
    if (labelled) {
      o += "<text class=\"label\" x=\"" + std::to_string(left - 4) + "\" y=\"" + text_y +
           "\" font-size=\"" + std::to_string(font) + "\" text-anchor=\"end\" fill=\"#333\">" +
           html_escape(s.name.substr(prefix.size())) + "</text>";
    }
    // Runs of columns in one shade are one rectangle; shades go in 5 % steps.
    for (size_t c = 0; c < columns.size();) {
      if (!count[c]) {
        ++c;
        continue;
      }
      const long level = std::lround(sum[c] / static_cast<double>(count[c]) / 5);
      size_t end = c + 1;
      while (end < columns.size() && count[end] &&
             std::lround(sum[end] / static_cast<double>(count[end]) / 5) == level) {
        ++end;
      }
      o += "<rect x=\"" + num(columns[c].x0, 1) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           num(columns[end - 1].x1 - columns[c].x0, 1) + "\" height=\"" +
           std::to_string(rh > 4 ? rh - 1 : rh) + "\" fill=\"" +
           heat_color(static_cast<double>(level) * 5) + "\"/>";
      c = end;
    }
    if (labelled) {
      o += "<text class=\"latest\" x=\"" + std::to_string(left + plot_w + 4) + "\" y=\"" + text_y +
           "\" font-size=\"" + std::to_string(font) + "\" fill=\"#333\">" + num(latest, 0) +
           " %</text>";
    }
    o += "</g>";
  }
  // The time span and the scale of shades.
  const int axis_y = top + plot_h + 14, scale_y = axis_y + 10;
  o += "<g font-size=\"11\" fill=\"#555\"><text x=\"" + std::to_string(left) + "\" y=\"" +
       std::to_string(axis_y) + "\">" + html_escape(time_text(t0)) + "</text><text x=\"" +
       std::to_string(left + plot_w) + "\" y=\"" + std::to_string(axis_y) +
       "\" text-anchor=\"end\">" + html_escape(time_text(t1)) + " UTC</text><text x=\"" +
       std::to_string(left - 4) + "\" y=\"" + std::to_string(scale_y + 10) +
       "\" text-anchor=\"end\">busy 0 %</text>";
  for (int k = 0; k <= 20; ++k) {
    o += "<rect x=\"" + std::to_string(left + k * 12) + "\" y=\"" + std::to_string(scale_y) +
         "\" width=\"12\" height=\"12\" fill=\"" + heat_color(k * 5) + "\"/>";
  }
  o += "<text x=\"" + std::to_string(left + 21 * 12 + 4) + "\" y=\"" +
       std::to_string(scale_y + 10) + "\">100 %</text></g></svg></div>\n";
}

// What the view knows of one host, from its uploads.
struct Host {
  std::string id;
  HostIdentity identity;
  double last = 0;
  size_t uploads = 0;
  bool registered = false;
};

std::map<std::string, Host> hosts_of(const StoreIndex& index) {
  std::map<std::string, Host> hosts;
  for (const std::string& id : index.registered) {
    hosts[id].id = id;
    hosts[id].registered = true;
  }
  for (const auto& u : index.uploads) {
    const std::string id = u->host.collector_id;
    Host& h = hosts[id];
    h.id = id;
    h.uploads += 1;
    h.last = std::max(h.last, u->received);
    auto take = [](std::string& into, const std::string& v) {
      if (!v.empty()) into = v;
    };
    take(h.identity.tenant, u->host.tenant);
    take(h.identity.host_name, u->host.host_name);
    take(h.identity.version, u->host.version);
  }
  return hosts;
}

std::vector<std::shared_ptr<const UploadInfo>> uploads_of(const StoreIndex& index,
                                                          const std::string& id) {
  std::vector<std::shared_ptr<const UploadInfo>> out;
  for (const auto& u : index.uploads) {
    if (u->host.collector_id == id) out.push_back(u);
  }
  return out;
}

void render_json(std::string& o, const Json& v, int depth) {
  if (depth > 8) {
    o += "<code>" + html_escape(json_dump(v)) + "</code>";
    return;
  }
  switch (v.type) {
    case Json::Type::kObject:
      o += "<table>";
      for (const auto& [k, m] : v.obj) {
        o += "<tr><th>" + html_escape(k) + "</th><td>";
        render_json(o, m, depth + 1);
        o += "</td></tr>";
      }
      o += "</table>";
      break;
    case Json::Type::kArray: {
      // An array of objects with the same members reads best as one table.
      bool rows = !v.arr.empty() && v.arr[0].is_object();
      for (const Json& e : v.arr) {
        rows = rows && e.is_object() && e.obj.size() == v.arr[0].obj.size();
        for (size_t i = 0; rows && i < e.obj.size(); ++i) {
          rows = e.obj[i].first == v.arr[0].obj[i].first;
        }
      }
      if (rows) {
        o += "<table><tr>";
        for (const auto& [k, m] : v.arr[0].obj) o += "<th>" + html_escape(k) + "</th>";
        o += "</tr>";
        for (const Json& e : v.arr) {
          o += "<tr>";
          for (const auto& [k, m] : e.obj) {
            o += "<td>";
            render_json(o, m, depth + 1);
            o += "</td>";
          }
          o += "</tr>";
        }
        o += "</table>";
      } else {
        o += "<ol start=\"0\">";
        for (const Json& e : v.arr) {
          o += "<li>";
          render_json(o, e, depth + 1);
          o += "</li>";
        }
        o += "</ol>";
      }
      break;
    }
    case Json::Type::kString:
      o += html_escape(v.str);
      break;
    default:
      o += html_escape(json_dump(v));
  }
}

struct LogSource {
  std::string type, source;
};

// The log configuration: log id -> its type and source. The root is an
// array of entries, or an object whose members are the entries.
std::map<std::string, LogSource> log_sources(const std::string& path, int open_flags) {
  std::map<std::string, LogSource> out;
  std::string text;
  if (path.empty() || !read_file(path, text, open_flags)) return out;
  auto doc = json_parse(text);
  if (!doc) return out;
  auto take = [&out](const Json& s) {
    std::string id = text_of(s.find("id"));
    if (!id.empty()) out[id] = {text_of(s.find("type")), text_of(s.find("source"))};
  };
  if (doc->is_array()) {
    for (const Json& s : doc->arr) take(s);
  } else if (doc->is_object()) {
    for (const auto& [k, s] : doc->obj) take(s);
  }
  return out;
}

// "FILE <code>/var/log/app.log</code>", "SYSLOG <code>UDP port 5140</code>".
std::string log_source_text(const LogSource& s) {
  std::string where = s.source;
  const bool syslog = s.type.size() == 6 && strncasecmp(s.type.c_str(), "syslog", 6) == 0;
  if (syslog && (where.empty() || where.find_first_not_of("0123456789") == std::string::npos)) {
    where = "UDP port " + (where.empty() ? std::string("5140") : where);
  }
  return html_escape(s.type) + " <code>" + html_escape(where) + "</code>";
}

// The file systems of the latest sample, with the size and type of the
// newest system information file that names them. The agent sends the
// space available to unprivileged users, not the free blocks, so df's Used
// (size minus free) cannot be known here: size minus available holds the
// blocks reserved for root as well, and is shown as what it is.
void filesystems_table(std::string& o,
                       const std::vector<std::shared_ptr<const UploadInfo>>& uploads,
                       const UploadInfo& latest) {
  if (latest.sample->disks.empty()) return;
  std::map<std::string, double> totals;
  std::map<std::string, std::string> types;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    for (const auto& [name, mib] : (*it)->disk_totals) totals.emplace(name, mib);
    for (const auto& [name, type] : (*it)->disk_types) types.emplace(name, type);
  }
  o += "<h3>File systems</h3><table id=\"filesystems\"><tr><th>mount point</th><th>type</th>"
       "<th>size</th><th>available to users</th><th>not available to users (used or "
       "reserved)</th><th>file nodes in use</th></tr>";
  for (const NamedValues& d : latest.sample->disks) {
    const double mib = 1048576.0;
    auto total = totals.find(d.name);
    auto type = types.find(d.name);
    o += "<tr class=\"filesystem\"><td>" + html_escape(d.name) + "</td><td>" +
         (type != types.end() ? html_escape(type->second) : "") + "</td><td class=\"n\">";
    if (total != totals.end()) o += html_escape(bytes_text(total->second * mib));
    o += "</td><td class=\"n\">" + html_escape(bytes_text(d.a * mib));
    if (total != totals.end() && total->second > 0) {
      o += " (" + percent_of(d.a, total->second) + ")</td><td class=\"n\">" +
           html_escape(bytes_text(std::max(0.0, total->second - d.a) * mib)) + " (" +
           percent_of(std::max(0.0, total->second - d.a), total->second) + ")";
    } else {
      o += "</td><td class=\"n\">";
    }
    o += "</td><td class=\"n\">";
    if (d.b >= 0 && d.c > 0) {
      o += num(d.b) + " of " + num(d.c) + " (" + percent_of(d.b, d.c) + ")";
    }
    o += "</td></tr>";
  }
  o += "</table><p class=\"note muted\">Available space and file nodes as of the latest sample (" +
       html_escape(time_text(latest.sample->time)) +
       " UTC), size and type from the system information file. The agent reports the space "
       "available to unprivileged users (what df shows as Avail), not the free blocks, so df's "
       "Used and Use% cannot be worked out here: the space not available to users is the space "
       "in use plus the blocks reserved for root.</p>\n";
}

void charts_section(std::string& o, const std::vector<std::shared_ptr<const UploadInfo>>& uploads) {
  std::vector<const UploadInfo*> data;
  for (const auto& u : uploads) {
    if (u->sample) data.push_back(u.get());
  }
  std::stable_sort(data.begin(), data.end(), [](const UploadInfo* a, const UploadInfo* b) {
    return a->sample->time < b->sample->time;
  });
  o += "<h2 id=\"charts\">Charts</h2>";
  if (data.empty()) {
    o += "<p class=\"muted\">no data uploads</p>";
    return;
  }
  const double t0 = data.front()->sample->time, t1 = data.back()->sample->time;
  o += "<p>" + count_of(data.size(), "sample") + " from " + html_escape(time_text(t0)) + " to " +
       html_escape(time_text(t1)) + " UTC</p>";

  std::vector<double> times;
  for (const UploadInfo* u : data) {
    if (times.empty() || u->sample->time > times.back()) times.push_back(u->sample->time);
  }

  // Series in the order their names first appear (Processor2 before Processor10).
  struct SeriesSet {
    std::vector<Series> list;
    std::map<std::string, size_t> at;
  };
  SeriesSet cpu, cpus, mem, load, disk, io, net;
  auto add = [](SeriesSet& m, const std::string& name, double t, double v) {
    auto [it, fresh] = m.at.emplace(name, m.list.size());
    if (fresh) m.list.push_back({name, {}});
    m.list[it->second].points.emplace_back(t, v);
  };
  auto find = [](const std::vector<NamedValues>& list,
                 const std::string& name) -> const NamedValues* {
    for (const NamedValues& n : list) {
      if (n.name == name) return &n;
    }
    return nullptr;
  };
  const SystemSample* prev = nullptr;
  for (const UploadInfo* u : data) {
    const SystemSample& s = *u->sample;
    const double t = s.time;
    const bool pair = prev && prev->summary == s.summary && !s.summary;
    // Processors: snapshots give counters (busy share between two samples),
    // summaries the share of their period.
    auto busy = [&](SeriesSet& into, const CpuSample& now, const CpuSample* before,
                    const std::string& name) {
      if (s.summary) {
        if (now.percent >= 0) add(into, name, t, now.percent);
      } else if (before && now.total > before->total && now.busy >= before->busy) {
        add(into, name, t, (now.busy - before->busy) / (now.total - before->total) * 100);
      }
    };
    busy(cpu, s.total, pair ? &prev->total : nullptr, "total");
    for (const CpuSample& c : s.cpus) {
      const CpuSample* before = nullptr;
      if (pair) {
        for (const CpuSample& p : prev->cpus) {
          if (p.name == c.name) before = &p;
        }
      }
      busy(cpus, c, before, c.name);
    }
    if (s.memory >= 0) add(mem, "memory used", t, s.memory);
    if (s.swap_used >= 0) add(mem, "swap used", t, s.swap_used);
    if (s.load >= 0) add(load, "load average", t, s.load);
    for (const NamedValues& d : s.disks) add(disk, d.name, t, d.a * 1048576.0);
    for (const NamedValues& d : s.disk_ios) {
      if (s.disk_io_deltas) {
        add(io, d.name, t, d.a);
      } else if (pair) {
        if (const NamedValues* p = find(prev->disk_ios, d.name); p && d.a >= p->a) {
          add(io, d.name, t, d.a - p->a);
        }
      }
    }
    const bool net_pair = prev && prev->summary == s.summary && !prev->net_deltas;
    for (const NamedValues& n : s.nets) {
      if (s.net_deltas) {
        add(net, n.name + " received", t, n.a);
        add(net, n.name + " sent", t, n.b);
      } else if (net_pair) {
        if (const NamedValues* p = find(prev->nets, n.name); p && n.a >= p->a && n.b >= p->b) {
          add(net, n.name + " received", t, n.a - p->a);
          add(net, n.name + " sent", t, n.b - p->b);
        }
      }
    }
    prev = &s;
  }
  auto list = [](const SeriesSet& m) { return m.list; };
  o += "<div class=\"charts\">";
  chart(o, "cpu", "Processor busy, all processors", Unit::kPercent, list(cpu), t0, t1);
  heat_strip(o, "cpus", "Processor busy, each processor", list(cpus), times, t0, t1);
  chart(o, "memory", "Memory and swap used", Unit::kBytes, list(mem), t0, t1);
  chart(o, "load", "Load average", Unit::kPlain, list(load), t0, t1);
  chart(o, "disk", "Disk space available", Unit::kBytes, list(disk), t0, t1);
  chart(o, "diskio", "Disk I/O busy per interval", Unit::kMs, list(io), t0, t1);
  chart(o, "network", "Network bytes per interval", Unit::kBytes, list(net), t0, t1);
  o += "</div>\n";
  filesystems_table(o, uploads, *data.back());
}

// A command line: whole when short, else its start with the whole text
// one click away (no script: a details element).
std::string command_text(const std::string& line) {
  bool cut = false;
  const std::string start = first_chars(line, kCommandShown, &cut);
  if (!cut) return "<code>" + html_escape(line) + "</code>";
  size_t chars = 0;
  for (char c : line) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return "<details class=\"cmd\"><summary><code class=\"cut\">" + html_escape(start) +
         "&hellip;</code> <span class=\"muted more\">(all " + std::to_string(chars) +
         " characters)</span><span class=\"muted less\">(fold)</span></summary><code>" +
         html_escape(line) + "</code></details>";
}

void processes_section(std::string& o, StoreReader& reader,
                       const std::vector<std::shared_ptr<const UploadInfo>>& uploads) {
  o += "<h2 id=\"processes\">Processes</h2>";
  const UploadInfo* latest = nullptr;
  const UploadInfo* before = nullptr;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    if ((*it)->process_part.empty()) continue;
    if (!latest) {
      latest = it->get();
    } else if ((*it)->layout == latest->layout && (*it)->sample) {
      before = it->get();
      break;
    }
  }
  if (!latest) {
    o += "<p class=\"muted\">no process list</p>";
    return;
  }
  auto table = reader.processes(*latest);
  if (!table) {
    o += "<p class=\"muted\">the process list is gone</p>";
    return;
  }
  std::map<std::pair<double, double>, double> earlier;
  double dt = 0;
  if (before && latest->layout != "summary" && latest->sample) {
    if (auto prev = reader.processes(*before)) {
      for (const ProcessRow& r : prev->rows) earlier[{r.pid, r.create_time}] = r.cpu_us;
      dt = latest->sample->time - before->sample->time;
    }
  }
  o += "<p>From " + upload_link(latest->name) + " (" + html_escape(latest->layout) + " layout, " +
       count_of(table->rows.size(), "process", "processes");
  if (latest->sample) o += ", " + html_escape(time_text(latest->sample->time)) + " UTC";
  o += ")</p>";
  if (!table->error.empty()) o += "<p class=\"muted\">" + html_escape(table->error) + "</p>";
  std::vector<const ProcessRow*> rows;
  for (const ProcessRow& r : table->rows) rows.push_back(&r);
  auto cpu_of = [&](const ProcessRow& r) {
    if (r.cpu_rate >= 0) return r.cpu_rate;
    auto it = earlier.find({r.pid, r.create_time});
    if (dt > 0 && it != earlier.end() && r.cpu_us >= it->second) {
      return (r.cpu_us - it->second) / (dt * 1e6) * 100;
    }
    return -1.0;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const ProcessRow* a, const ProcessRow* b) {
    double x = cpu_of(*a), y = cpu_of(*b);
    if (x != y) return x > y;
    return a->resident > b->resident;
  });
  const bool summary = latest->layout == "summary";
  o += "<table id=\"process-table\"><tr><th>pid</th><th>user</th><th>command</th><th>";
  o += summary ? "CPU rate" : "CPU % of one processor";
  o += "</th><th>CPU time</th><th>resident</th><th>status</th><th>transactions</th></tr>";
  for (const ProcessRow* r : rows) {
    double c = cpu_of(*r);
    o += "<tr class=\"process\"><td class=\"n\">" + num(r->pid) + "</td><td>" +
         html_escape(r->user) + "</td><td><b>" + html_escape(r->name) + "</b> " +
         command_text(r->command_line) + "</td><td class=\"n\">" +
         (c >= 0 ? num(c, summary ? 3 : 1) : "") + "</td><td class=\"n\">" +
         (r->cpu_us >= 0 ? num(r->cpu_us / 1e6, 2) + " s" : "") + "</td><td class=\"n\">" +
         html_escape(bytes_text(r->resident)) + "</td><td>" + html_escape(r->status) + "</td><td>";
    if (!r->transactions.empty()) {
      // Three columns that wrap, so that the table still fits the page
      // when it is unfolded.
      o += "<details><summary>" + std::to_string(r->transactions.size()) +
           "</summary><table class=\"transactions\"><tr><th>socket</th><th>local &rarr; "
           "peer</th><th>sent, read, responses</th></tr>";
      for (const ProcessTransaction& x : r->transactions) {
        o += "<tr><td>" + html_escape(x.status + " " + x.type + " " + x.role) + "</td><td>" +
             html_escape(x.sock) + " &rarr; " + html_escape(x.peer) + "</td><td class=\"n\">" +
             html_escape(bytes_text(x.sent)) + ", " + html_escape(bytes_text(x.read)) + ", " +
             num(x.responses) + "</td></tr>";
      }
      o += "</table></details>";
    }
    o += "</td></tr>";
  }
  o += "</table>\n";
}

void logs_section(std::string& o, const std::vector<std::shared_ptr<const UploadInfo>>& uploads,
                  const std::map<std::string, LogSource>& sources) {
  o += "<h2 id=\"logs\">Log events</h2>";
  struct Source {
    std::vector<std::pair<const LogEvent*, const UploadInfo*>> events;  // newest first
    std::map<std::string, size_t> status;
    std::set<std::string> names;
    size_t files = 0;
  };
  std::map<std::string, Source> by_log;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    const UploadInfo& u = **it;
    if (u.kind != UploadKind::kLog) continue;
    for (const LogSection& s : u.logs) {
      Source& src = by_log[s.log];
      src.files += 1;
      for (const std::string& st : s.status) src.status[st] += 1;
      for (const std::string& st : u.file_status) src.status[st] += 1;
      for (auto e = s.events.rbegin(); e != s.events.rend() && src.events.size() < kLogEventsShown;
           ++e) {
        src.events.emplace_back(&*e, &u);
        src.names.insert(e->name);
      }
    }
  }
  if (by_log.empty()) {
    o += "<p class=\"muted\">no log data</p>";
    return;
  }
  for (const auto& [log, src] : by_log) {
    if (auto s = sources.find(log); s != sources.end()) {
      o += "<h3 class=\"log-source\">" + log_source_text(s->second) +
           " <span class=\"muted\">(log " + html_escape(log) + ")</span></h3>";
    } else {
      o += "<h3 class=\"log-source\">Log " + html_escape(log) +
           " <span class=\"muted\">(not in the log configuration)</span></h3>";
    }
    o += "<p>" + count_of(src.files, "section") + "; source names:";
    for (const std::string& n : src.names) o += " <code>" + html_escape(n) + "</code>";
    o += "; status members:";
    if (src.status.empty()) o += " none";
    for (const auto& [st, n] : src.status) {
      o += " <code class=\"status\">" + html_escape(st) + "</code> &times;" + std::to_string(n);
    }
    o +=
        "</p><table class=\"log-events\"><tr><th>time (UTC)</th><th>event</th><th>upload</th></tr>";
    for (const auto& [e, u] : src.events) {
      o += "<tr><td>" + html_escape(time_text(e->time)) + "</td><td><code class=\"log-line\">" +
           html_escape(e->text) + "</code></td><td>" + upload_link(u->name) + "</td></tr>";
    }
    o += "</table>";
  }
}

void polled_section(std::string& o, const std::vector<std::shared_ptr<const UploadInfo>>& uploads) {
  o += "<h2 id=\"polled\">Polled data and JMX</h2>";
  std::map<std::string, std::pair<const PolledResult*, const UploadInfo*>> polled;
  std::map<std::string, std::pair<const JmxResult*, const UploadInfo*>> jmx;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    for (const PolledResult& p : (*it)->polled)
      polled.emplace(p.name, std::make_pair(&p, it->get()));
    for (const JmxResult& j : (*it)->jmx) jmx.emplace(j.name, std::make_pair(&j, it->get()));
  }
  if (polled.empty()) {
    o += "<p class=\"muted\">no polled-data results</p>";
  } else {
    o += "<table id=\"polled-table\"><tr><th>name</th><th>value</th><th>exit "
         "code</th><th>collected</th>"
         "<th>group</th><th>upload</th></tr>";
    for (const auto& [name, r] : polled) {
      o += "<tr><td>" + html_escape(name) + "</td><td><pre>" + html_escape(r.first->value) +
           "</pre></td><td class=\"n\">" + num(r.first->ec) + "</td><td>" +
           html_escape(r.first->collect_time) + "</td><td class=\"n\">" + num(r.first->groupid) +
           "</td><td>" + upload_link(r.second->name) + "</td></tr>";
    }
    o += "</table>";
  }
  if (jmx.empty()) {
    o += "<p class=\"muted\">no JMX results</p>";
  } else {
    o += "<table id=\"jmx-table\"><tr><th>name</th><th>output</th><th>virtual "
         "machine</th><th>pid</th>"
         "<th>collected (UTC)</th><th>error code</th><th>group</th></tr>";
    for (const auto& [name, r] : jmx) {
      o += "<tr><td>" + html_escape(name) + "</td><td><pre>" + html_escape(r.first->output) +
           "</pre></td><td>" + html_escape(r.first->vm) + "</td><td class=\"n\">" +
           num(r.first->pid) + "</td><td>" + html_escape(time_text(r.first->millis / 1000)) +
           "</td><td class=\"n\">" + num(r.first->error_code) + "</td><td class=\"n\">" +
           num(r.first->groupid) + "</td></tr>";
    }
    o += "</table>";
  }
}

// "3 d 4 h 5 min" of a count of seconds.
std::string duration_text(double seconds) {
  const long s = static_cast<long>(seconds);
  std::string out;
  if (s >= 86400) out += std::to_string(s / 86400) + " d ";
  if (s >= 3600) out += std::to_string(s / 3600 % 24) + " h ";
  out += std::to_string(s / 60 % 60) + " min";
  return out;
}

// Bits per second: "1 Gbit/s", "100 Mbit/s".
std::string bit_rate_text(double bits) {
  const char* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
  int u = 0;
  while (bits >= 1000 && u < 4) {
    bits /= 1000;
    ++u;
  }
  return num(bits, bits == std::floor(bits) ? 0 : 1) + " " + units[u];
}

std::string mib_text(const Json* v) {
  const double mib = number_of(v);
  return num(mib) + " MiB (" + bytes_text(mib * 1048576.0) + ")";
}

// Processors of the system information file; neighbours of one speed and
// model share a row ("Processor0 to Processor63").
void system_processors(std::string& o, const Json& list) {
  o += "<table class=\"processors\"><tr><th>processors</th><th>count</th><th>speed</th>"
       "<th>model</th></tr>";
  for (size_t i = 0; i < list.arr.size();) {
    const Json& p = list.arr[i];
    const std::string speed = text_of(p.find("speed")), model = text_of(p.find("model"));
    size_t end = i + 1;
    while (end < list.arr.size() && text_of(list.arr[end].find("speed")) == speed &&
           text_of(list.arr[end].find("model")) == model) {
      ++end;
    }
    std::string names = html_escape(text_of(p.find("name")));
    if (end - i > 1) names += " to " + html_escape(text_of(list.arr[end - 1].find("name")));
    o += "<tr><td>" + names + "</td><td class=\"n\">" + std::to_string(end - i) +
         "</td><td class=\"n\">" + (speed.empty() ? "" : html_escape(speed) + " MHz") +
         "</td><td>" + html_escape(model) + "</td></tr>";
    i = end;
  }
  o += "</table>";
}

void system_disks(std::string& o, const Json& list) {
  o += "<table class=\"disks\"><tr><th>mount point</th><th>storage type</th><th>type</th>"
       "<th>size</th></tr>";
  for (const Json& d : list.arr) {
    const double units = number_of(d.find("units"), 1048576);
    o += "<tr><td>" + html_escape(text_of(d.find("name"))) + "</td><td>" +
         html_escape(text_of(d.find("storagetype"))) + "</td><td>" +
         html_escape(text_of(d.find("fstype"))) + "</td><td class=\"n\">" +
         html_escape(bytes_text(number_of(d.find("value")) * units)) + "</td></tr>";
  }
  o += "</table>";
}

// An interface type number with its name: "6 (Ethernet)".
std::string interface_type_text(const Json* type) {
  if (!type) return "";
  const double n = number_of(type, -1);
  const char* name = n == 1     ? "other"
                     : n == 6   ? "Ethernet"
                     : n == 24  ? "loopback"
                     : n == 71  ? "Wi-Fi"
                     : n == 131 ? "tunnel"
                     : n == 199 ? "InfiniBand"
                                : nullptr;
  const std::string text = type->is_string() ? type->str : json_dump(*type);
  return name ? text + " (" + name + ")" : text;
}

void system_interfaces(std::string& o, const Json& list) {
  o += "<table class=\"interfaces\"><tr><th>name</th><th>addresses</th><th>speed</th>"
       "<th>hardware address</th><th>status</th><th>type</th></tr>";
  for (const Json& d : list.arr) {
    std::string addresses;
    if (const Json* a = d.find("IpAddress"); a && a->is_array()) {
      for (const Json& x : a->arr) addresses += "<code>" + html_escape(text_of(&x)) + "</code> ";
    }
    const double rx = number_of(d.find("RxSpeed")), tx = number_of(d.find("TxSpeed"));
    std::string speed =
        rx == tx ? bit_rate_text(rx) : "in " + bit_rate_text(rx) + ", out " + bit_rate_text(tx);
    std::string name = html_escape(text_of(d.find("name")));
    for (const char* other : {"friendly_name", "description"}) {
      const std::string v = text_of(d.find(other));
      if (!v.empty() && v != text_of(d.find("name"))) name += " (" + html_escape(v) + ")";
    }
    o += "<tr><td>" + name + "</td><td>" + addresses + "</td><td class=\"n\">" +
         html_escape(speed) + "</td><td><code>" + html_escape(text_of(d.find("physical_address"))) +
         "</code></td><td>" + html_escape(text_of(d.find("oper_status"))) + ", administratively " +
         html_escape(text_of(d.find("admin_status"))) + "</td><td>" +
         html_escape(interface_type_text(d.find("type"))) + "</td></tr>";
  }
  o += "</table>";
}

// The system information file, member by member, every figure with its
// unit; members this view does not know are shown as they are.
void system_table(std::string& o, const Json& doc) {
  o += "<table id=\"system-info\">";
  for (const auto& [k, v] : doc.obj) {
    o += "<tr><th>" + html_escape(k) + "</th><td>";
    if (k == "time" && v.is_object()) {
      o += html_escape(text_of(v.find("TimeTag")) + " " + text_of(v.find("TimeZone")));
    } else if (k == "Uptime" && !v.is_array() && !v.is_object()) {
      o += html_escape(num(number_of(&v)) + " s (" + duration_text(number_of(&v)) + ")");
    } else if ((k == "Memory" || k == "SwapAndPhysicalTotal") && !v.is_array() && !v.is_object()) {
      o += html_escape(mib_text(&v));
    } else if (k == "Processor" && v.is_array()) {
      system_processors(o, v);
    } else if (k == "Disk" && v.is_array()) {
      system_disks(o, v);
    } else if (k == "NetworkDevice" && v.is_array()) {
      system_interfaces(o, v);
    } else {
      render_json(o, v, 1);
    }
    o += "</td></tr>";
  }
  o += "</table>";
}

void system_section(std::string& o, StoreReader& reader,
                    const std::vector<std::shared_ptr<const UploadInfo>>& uploads) {
  o += "<h2 id=\"system\">System information</h2>";
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    if ((*it)->kind != UploadKind::kSystem) continue;
    std::string text;
    o += "<p>From " + upload_link((*it)->name) + "</p>";
    std::optional<Json> doc;
    if (reader.read_part((*it)->name, "datafile", text)) doc = json_parse(text);
    if (doc && doc->is_object()) {
      system_table(o, *doc);
    } else if (doc) {
      render_json(o, *doc, 0);
    } else {
      o += "<p class=\"muted\">not readable as JSON</p>";
    }
    return;
  }
  o += "<p class=\"muted\">no system information file</p>";
}

void uploads_table(std::string& o, const std::vector<std::shared_ptr<const UploadInfo>>& list,
                   size_t from, size_t count) {
  o += "<table class=\"uploads\"><tr><th>upload</th><th>kind</th><th>received "
       "(UTC)</th><th>host</th>"
       "<th>form parts</th><th>files (decoded)</th></tr>";
  size_t shown = 0;
  for (size_t i = from; i < list.size() && shown < count; ++i, ++shown) {
    const UploadInfo& u = *list[list.size() - 1 - i];  // newest first
    o += "<tr><td>" + upload_link(u.name) + "</td><td>" + html_escape(kind_name(u.kind));
    if (!u.layout.empty()) o += " (" + html_escape(u.layout) + ")";
    o += "</td><td>" + html_escape(time_text(u.received)) + "</td><td>" +
         host_link(u.host.collector_id,
                   u.host.host_name.empty() ? u.host.collector_id : u.host.host_name) +
         "</td><td>";
    for (const auto& [k, v] : u.fields) {
      o += "<code>" + html_escape(k) + "=" +
           html_escape(v.size() > 80 ? v.substr(0, 80) + "..." : v) + "</code> ";
    }
    o += "</td><td>";
    for (const FilePart& f : u.files) o += file_link(u.name, f.name) + " ";
    o += "</td></tr>";
  }
  o += "</table>";
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

View::View(std::string store_dir, std::string log_config)
    : log_config_(std::move(log_config)), reader_(std::move(store_dir)) {}

ViewAnswer View::serve(const std::string& raw_path,
                       const std::multimap<std::string, std::string>& params) {
  const std::string path = normalize_path(raw_path);
  auto index = reader_.refresh();

  if (path == "/ui") {
    Page page("hosts");
    std::string& o = page.out();
    auto hosts = hosts_of(*index);
    o += "<h1>Hosts</h1><p>Store <code>" + html_escape(reader_.dir()) +
         "</code>: " + count_of(index->uploads.size(), "upload") + ", " +
         count_of(hosts.size(), "host") + ".</p>";
    o += "<table id=\"hosts\"><tr><th>collector id</th><th>tenant</th><th>host name</th>"
         "<th>last upload (UTC)</th><th>agent version</th><th>uploads</th></tr>";
    for (const auto& [id, h] : hosts) {
      o += "<tr class=\"host\"><td>" + host_link(id, id.empty() ? "(none)" : id) + "</td><td>" +
           html_escape(h.identity.tenant) + "</td><td class=\"host-name\">" +
           html_escape(h.identity.host_name) + "</td><td>" + html_escape(time_text(h.last)) +
           "</td><td>" + html_escape(h.identity.version) + "</td><td class=\"n\">" +
           std::to_string(h.uploads) + "</td></tr>";
    }
    o += "</table>";
    return page.finish();
  }

  if (path == "/ui/host") {
    const std::string id = param(params, "id");
    auto hosts = hosts_of(*index);
    auto h = hosts.find(id);
    if (h == hosts.end()) {
      Page page("no such host");
      page.raw("<h1>No such host</h1>");
      return page.finish(404);
    }
    auto uploads = uploads_of(*index, id);
    Page page(h->second.identity.host_name.empty() ? "host " + id : h->second.identity.host_name);
    std::string& o = page.out();
    o += "<h1 id=\"host-name\">" + html_escape(h->second.identity.host_name) + "</h1>";
    o += "<table id=\"host\"><tr><th>collector id</th><td>" + html_escape(id) +
         "</td></tr><tr><th>tenant</th><td>" + html_escape(h->second.identity.tenant) +
         "</td></tr><tr><th>last upload</th><td>" + html_escape(time_text(h->second.last)) +
         " UTC</td></tr><tr><th>agent version</th><td>" + html_escape(h->second.identity.version);
    for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
      if ((*it)->layout == "old") {
        o += " (build " + html_escape((*it)->build) + ")";
        break;
      }
    }
    o += "</td></tr><tr><th>uploads</th><td>" + std::to_string(uploads.size()) +
         "</td></tr></table>";
    o += "<nav><a href=\"#charts\">charts</a><a href=\"#processes\">processes</a><a href=\"#logs\">"
         "logs</a><a href=\"#polled\">polled data</a><a href=\"#system\">system</a><a "
         "href=\"#uploads\">uploads</a></nav>";
    charts_section(o, uploads);
    processes_section(o, reader_, uploads);
    logs_section(o, uploads,
                 log_config_.empty()
                     ? log_sources(reader_.dir() + "/" + kServedLogConfig, O_NOFOLLOW)
                     : log_sources(log_config_, 0));
    polled_section(o, uploads);
    system_section(o, reader_, uploads);
    o += "<h2 id=\"uploads\">Uploads</h2><p><a href=\"/ui/uploads?host=" +
         html_escape(url_encode(id)) + "\">all " + count_of(uploads.size(), "upload") +
         " of this host</a></p>";
    uploads_table(o, uploads, 0, kHostRecentUploads);
    return page.finish();
  }

  if (path == "/ui/uploads") {
    const std::string host = param(params, "host");
    const bool filtered = params.count("host") > 0;
    auto list = filtered ? uploads_of(*index, host) : index->uploads;
    size_t pageno = static_cast<size_t>(std::strtoul(param(params, "page").c_str(), nullptr, 10));
    const size_t pages = std::max<size_t>(1, (list.size() + kUploadsPerPage - 1) / kUploadsPerPage);
    if (pageno >= pages) pageno = pages - 1;
    Page page("uploads");
    std::string& o = page.out();
    o += "<h1>Uploads</h1><p>" + count_of(list.size(), "upload");
    if (filtered) o += " of host " + host_link(host, host);
    o +=
        ", newest first; page " + std::to_string(pageno + 1) + " of " + std::to_string(pages) + ".";
    const std::string base =
        "/ui/uploads?" + (filtered ? "host=" + url_encode(host) + "&" : std::string()) + "page=";
    if (pageno > 0)
      o += " <a href=\"" + html_escape(base + std::to_string(pageno - 1)) + "\">newer</a>";
    if (pageno + 1 < pages) {
      o += " <a href=\"" + html_escape(base + std::to_string(pageno + 1)) + "\">older</a>";
    }
    o += "</p>";
    uploads_table(o, list, pageno * kUploadsPerPage, kUploadsPerPage);
    return page.finish();
  }

  if (path == "/ui/upload") {
    const std::string name = param(params, "name");
    std::shared_ptr<const UploadInfo> u;
    for (const auto& x : index->uploads) {
      if (x->name == name) u = x;
    }
    if (!u) {
      Page page("no such upload");
      page.raw("<h1>No such upload</h1>");
      return page.finish(404);
    }
    Page page(name);
    std::string& o = page.out();
    o += "<h1>Upload " + html_escape(name) + "</h1><table><tr><th>kind</th><td>" +
         html_escape(kind_name(u->kind)) +
         (u->layout.empty() ? "" : " (" + html_escape(u->layout) + " layout)") +
         "</td></tr><tr><th>host</th><td>" +
         host_link(u->host.collector_id,
                   u->host.host_name.empty() ? u->host.collector_id : u->host.host_name) +
         "</td></tr><tr><th>received</th><td>" + html_escape(time_text(u->received)) +
         " UTC</td></tr>";
    if (u->sample) {
      o += "<tr><th>sample time</th><td>" + html_escape(time_text(u->sample->time)) +
           " UTC</td></tr>";
    }
    if (!u->error.empty()) o += "<tr><th>not read</th><td>" + html_escape(u->error) + "</td></tr>";
    o += "</table><h2>Form parts</h2><table id=\"fields\"><tr><th>part</th><th>value</th></tr>";
    for (const auto& [k, v] : u->fields) {
      o += "<tr><td>" + html_escape(k) + "</td><td><code>" + html_escape(v) + "</code></td></tr>";
    }
    o += "</table><h2>Files</h2><table "
         "id=\"files\"><tr><th>part</th><th>stored</th><th>gzip</th></tr>";
    for (const FilePart& f : u->files) {
      o += "<tr><td>" + file_link(u->name, f.name) + "</td><td class=\"n\">" +
           std::to_string(f.size) + " bytes</td><td>" +
           (f.gzip ? "yes (downloaded decoded)" : "no") + "</td></tr>";
    }
    o += "</table>";
    return page.finish();
  }

  if (path == "/ui/file") {
    const std::string upload = param(params, "upload"), part = param(params, "part");
    bool listed = false;
    for (const auto& x : index->uploads) {
      if (x->name != upload) continue;
      for (const FilePart& f : x->files) listed = listed || f.name == part;
    }
    ViewAnswer a;
    std::string body;
    if (!listed || !reader_.read_part(upload, part, body)) {
      a.status = 404;
      a.content_type = "text/plain; charset=utf-8";
      a.body = "no such file\n";
    } else {
      a.content_type = "application/octet-stream";
      a.body = std::move(body);
      const std::string name = safe_name(upload + "-" + part, "part");
      a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    a.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
  }

  Page page("not found");
  page.raw(
      "<h1>Not found</h1><p>The view has <a href=\"/ui/\">hosts</a> and "
      "<a href=\"/ui/uploads\">uploads</a>.</p>");
  return page.finish(404);
}

}  // namespace stand_in
