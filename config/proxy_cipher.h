// The stored form of the proxy password in brivex_proxy.conf.
//
// A stored value is the password followed by the marker "=!ecryp!=",
// enciphered to a text of the same length. The cipher adds a keystream to each
// character in the printable range "!".."~" (94 symbols, modulo 94); every
// other byte (blank, control, non-ASCII) is kept as it is, so that the stored
// value has no blanks at its ends and survives the key-value reader. The
// keystream is HMAC-SHA256 under a per-host key, counter mode, one byte per
// character. The key is not built into the program: it is 32 random bytes,
// written as 64 hexadecimal digits into brivex_proxy.key in the configuration
// directory (mode 0600) by brivex-passwd. Without a usable key nothing can be
// deciphered, and a stored value is taken as the plain password.
#ifndef BRIVEX_CONFIG_PROXY_CIPHER_H
#define BRIVEX_CONFIG_PROXY_CIPHER_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char kZvProxyMarker[] = "=!ecryp!=";
inline constexpr const char kZvProxyKeyFile[] = "brivex_proxy.key";

using ProxyKey = std::array<uint8_t, 32>;

// Reads the key file: true and the key when it is a regular file, not a link,
// readable by its owner only, holding 64 hexadecimal digits (and an optional
// line end). A missing file is silent; any other problem is logged at level 3.
bool zv_proxy_key_load(const char* path, ProxyKey* key);

// Creates a new key file with a fresh random key (O_EXCL, mode 0600): true and
// the key. False (with the reason in *error) when it exists or cannot be made.
bool zv_proxy_key_create(const char* path, ProxyKey* key, std::string* error);

// Enciphers or deciphers text with key; the result has the same length.
std::string zv_proxy_encipher(std::string_view text, const ProxyKey& key);
std::string zv_proxy_decipher(std::string_view text, const ProxyKey& key);

// The password of a stored value: when key is given and the deciphered value
// contains the marker, the deciphered text without its last nine characters;
// otherwise the stored value itself.
std::string zv_proxy_password_from_stored(std::string_view stored, const ProxyKey* key);

// Wipes a buffer that held a secret (not optimised away).
void zv_secure_wipe(void* data, size_t size);

#endif  // BRIVEX_CONFIG_PROXY_CIPHER_H
