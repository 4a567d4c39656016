// Helpers of the diagnostics tests.
#ifndef BRIVEX_DIAG_TEST_SUPPORT_H
#define BRIVEX_DIAG_TEST_SUPPORT_H

#include <zlib.h>

#include <string>

namespace diag_test {

// The decompressed bytes of a gzip file; "" when it cannot be opened.
inline std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  if (!gz) return out;
  char buffer[65536];
  int got;
  while ((got = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  gzclose(gz);
  return out;
}

}  // namespace diag_test

#endif  // BRIVEX_DIAG_TEST_SUPPORT_H
