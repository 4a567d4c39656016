// The stand-in collector's answers: every request the agent makes of the
// collector service, served from the options and the store, or from the
// script of answers when one of its rules matches.
//
//   stand_in::Store store(dir);           // opened by the caller
//   stand_in::CollectorService service(store, options);
//   httplib::SSLServer server(cert, key);
//   service.install(server);               // routes and the request log
//   ... server.listen_after_bind(); ... service.stop(); server.stop();
//
// Every request, answered by a handler or refused by the HTTP layer before
// one ran, appends one line to the store's requests.jsonl. A handler writes
// its line before its answer is sent, so a client that has its answer also
// finds the line.
#ifndef BRIVEX_PEERS_COLLECTOR_SERVICE_H
#define BRIVEX_PEERS_COLLECTOR_SERVICE_H

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "peers/collector/script.h"
#include "peers/collector/store.h"
#include "peers/collector/view.h"

namespace stand_in {

// Largest request body accepted; a larger one is answered 413.
inline constexpr size_t kMaxRequestBody = 64u << 20;
// Most parts accepted in one multipart form; more is answered 400.
inline constexpr size_t kMaxFormParts = 1024;

struct ServiceOptions {
  std::string address;       // "127.0.0.1:PORT": URLfront of the minimal agent configuration
  std::string agent_config;  // template answered to agent configuration requests; "" minimal
  std::string log_config;    // log configuration document; "" answers 304
  std::string pd_config;     // polled-data configuration document; "" answers 304
  std::string package;       // package answered to version checks; "" answers 304
  std::string script;        // script of answers; "" none
};

// The agent configuration answered without --agent-config: "URL" and
// "URLfront" of this collector at address, and "Tenant" with the tenant the
// agent registered with (its tenant_id) when that is a valid tenant (digits
// and "."; anything else is left out, so a request cannot add lines). The
// caller adds "CollectorID <id>".
std::string minimal_agent_config(const std::string& address, const std::string& tenant);

class CollectorService {
 public:
  CollectorService(Store& store, ServiceOptions options);

  // Registers the handlers for every method and path, the body limit and
  // the request log on `server`. GET and HEAD below /ui are the read-only
  // web view of the store (view.h); they are not agent requests and are
  // not written to requests.jsonl.
  void install(httplib::Server& server);

  // Ends the scripted delays of answers in progress at once; used on the
  // way out.
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void wait_delay(long ms);

  Store& store_;
  ServiceOptions options_;
  Script script_;
  View view_;

  std::mutex stop_mutex_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_SERVICE_H
