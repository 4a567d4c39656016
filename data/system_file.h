// The system information document: what host the agent runs on (operating
// system, processors, memory, file systems, network interfaces) and who the
// agent is (collector id, host name, tenant).
//
//   _jsonOutFile* out = zv_openJsonOutfile(path);
//   zv_os_createSystemFileToUpload(out);   // one object, members in fixed order
//   zv_closeJsonOutfile(out);
//
// zv_data_create_system_file places the document in a hidden file of the
// data directory and publishes it. Reads zv_config (collector_id,
// hostname, tenant) without a lock; any thread.
#ifndef BRIVEX_DATA_SYSTEM_FILE_H
#define BRIVEX_DATA_SYSTEM_FILE_H

#include <cstddef>
#include <string>

#include "output/json_out.h"

// Writes the whole document as the root object of out: 1. With no writer,
// logs "jout is null" (error) and answers 0. Members that depend on uname
// (Arch, Version, distro, description) are left out when uname fails; Disk
// and NetworkDevice when the mount table cannot be opened.
int zv_os_createSystemFileToUpload(_jsonOutFile* out);

// The "fstype" family of a mount table's file-system type ("ext4" ->
// "LinuxExt2", "nfs" -> "NFS", ...); "Unknown" for any other type or null.
const char* zv_fs_family(const char* fstype);

// The value of one line of a release file: the text after the first "=" (or
// the first blank without one), outer double quotes removed, blanks, tabs
// and line ends trimmed. Empty when the line has neither or the value is
// empty.
std::string zv_output_file_tag(const char* line);

// The distribution name: PRETTY_NAME of etc_dir/os-release, else the first
// line of etc_dir/redhat-release, else DISTRIB_DESCRIPTION of
// etc_dir/lsb-release, else default_text. etc_dir null means "/etc". (The
// document's "distro" member; the data layer reads it itself because it sits
// below the collector's requests.)
std::string zv_system_file_distro(const char* default_text, const char* etc_dir = nullptr);

// The processor description source: vendor and brand of processor index,
// each into a buffer of size bytes; false for a text that is not known
// (the description then leaves it out). Without one installed, the OS
// layer's zv_os_get_cpu_description is used.
using ZvCpuModelFn = bool (*)(int index, char* vendor, size_t vendor_size, char* brand,
                              size_t brand_size);
void zv_system_file_set_cpu_model(ZvCpuModelFn source);

// "vendor: brand", "brand", "vendor: " or "" (at most 259 characters), as the
// Processor objects carry it.
std::string zv_cpu_model_text(const char* vendor, const char* brand);

// Writes a system information file under a hidden name and publishes it.
// Unless refresh_cache, nothing is written when zv_should_create_data
// (with DiskSpacePruneOld) says no. With refresh_cache the file also becomes
// the system file cache and the cache is exposed. A file whose writing fails
// is removed, never published.
void zv_data_create_system_file(bool refresh_cache);

#endif  // BRIVEX_DATA_SYSTEM_FILE_H
