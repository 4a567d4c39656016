// Version identity of the agent, as the collector and the banners see it.
#ifndef BRIVEX_BASE_VERSION_H
#define BRIVEX_BASE_VERSION_H

#include <cstdio>

inline constexpr const char kZvVersion[] = "0.182.0";
inline constexpr const char kZvVersionInt[] = "182";  // the form sent to the collector
inline constexpr const char kZvBuild[] = "98a03621";
inline constexpr const char kZvBuildSuffix[] = "";
inline constexpr const char kZvPackage[] = "brivexd";

// "Zentrova Agent Version <version> Build <build><suffix> (Package: <package> )",
// formatted once into a static buffer.
const char* zv_version_string();

// Writes zv_version_string() and the rights notice, one line each.
void zv_print_version(FILE* stream);

#endif  // BRIVEX_BASE_VERSION_H
