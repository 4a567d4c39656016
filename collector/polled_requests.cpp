#include "collector/polled_requests.h"

#include "collector/collector.h"
#include "collector/http_request.h"
#include "polled/pd_config.h"

namespace {

bool _post_form(const char* url, const std::vector<std::pair<std::string, std::string>>& parts,
                ZvPdHttpAnswer* answer) {
  HttpRequest request(url);
  // The sync is asked for again and again while the collector is away.
  request.log_failures_every(60);
  for (const auto& part : parts) {
    if (!request.append_string_for_upload(part.first.c_str(), part.second.c_str())) return false;
  }
  request.append_header("Expect:");
  request.set_output_string(answer->body);
  answer->status = request.perform();
  answer->error = request.error_text();
  return true;
}

void _get(const char* url, ZvPdHttpAnswer* answer) {
  zv_collector_sync_debug_features();
  HttpRequest request(url);
  // The agent runs what this brings: never from a server it cannot verify.
  if (!request.force_verification()) return;
  request.set_output_string(answer->body);
  answer->status = request.perform();
  answer->error = request.error_text();
  if (answer->status == 200 && !request.transfer_complete()) answer->status = 0;
}

}  // namespace

void zv_collector_install_polled_hooks() {
  ZvPdHttpHooks hooks;
  hooks.post_form = _post_form;
  hooks.get = _get;
  zv_pd_set_http_hooks(hooks);
}
