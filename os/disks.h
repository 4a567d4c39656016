// Mounted file systems and disk I/O: the mount table (mounts of the procfs
// root's "self", read with getmntent_r), statvfs, diskstats and the block
// devices of the sysfs root.
//
// The snapshot records belong to the data layer; the operations here fill
// OsDiskSpace and OsDiskIo, whose members and units are those of
// DiskSnapshot and DiskIOSnapshot, so that the data layer copies them member
// by member.
//
// Which file-system types count as disks is the configuration's list
// (DiskTypes). The configuration, which sits above this layer, installs its
// test once it has read the list:
//
//   zv_os_set_disk_known(zv_gen_disk_known);
//
// Until then the platform's default list is used.
#ifndef BRIVEX_OS_DISKS_H
#define BRIVEX_OS_DISKS_H

#include <mntent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Answers whether a file-system type name is a known disk type.
using ZvDiskKnownFn = bool (*)(const char* fstype);

// Installs the known-disk-type test (nullptr restores the default list).
// Safe from any thread.
void zv_os_set_disk_known(ZvDiskKnownFn known);

// The default test: "ufs vxfs zfs ext2 ext3 ext4 xfs btrfs", exact and
// case-sensitive.
bool zv_os_default_disk_known(const char* fstype);

// One mount-table entry with the storage of its texts.
struct ZvMountEntry {
  struct mntent ent;  // mnt_fsname, mnt_dir, mnt_type, mnt_opts point into buffer
  char buffer[4096];
};

// Opens the mount table; nullptr when it cannot be opened. Close it with
// zv_os_close_mount_table.
FILE* zv_os_open_mount_table();

// endmntent's result (1 on success).
int zv_os_close_mount_table(FILE* table);

// 1 and the next entry whose type is a known disk type; 0 at the end of the
// table.
int zv_get_mount_next(FILE* table, ZvMountEntry* entry);

// Free space of one mounted file system.
struct OsDiskSpace {
  std::string name;     // the mount point
  uint64_t value;       // MiB available to unprivileged users: f_frsize x f_bavail / 2^20
  uint64_t inode_max;   // f_files
  uint64_t inode_used;  // f_files - f_ffree
};

// Appends one entry per mount point of a known disk type (a mount point seen
// before in the same call is skipped; 0s when statvfs fails). Leaves disks
// untouched when the table cannot be opened; a failure to close it goes
// through zv_perror with "zv_get_system_values:endmntent".
void zv_os_populate_disks(std::vector<OsDiskSpace>& disks);

// Cumulative I/O times of one whole disk.
struct OsDiskIo {
  std::string name;           // the device name (at most 31 characters)
  uint64_t io_time;           // milliseconds spent doing I/O (column 13 of diskstats)
  uint32_t weighted_io_time;  // weighted milliseconds (column 14)
};

// Most disks reported.
inline constexpr size_t ZV_OS_MAX_DISK_IOS = 127;

// Appends one entry per whole disk of diskstats (a device with a directory
// in the sysfs root's "block", other than loop, ram, zram, sr and fd
// devices), in the order of diskstats, at most ZV_OS_MAX_DISK_IOS. Leaves
// disk_ios untouched when diskstats cannot be read.
void zv_os_populate_disk_ios(std::vector<OsDiskIo>& disk_ios);

// True when a diskstats device name is one of the skipped kinds.
bool zv_os_disk_name_skipped(const char* name);

#endif  // BRIVEX_OS_DISKS_H
