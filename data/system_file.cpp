#include "data/system_file.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "base/logging.h"
#include "base/time_utils.h"
#include "base/version.h"
#include "config/config.h"
#include "data/snapshot_collector.h"
#include "os/disks.h"
#include "os/system_metrics.h"
#include "output/data_directory.h"
#include "output/disk_budget.h"
#include "util/fd.h"

namespace {

// The running operating system's name, where the document names it.
constexpr char kOsName[] = "Linux";
constexpr size_t kTextSize = 260;  // Version, description, processor model

std::atomic<ZvCpuModelFn> g_cpu_model{nullptr};

struct FsFamily {
  const char* type;
  const char* family;
};

constexpr FsFamily kFsFamilies[] = {
    {"ffs", "BerkeleyFFS"}, {"ufs", "BerkeleyFFS"},   {"sysv", "Sys5FS"},     {"pc", "FAT"},
    {"msdos", "FAT"},       {"hfs", "HFS"},           {"mfs", "MFS"},         {"ntfs", "NTFS"},
    {"iso9660", "iso9660"}, {"cd9660", "iso9660"},    {"cdfs", "iso9660"},    {"hsfs", "RockRidge"},
    {"nfs", "NFS"},         {"nfs3", "NFS"},          {"nfs4", "NFS"},        {"cifs", "NFS"},
    {"smbfs", "NFS"},       {"mvfs", "NFS"},          {"ncpfs", "NetWare"},   {"afs", "AFS"},
    {"ext2", "LinuxExt2"},  {"ext3", "LinuxExt2"},    {"ext4", "LinuxExt2"},  {"ext2fs", "LinuxExt2"},
    {"ext3fs", "LinuxExt2"}, {"ext4fs", "LinuxExt2"}, {"fat32", "FAT32"},     {"vfat", "FAT32"},
    {"tmpfs", "Other"},     {"gfs", "Other"},         {"gfs2", "Other"},      {"xfs", "Other"},
    {"jfs", "Other"},       {"vxfs", "Other"},        {"reiserfs", "Other"},  {"ocfs2", "Other"},
    {"cvfs", "Other"},      {"simfs", "Other"},       {"btrfs", "Other"},     {"zfs", "Other"},
    {"nvmfs", "Other"},     {"acfs", "Other"},        {"lofs", "Other"},
};

void _write_time(_jsonOutFile* out) {
  char tag[261];
  zv_time_system_file_string(tag, sizeof tag);
  zv_jsonMemberName(out, "time");
  zv_jsonObjectOpen(out);
  zv_jsonNamedStringValue(out, "TimeTag", tag);
  zv_jsonNamedStringValue(out, "TimeZone", "GMT+0000");
  zv_jsonObjectClose(out);
}

void _write_processors(_jsonOutFile* out) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  char speed[32];
  snprintf(speed, sizeof speed, "%d", zv_os_get_clockfreq());
  ZvCpuModelFn source = g_cpu_model.load();
  if (!source) source = zv_os_get_cpu_description;
  zv_jsonMemberName(out, "Processor");
  zv_jsonArrayOpen(out);
  for (long i = 0; i < online; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Processor%ld", i);
    // A text the source does not know is left out of the description.
    char vendor[kTextSize] = {}, brand[kTextSize] = {};
    bool known = source && source(static_cast<int>(i), vendor, sizeof vendor, brand, sizeof brand);
    std::string model = known ? zv_cpu_model_text(vendor[0] ? vendor : nullptr, brand[0] ? brand : nullptr)
                              : std::string();
    zv_jsonObjectOpen(out);
    zv_jsonNamedStringValue(out, "name", name);
    zv_jsonNamedStringValue(out, "speed", speed);
    zv_jsonNamedStringValue(out, "model", model.c_str());
    zv_jsonObjectClose(out);
  }
  zv_jsonArrayClose(out);
}

void _write_disks(_jsonOutFile* out, FILE* table) {
  zv_jsonMemberName(out, "Disk");
  zv_jsonArrayOpen(out);
  std::set<std::string> seen;
  ZvMountEntry entry;
  while (zv_get_mount_next(table, &entry) == 1) {
    const char* dir = entry.ent.mnt_dir ? entry.ent.mnt_dir : "";
    if (!seen.insert(dir).second) continue;
    uint64_t mib = 0;
    struct statvfs vfs;
    if (statvfs(dir, &vfs) == 0) {
      mib = static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_blocks) / 1048576;
    }
    zv_jsonObjectOpen(out);
    zv_jsonNamedEscapeStringValue(out, "name", dir);
    zv_jsonNamedStringValue(out, "storagetype", "FixedDisk");
    zv_jsonNamedEscapeStringValue(out, "fstype", zv_fs_family(entry.ent.mnt_type));
    zv_jsonNamedU64Value(out, "units", 1048576);
    zv_jsonNamedU64Value(out, "value", mib);
    zv_jsonObjectClose(out);
  }
  zv_jsonArrayClose(out);
}

// Trims blanks and tabs in front and blanks, tabs and line ends behind.
std::string _trim(std::string text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The value of the first line of path containing key; empty when none.
std::string _file_tag(const std::string& path, const char* key) {
  UniqueFile f(fopen(path.c_str(), "r"));
  if (!f) return {};
  char line[kTextSize];
  while (fgets(line, sizeof line, f.get())) {
    if (strstr(line, key)) return zv_output_file_tag(line);
  }
  return {};
}

std::string _first_line(const std::string& path) {
  UniqueFile f(fopen(path.c_str(), "r"));
  if (!f) return {};
  char line[kTextSize];
  if (!fgets(line, sizeof line, f.get())) return {};
  return _trim(line);
}

}  // namespace

