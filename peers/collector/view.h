// The stand-in collector's read-only web view of its store, served under
// /ui/ on the collector's own port: the hosts that registered, and per host
// charts over the time the store holds (inline SVG), the latest processes,
// log events, polled-data and JMX results, the system information file and
// the uploads with their form parts, each file downloadable decoded.
//
//   stand_in::View view(store_dir, log_config_path);
//   stand_in::ViewAnswer a = view.serve("/ui/host", {{"id", "3"}});
//   // a.status, a.content_type, a.headers, a.body
//
// Pages are plain HTML rendered here, with no script at all, and nothing
// fetched from elsewhere. Every text that came from an agent (host names,
// command lines, log lines, file names, field values) is escaped for the
// HTML text and attribute contexts and goes into links only as an escaped,
// percent-encoded query value that names an upload the store lists. Every
// answer carries a Content-Security-Policy that allows no script and only
// the page's own style sheet (by nonce), and X-Content-Type-Options
// nosniff; files are sent as attachments of a type that no browser renders.
#ifndef BRIVEX_PEERS_COLLECTOR_VIEW_H
#define BRIVEX_PEERS_COLLECTOR_VIEW_H

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/collector/store_reader.h"

namespace stand_in {

// Text made safe for HTML text and for quoted attribute values.
std::string html_escape(std::string_view text);
// Percent-encoding of everything but [A-Za-z0-9._~-].
std::string url_encode(std::string_view text);

struct ViewAnswer {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class View {
 public:
  // `log_config`: the log configuration the collector serves, read to name
  // the type and source of each log id; "" reads the copy of the one served
  // last that the store keeps (kServedLogConfig).
  View(std::string store_dir, std::string log_config = "");

  // Answers the view's page at `path` (below "/ui") with the query's
  // parameters. Never writes anything.
  ViewAnswer serve(const std::string& path, const std::multimap<std::string, std::string>& params);

  StoreReader& reader() { return reader_; }

 private:
  std::string log_config_;
  StoreReader reader_;
};

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_VIEW_H
