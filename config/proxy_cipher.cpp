#include "config/proxy_cipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "util/fd.h"

namespace {

constexpr int kFirst = '!';   // 0x21
constexpr int kSymbols = 94;  // '!'..'~'
constexpr char kKeystreamLabel[] = "brivex proxy password";

int _hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keystream byte i: byte i % 32 of HMAC-SHA256(key, label || be32(i / 32)).
class Keystream {
 public:
  explicit Keystream(const ProxyKey& key) : key_(key) {}
  ~Keystream() { zv_secure_wipe(block_, sizeof block_); }
  uint8_t at(size_t i) {
    const uint32_t counter = static_cast<uint32_t>(i / 32);
    if (!have_ || counter != counter_) {
      unsigned char message[sizeof kKeystreamLabel - 1 + 4];
      memcpy(message, kKeystreamLabel, sizeof kKeystreamLabel - 1);
      for (int b = 0; b < 4; ++b) {
        message[sizeof kKeystreamLabel - 1 + b] =
            static_cast<unsigned char>(counter >> (24 - 8 * b));
      }
      unsigned int length = sizeof block_;
      HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), message, sizeof message,
           block_, &length);
      counter_ = counter;
      have_ = true;
    }
    return block_[i % 32];
  }

 private:
  const ProxyKey& key_;
  unsigned char block_[32] = {};
  uint32_t counter_ = 0;
  bool have_ = false;
};

std::string _apply(std::string_view text, const ProxyKey& key, bool encipher) {
  std::string out(text);
  Keystream stream(key);
  for (size_t i = 0; i < out.size(); ++i) {
    const int c = static_cast<unsigned char>(out[i]);
    if (c < kFirst || c >= kFirst + kSymbols) continue;
    const int shift = stream.at(i) % kSymbols;
    const int offset = c - kFirst;
    const int moved =
        encipher ? (offset + shift) % kSymbols : (offset - shift + kSymbols) % kSymbols;
    out[i] = static_cast<char>(kFirst + moved);
  }
  return out;
}

}  // namespace

void zv_secure_wipe(void* data, size_t size) {
  if (data && size) explicit_bzero(data, size);
}

bool zv_proxy_key_load(const char* path, ProxyKey* key) {
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) {
      zv_log(ZV_LOG_WARN, 0, "unable to open proxy key file %s: %s", path, strerror(errno));
    }
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    zv_log(ZV_LOG_WARN, 0, "proxy key file %s is not a regular file", path);
    return false;
  }
  if (st.st_mode & 077) {
    zv_log(ZV_LOG_WARN, 0, "proxy key file %s is accessible to others (mode %o); not used", path,
           static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  char text[80];
  const ssize_t n = read(fd.get(), text, sizeof text);
  size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  bool ok = length == 64;
  for (size_t i = 0; ok && i < 32; ++i) {
    const int high = _hex_digit(text[2 * i]);
    const int low = _hex_digit(text[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    if (ok) (*key)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  zv_secure_wipe(text, sizeof text);
  if (!ok) {
    zv_secure_wipe(key->data(), key->size());
    zv_log(ZV_LOG_WARN, 0, "proxy key file %s does not hold 64 hexadecimal digits", path);
  }
  return ok;
}

bool zv_proxy_key_create(const char* path, ProxyKey* key_out, std::string* error) {
  ProxyKey fresh;
  ProxyKey* key = &fresh;
  if (getrandom(key->data(), key->size(), 0) != static_cast<ssize_t>(key->size())) {
    if (error) *error = std::string("getrandom: ") + strerror(errno);
    return false;
  }
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = std::string("cannot create ") + path + ": " + strerror(errno);
    return false;
  }
  char text[65];
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = kHex[(*key)[i] >> 4];
    text[2 * i + 1] = kHex[(*key)[i] & 15];
  }
  text[64] = '\n';
  const bool ok = write(fd.get(), text, sizeof text) == static_cast<ssize_t>(sizeof text) &&
                  fsync(fd.get()) == 0;
  zv_secure_wipe(text, sizeof text);
  if (!ok) {
    if (error) *error = std::string("cannot write ") + path + ": " + strerror(errno);
    unlink(path);
  } else {
    *key_out = fresh;
  }
  zv_secure_wipe(fresh.data(), fresh.size());
  return ok;
}

std::string zv_proxy_encipher(std::string_view text, const ProxyKey& key) {
  return _apply(text, key, true);
}

std::string zv_proxy_decipher(std::string_view text, const ProxyKey& key) {
  return _apply(text, key, false);
}

std::string zv_proxy_password_from_stored(std::string_view stored, const ProxyKey* key) {
  if (key) {
    std::string plain = zv_proxy_decipher(stored, *key);
    constexpr size_t kMarkerLength = sizeof kZvProxyMarker - 1;
    if (plain.find(kZvProxyMarker) != std::string::npos && plain.size() >= kMarkerLength) {
      plain.resize(plain.size() - kMarkerLength);
      return plain;
    }
    zv_secure_wipe(plain.data(), plain.size());
  }
  return std::string(stored);
}