const char* zv_fs_family(const char* fstype) {
  if (fstype) {
    for (const FsFamily& f : kFsFamilies) {
      if (strcmp(f.type, fstype) == 0) return f.family;
    }
  }
  return "Unknown";
}

std::string zv_output_file_tag(const char* line) {
  if (!line) return {};
  const char* sep = strchr(line, '=');
  if (!sep) sep = strchr(line, ' ');
  if (!sep) return {};
  std::string value(sep + 1);
  // Outer double quotes go when a second one follows the first.
  size_t lead = value.find_first_not_of(" \t");
  if (lead != std::string::npos && value[lead] == '"') {
    size_t close = value.find('"', lead + 1);
    if (close != std::string::npos) value = value.substr(lead + 1, close - lead - 1);
  }
  return _trim(value);
}

std::string zv_system_file_distro(const char* default_text, const char* etc_dir) {
  std::string etc = etc_dir ? etc_dir : "/etc";
  std::string distro = _file_tag(etc + "/os-release", "PRETTY_NAME");
  if (distro.empty()) distro = _first_line(etc + "/redhat-release");
  if (distro.empty()) distro = _file_tag(etc + "/lsb-release", "DISTRIB_DESCRIPTION");
  if (distro.empty() && default_text) distro = default_text;
  return distro;
}

void zv_system_file_set_cpu_model(ZvCpuModelFn source) { g_cpu_model.store(source); }

std::string zv_cpu_model_text(const char* vendor, const char* brand) {
  std::string model;
  if (vendor) {
    model.assign(vendor, strnlen(vendor, kTextSize - 1));
    model += ": ";
  }
  if (brand) model.append(brand, strnlen(brand, kTextSize - 1));
  if (model.size() > kTextSize - 1) model.resize(kTextSize - 1);
  return model;
}

int zv_os_createSystemFileToUpload(_jsonOutFile* out) {
  if (!out) {
    zv_log(ZV_LOG_ERR, 0, "jout is null");
    return 0;
  }
  zv_jsonObjectOpen(out);
  _write_time(out);
  zv_jsonNamedStringValue(out, "CollectorVersion", kZvVersionInt);
  zv_jsonNamedStringValue(out, "CollectorBuild", kZvBuild);
  zv_jsonNamedStringValue(out, "OS", kOsName);
  zv_jsonNamedStringValue(out, "OSType", kOsName);
  zv_jsonNamedU64Value(out, "Uptime", zv_os_get_uptime());

  struct utsname names;
  if (uname(&names) == 0) {
    char version[kTextSize];
    // Both texts are cut at 259 characters.
    if (snprintf(version, sizeof version, "%s %s", kOsName, names.release) < 0) version[0] = '\0';
    char description[kTextSize];
    if (snprintf(description, sizeof description, "%s %s %s %s %s", names.sysname, names.nodename,
                 names.release, names.version, names.machine) < 0) {
      description[0] = '\0';
    }
    zv_jsonNamedStringValue(out, "Arch", names.machine);
    zv_jsonNamedStringValue(out, "Version", version);
    zv_jsonNamedStringValue(out, "distro", zv_system_file_distro(version).c_str());
    zv_jsonNamedEscapeStringValue(out, "description", description);
  }

  zv_jsonNamedStringValue(out, "PackageName", kZvPackage);
  // Both come from downloaded configurations: escaped like every other text.
  zv_jsonNamedEscapeStringValue(out, "CollectorId", zv_config.collector_id);
  zv_jsonNamedEscapeStringValue(out, "Hostname", zv_config.hostname);
  zv_jsonNamedEscapeStringValue(out, "Username", "root");
  zv_jsonNamedEscapeStringValue(out, "Tenant", zv_config.tenant);
  _write_processors(out);

  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  uint64_t memory_mib = pages > 0 && page_size > 0
                            ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 1048576
                            : 0;
  zv_jsonNamedU64Value(out, "Memory", memory_mib);
  zv_jsonNamedU64Value(out, "SwapAndPhysicalTotal", memory_mib + zv_os_get_swap(true) / 1024);

  if (FILE* table = zv_os_open_mount_table()) {
    _write_disks(out, table);
    if (zv_os_close_mount_table(table) != 1) zv_perror("zv_os_createSystemFileToUpload:endmntent");
    zv_outputNetworkDataForSystemFile(out);
  }
  zv_jsonObjectClose(out);
  return 1;
}

void zv_data_create_system_file(bool refresh_cache) {
  if (!refresh_cache && !zv_should_create_data(zv_config.disk_space_prune_old)) return;
  char name[kZvPathSize] = {};
  if (!zv_buildSystemFileName(name)) {
    zv_log(ZV_LOG_ERR, 0, "could not create system filename");
    return;
  }
  _jsonOutFile* out = zv_openJsonOutfile(name);
  if (!out) {
    zv_log(ZV_LOG_ERR, 0, "could not create json output file");
    return;
  }
  zv_os_createSystemFileToUpload(out);
  if (!zv_close_json_complete(out, name)) {
    unlink(name);
    return;
  }
  if (refresh_cache) {
    zv_sysfile_cache_activate(name);
    if (!zv_sysfile_cache_expose()) zv_log(ZV_LOG_ERR, 0, "could not expose the system file cache");
  }
  (void)zv_expose_upload_file(name);  // logged; an unpublished file stays hidden
}
