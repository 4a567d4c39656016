#include "base/version.h"

#include <mutex>

const char* zv_version_string() {
  static char text[260];
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(text, sizeof text, "Zentrova Agent Version %s Build %s%s (Package: %s )", kZvVersion,
             kZvBuild, kZvBuildSuffix, kZvPackage);
  });
  return text;
}

void zv_print_version(FILE* stream) {
  fprintf(stream, "%s\n", zv_version_string());
  fprintf(stream, "Copyright (c) Zentrova. All rights reserved.\n");
}
