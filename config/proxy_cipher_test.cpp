#include "config/proxy_cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/test_support.h"

using config_test::LogCapture;
using config_test::TempDir;

namespace {

ProxyKey _key(uint8_t seed) {
  ProxyKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

TEST(ProxyCipher, RoundTripKeepsLengthAndUnmappedBytes) {
  const ProxyKey key = _key(1);
  std::string every;
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  for (const std::string& text : {std::string("secret"), std::string(250, 'a') + kZvProxyMarker,
                                  every, std::string("a b\tc")}) {
    SCOPED_TRACE(text.size());
    const std::string stored = zv_proxy_encipher(text, key);
    ASSERT_EQ(stored.size(), text.size());
    EXPECT_EQ(zv_proxy_decipher(stored, key), text);
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const unsigned char s = static_cast<unsigned char>(stored[i]);
      if (c < '!' || c > '~') {
        EXPECT_EQ(s, c) << i;
      } else {
        EXPECT_TRUE(s >= '!' && s <= '~') << i;  // never a blank or a control character
      }
    }
  }
  EXPECT_NE(zv_proxy_encipher(std::string(64, 'a'), key), std::string(64, 'a'));
  EXPECT_NE(zv_proxy_encipher("secret", key), zv_proxy_encipher("secret", _key(2)));
}

TEST(ProxyCipher, StoredValueToPassword) {
  const ProxyKey key = _key(3);
  const std::string stored = zv_proxy_encipher(std::string("hunter2") + kZvProxyMarker, key);
  const ProxyKey other = _key(4);
  const struct {
    std::string stored;
    const ProxyKey* key;
    std::string want;
  } cases[] = {
      {stored, &key, "hunter2"},
      {stored, &other, stored},   // wrong key: no marker, the stored value is the password
      {stored, nullptr, stored},  // no key
      {"plain", &key, "plain"},
      {zv_proxy_encipher(kZvProxyMarker, key), &key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(zv_proxy_password_from_stored(c.stored, c.key), c.want);
  }
}

TEST(ProxyCipher, KeyFile) {
  TempDir dir;
  LogCapture log;
  ProxyKey key{};
  const std::string path = dir.file(kZvProxyKeyFile);
  EXPECT_FALSE(zv_proxy_key_load(path.c_str(), &key));  // missing: silent
  EXPECT_TRUE(LogCapture::lines().empty()) << log.all();

  ProxyKey made;
  std::string error;
  ASSERT_TRUE(zv_proxy_key_create(path.c_str(), &made, &error)) << error;
  EXPECT_FALSE(zv_proxy_key_create(path.c_str(), &made, &error));  // never replaced
  ASSERT_TRUE(zv_proxy_key_load(path.c_str(), &key));
  EXPECT_EQ(key, made);

  chmod(path.c_str(), 0644);
  EXPECT_FALSE(zv_proxy_key_load(path.c_str(), &key));
  EXPECT_TRUE(log.any_contains("is accessible to others")) << log.all();
  const struct {
    std::string text;
  } bad[] = {{std::string(63, 'a') + "\n"}, {std::string(64, 'g')}, {std::string(65, 'a')}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(zv_proxy_key_load(dir.write("bad.key", c.text, 0600).c_str(), &key));
  }
  EXPECT_TRUE(
      zv_proxy_key_load(dir.write("good.key", std::string(64, 'A') + "\r\n", 0600).c_str(), &key));
  EXPECT_EQ(key[0], 0xAA);
  symlink(path.c_str(), dir.file("link.key").c_str());
  EXPECT_FALSE(zv_proxy_key_load(dir.file("link.key").c_str(), &key));
}

}  // namespace
