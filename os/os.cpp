#include "os/os.h"

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kRootSize = 256;
char g_proc_root[kRootSize] = "/proc";
char g_sys_root[kRootSize] = "/sys";
std::atomic<unsigned> g_roots_generation{1};

void _set_root(char* root, const char* value, const char* fallback) {
  if (!value || !*value) value = fallback;
  size_t len = strlen(value);
  if (len >= kRootSize) return;
  while (len > 1 && value[len - 1] == '/') --len;
  memcpy(root, value, len);
  root[len] = '\0';
}

}  // namespace

int zv_os_init() { return 0; }

int zv_os_get_clock_hz() { return 0; }

void zv_os_set_roots(const char* proc_root, const char* sys_root) {
  _set_root(g_proc_root, proc_root, "/proc");
  _set_root(g_sys_root, sys_root, "/sys");
  g_roots_generation.fetch_add(1);
}

const char* zv_os_proc_root() { return g_proc_root; }
const char* zv_os_sys_root() { return g_sys_root; }
unsigned zv_os_roots_generation() { return g_roots_generation.load(); }
