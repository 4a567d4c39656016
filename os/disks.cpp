#include "os/disks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string_view>

#include "base/logging.h"
#include "os/procfs_reader.h"

namespace {

constexpr size_t kPathSize = 4096;

std::atomic<ZvDiskKnownFn> g_disk_known{nullptr};

bool _disk_known(const char* fstype) {
  ZvDiskKnownFn known = g_disk_known.load();
  return known ? known(fstype) : zv_os_default_disk_known(fstype);
}

// True when the sysfs root has block/NAME ("/" in a name is "!" there).
bool _whole_disk(std::string_view name) {
  thread_local char path[kPathSize];
  std::string sys_name(name);
  for (char& c : sys_name) {
    if (c == '/') c = '!';
  }
  struct stat st;
  return zv_os_sys_path(path, sizeof path, "/block/%s", sys_name.c_str()) && stat(path, &st) == 0;
}

}  // namespace

void zv_os_set_disk_known(ZvDiskKnownFn known) { g_disk_known.store(known); }

bool zv_os_default_disk_known(const char* fstype) {
  static const char* const kTypes[] = {"ufs",  "vxfs", "zfs", "ext2",
                                       "ext3", "ext4", "xfs", "btrfs"};
  if (!fstype) return false;
  for (const char* type : kTypes) {
    if (strcmp(type, fstype) == 0) return true;
  }
  return false;
}

FILE* zv_os_open_mount_table() {
  char path[kPathSize];
  if (!zv_os_proc_path(path, sizeof path, "/self/mounts")) return nullptr;
  return setmntent(path, "re");
}

int zv_os_close_mount_table(FILE* table) { return table ? endmntent(table) : 0; }

int zv_get_mount_next(FILE* table, ZvMountEntry* entry) {
  if (!table || !entry) return 0;
  while (getmntent_r(table, &entry->ent, entry->buffer, sizeof entry->buffer)) {
    if (_disk_known(entry->ent.mnt_type)) return 1;
  }
  return 0;
}

void zv_os_populate_disks(std::vector<OsDiskSpace>& disks) {
  FILE* table = zv_os_open_mount_table();
  if (!table) return;
  std::set<std::string> seen;
  ZvMountEntry entry;
  while (zv_get_mount_next(table, &entry)) {
    if (!seen.insert(entry.ent.mnt_dir).second) continue;
    OsDiskSpace disk{entry.ent.mnt_dir, 0, 0, 0};
    struct statvfs fs;
    if (statvfs(entry.ent.mnt_dir, &fs) == 0) {
      disk.value = static_cast<uint64_t>(fs.f_frsize) * static_cast<uint64_t>(fs.f_bavail) >> 20;
      disk.inode_max = fs.f_files;
      disk.inode_used = fs.f_files - fs.f_ffree;
    }
    disks.push_back(std::move(disk));
  }
  if (zv_os_close_mount_table(table) != 1) zv_perror("zv_get_system_values:endmntent");
}

bool zv_os_disk_name_skipped(const char* name) {
  static const char* const kPrefixes[] = {"loop", "ram", "zram", "sr", "fd"};
  for (const char* prefix : kPrefixes) {
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}

void zv_os_populate_disk_ios(std::vector<OsDiskIo>& disk_ios) {
  char path[kPathSize];
  std::string text;
  if (!zv_os_proc_path(path, sizeof path, "/diskstats") || !zv_os_read_whole_file(path, &text))
    return;
  std::vector<OsDiskIo> found;
  std::string_view rest(text), line;
  while (found.size() < ZV_OS_MAX_DISK_IOS && zv_os_next_line(&rest, &line)) {
    // "major minor name" and the counters; columns 13 and 14 of the line are
    // the milliseconds doing I/O and the weighted milliseconds.
    FieldTokenizer words(line);
    std::string_view name;
    uint64_t io_time = 0, weighted = 0;
    if (!words.skip(2) || !words.next(&name) || !words.skip(9) || !words.next_u64(&io_time) ||
        !words.next_u64(&weighted)) {
      continue;
    }
    std::string device(name);
    if (zv_os_disk_name_skipped(device.c_str()) || !_whole_disk(name)) continue;
    if (device.size() > 31) device.resize(31);
    found.push_back(OsDiskIo{std::move(device), io_time, static_cast<uint32_t>(weighted)});
  }
  for (auto& disk : found) disk_ios.push_back(std::move(disk));
}
