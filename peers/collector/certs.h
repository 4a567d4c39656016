// Test certificates for the stand-in collector: a private certificate
// authority and a server certificate for 127.0.0.1, ::1 and localhost.
#ifndef BRIVEX_PEERS_COLLECTOR_CERTS_H
#define BRIVEX_PEERS_COLLECTOR_CERTS_H

#include <string>

namespace stand_in {

// Creates `dir` when missing and writes dir/ca.pem (the authority's
// certificate), dir/server.pem (the server certificate, signed by it) and
// dir/server.key (its private key, mode 0600). Keys are EC P-256, both
// certificates valid from an hour ago for ten years. The authority's own
// key is not kept. False with *error set on any failure.
[[nodiscard]] bool make_certificates(const std::string& dir, std::string* error);

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_CERTS_H
