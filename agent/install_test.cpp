#include "agent/install_test.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "proc/intercept_library.h"

namespace {

bool _resolve_overlays(const char* lib_path) {
  void* lib = dlopen(lib_path, RTLD_LAZY);
  if (!lib) {
    zv_log(ZV_LOG_ERR, 0, "dlopen failed - %s", dlerror());
    return false;
  }
  bool ok = true;
  for (const char* const* name = overlay_funcs; *name; ++name) {
    dlerror();
    if (!dlsym(lib, *name)) {
      const char* error = dlerror();
      zv_log(ZV_LOG_ERR, 0, "We could not find %s (%s)", *name, error ? error : "");
      ok = false;
      break;
    }
  }
  dlclose(lib);
  return ok;
}

bool _scratch_round_trip(const char* path) {
  FILE* f = fopen(path, "w+");
  if (!f) {
    zv_perror("validate_lib_wrap: fopen");
    return false;
  }
  unsigned char out[128];
  unsigned char in[128];
  memset(out, 0xAA, sizeof out);
  if (fwrite(out, 1, sizeof out, f) != sizeof out) {
    zv_perror("validate_lib_wrap: fwrite");
    fclose(f);
    unlink(path);
    return false;
  }
  rewind(f);
  if (fread(in, 1, sizeof in, f) != sizeof in) {
    zv_perror("validate_lib_wrap: fread");
    fclose(f);
    unlink(path);
    return false;
  }
  if (fclose(f) != 0) {
    zv_perror("validate_lib_wrap: fclose");
    unlink(path);
    return false;
  }
  if (unlink(path) != 0) {
    zv_perror("validate_lib_wrap: unlink");
    return false;
  }
  return true;
}

}  // namespace

bool zv_install_test(const char* lib_path, const char* scratch_file) {
  return _resolve_overlays(lib_path) && _scratch_round_trip(scratch_file);
}
