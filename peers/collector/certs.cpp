#include "peers/collector/certs.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace stand_in {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

constexpr long kValidDays = 3650;

std::string ssl_error(const char* what) {
  char buf[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (buf[0] ? std::string(": ") + buf : std::string());
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value, std::string* error) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) {
    *error = ssl_error(value);
    return false;
  }
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) *error = ssl_error("X509_add_ext");
  return ok == 1;
}

// A certificate for `key` named `cn`, signed by `signer_key` as `issuer`
// (itself when issuer is null), with the given extensions.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer_key,
               const std::initializer_list<std::pair<int, const char*>>& exts, std::string* error) {
  Cert cert(X509_new());
  if (!cert) {
    *error = ssl_error("X509_new");
    return nullptr;
  }
  Bn serial(BN_new());
  ASN1_INTEGER* sn = X509_get_serialNumber(cert.get());
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), sn)) {
    *error = ssl_error("serial number");
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_set_version(cert.get(), 2) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) ||
      !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("brivex"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) ||
      !X509_set_pubkey(cert.get(), key)) {
    *error = ssl_error("certificate fields");
    return nullptr;
  }
  X509* signer = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : exts) {
    if (!add_ext(cert.get(), signer, nid, value, error)) return nullptr;
  }
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0) {
    *error = ssl_error("X509_sign");
    return nullptr;
  }
  return cert;
}

// Writes through a BIO into path + ".tmp" (created with `mode`), then
// renames it onto `path`.
template <typename Fn>
bool write_pem(const std::string& path, mode_t mode, Fn&& write, std::string* error) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "open " + tmp + ": " + std::strerror(errno);
    return false;
  }
  Bio bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    ::unlink(tmp.c_str());
    *error = ssl_error("BIO_new_fd");
    return false;
  }
  bool ok = write(bio.get()) == 1 && BIO_flush(bio.get()) == 1;
  bio.reset();
  if (!ok) {
    ::unlink(tmp.c_str());
    *error = ssl_error(("write " + tmp).c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool make_certificates(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "mkdir " + dir + ": " + ec.message();
    return false;
  }
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    *error = ssl_error("EVP_EC_gen");
    return false;
  }
  Cert ca = make_cert(ca_key.get(), "brivex-collector test CA", nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}},
                      error);
  if (!ca) return false;
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}},
                          error);
  if (!server) return false;

  return write_pem(
             dir + "/server.key", 0600,
             [&](BIO* b) {
               return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr);
             },
             error) &&
         write_pem(
             dir + "/server.pem", 0644, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); },
             error) &&
         write_pem(
             dir + "/ca.pem", 0644, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }, error);
}

}  // namespace stand_in
