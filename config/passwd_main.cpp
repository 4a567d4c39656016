// brivex-passwd: enciphers a proxy password for brivex_proxy.conf.
//
//   brivex-passwd [--config-dir DIR]      (default /etc/brivex)
//
// Reads the password from standard input (without echo on a terminal),
// creates the per-host key DIR/brivex_proxy.key (mode 0600) when it does not
// exist yet, and prints the line "Proxy-Password <stored value>" to put into
// DIR/brivex_proxy.conf. The password never appears on the command line.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/proxy_cipher.h"

namespace {

constexpr size_t kMaxStored = 259;  // the agent reads at most 259 characters

int _usage() {
  fprintf(stderr, "usage: brivex-passwd [--config-dir DIR]   (password on standard input)\n");
  return 2;
}

bool _read_password(std::string* password) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    fprintf(stderr, "Proxy password: ");
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char line[1024];
  const bool ok = fgets(line, sizeof line, stdin) != nullptr;
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fprintf(stderr, "\n");
  }
  if (ok) {
    line[strcspn(line, "\r\n")] = '\0';
    *password = line;
  }
  zv_secure_wipe(line, sizeof line);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/etc/brivex";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--config-dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      return _usage();
    }
  }
  std::string password;
  if (!_read_password(&password) || password.empty()) {
    fprintf(stderr, "brivex-passwd: no password given\n");
    return 1;
  }
  for (unsigned char c : password) {
    if (c < 0x20 || c > 0x7E) {
      fprintf(stderr, "brivex-passwd: the password must be printable ASCII\n");
      return 1;
    }
  }
  if (password.front() == ' ' || password.back() == ' ') {
    fprintf(stderr, "brivex-passwd: the password may not begin or end with a blank\n");
    return 1;
  }
  if (password.size() + strlen(kZvProxyMarker) > kMaxStored) {
    fprintf(stderr, "brivex-passwd: the password is longer than %zu characters\n",
            kMaxStored - strlen(kZvProxyMarker));
    return 1;
  }
  const std::string key_path = dir + "/" + kZvProxyKeyFile;
  ProxyKey key;
  if (!zv_proxy_key_load(key_path.c_str(), &key)) {
    if (access(key_path.c_str(), F_OK) == 0) {
      fprintf(stderr,
              "brivex-passwd: %s exists but cannot be used (it must be mode 0600 "
              "and hold 64 hexadecimal digits)\n",
              key_path.c_str());
      return 1;
    }
    std::string error;
    if (!zv_proxy_key_create(key_path.c_str(), &key, &error)) {
      fprintf(stderr, "brivex-passwd: %s\n", error.c_str());
      return 1;
    }
    fprintf(stderr, "brivex-passwd: created the key %s\n", key_path.c_str());
  }
  std::string plain = password + kZvProxyMarker;
  std::string stored = zv_proxy_encipher(plain, key);
  printf("Proxy-Password %s\n", stored.c_str());
  zv_secure_wipe(password.data(), password.size());
  zv_secure_wipe(plain.data(), plain.size());
  zv_secure_wipe(key.data(), key.size());
  return 0;
}
