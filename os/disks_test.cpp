#include "os/disks.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>

#include "os/os_test_util.h"

namespace {

class BasicDisks : public ::testing::Test {
 protected:
  BasicDisks() : roots_(fixture_dir("basic") + "/proc", fixture_dir("basic") + "/sys") {}
  ~BasicDisks() override { zv_os_set_disk_known(nullptr); }
  ScopedRoots roots_;
};

TEST_F(BasicDisks, MountTableYieldsKnownDiskTypesOnly) {
  FILE* table = zv_os_open_mount_table();
  ASSERT_NE(table, nullptr);
  ZvMountEntry entry;
  std::string seen;
  while (zv_get_mount_next(table, &entry)) seen += std::string(entry.ent.mnt_dir) + "|";
  EXPECT_EQ(zv_os_close_mount_table(table), 1);
  // proc, tmpfs and nfs are not disks; the escaped blank is decoded.
  EXPECT_EQ(seen, "/|/|/nonexistent/brivex data|");
}

bool nfs_and_ext4(const char* type) { return !strcmp(type, "nfs") || !strcmp(type, "ext4"); }

TEST_F(BasicDisks, ConfigurationHookDecidesTheKnownTypes) {
  zv_os_set_disk_known(nfs_and_ext4);
  std::vector<OsDiskSpace> disks;
  zv_os_populate_disks(disks);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "/");
  EXPECT_EQ(disks[1].name, "/mnt/nfs");
  zv_os_set_disk_known(nullptr);
  EXPECT_TRUE(zv_os_default_disk_known("btrfs"));
  EXPECT_FALSE(zv_os_default_disk_known("EXT4"));
  EXPECT_FALSE(zv_os_default_disk_known("tmpfs"));
  EXPECT_FALSE(zv_os_default_disk_known(nullptr));
}

TEST_F(BasicDisks, OneEntryPerMountPointWithItsFreeSpace) {
  std::vector<OsDiskSpace> disks;
  disks.push_back(OsDiskSpace{"kept", 1, 2, 3});
  zv_os_populate_disks(disks);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].name, "kept");  // appended, not replaced
  EXPECT_EQ(disks[1].name, "/");
  EXPECT_GT(disks[1].value, 0u);
  EXPECT_GT(disks[1].inode_max, 0u);
  EXPECT_GT(disks[1].inode_used, 0u);
  struct statvfs fs;
  ASSERT_EQ(statvfs("/", &fs), 0);
  const uint64_t mib = static_cast<uint64_t>(fs.f_frsize) * fs.f_bavail >> 20;
  EXPECT_NEAR(static_cast<double>(disks[1].value), static_cast<double>(mib), 64.0);
  EXPECT_EQ(disks[2].name, "/nonexistent/brivex data");  // statvfs fails: zeros
  EXPECT_EQ(disks[2].value, 0u);
  EXPECT_EQ(disks[2].inode_max, 0u);
  EXPECT_EQ(disks[2].inode_used, 0u);
}

TEST_F(BasicDisks, WholeDisksOfDiskstats) {
  std::vector<OsDiskIo> ios;
  zv_os_populate_disk_ios(ios);
  const struct {
    const char* name;
    uint64_t io_time;
    uint32_t weighted;
  } want[] = {
      {"vda", 8436, 14843},
      {"nvme0n1", 4294967, 5},  // weighted time kept as a 32-bit number
      {"cciss/c0d0", 77, 88},   // "/" is "!" under block
  };
  // loop0, sr0, zram0 skipped by name; vda1 is a partition; sdz is cut
  // short; sdgone has no block directory.
  ASSERT_EQ(ios.size(), std::size(want));
  for (size_t i = 0; i < ios.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(ios[i].name, want[i].name);
    EXPECT_EQ(ios[i].io_time, want[i].io_time);
    EXPECT_EQ(ios[i].weighted_io_time, want[i].weighted);
  }
  const struct {
    const char* name;
    bool skipped;
  } names[] = {{"loop7", true}, {"ram0", true}, {"zram1", true}, {"sr0", true},
               {"fd0", true},   {"sda", false}, {"vda", false},  {"nvme0n1", false}};
  for (const auto& n : names) EXPECT_EQ(zv_os_disk_name_skipped(n.name), n.skipped) << n.name;
}

TEST(Disks, TwoHundredDisksGive127) {
  TempTree tree;
  std::string diskstats;
  for (int i = 0; i < 200; ++i) {
    std::string name = "xvd" + std::to_string(i);
    diskstats += " 202 " + std::to_string(i * 16) + " " + name + " 1 2 3 4 5 6 7 8 0 " +
                 std::to_string(1000 + i) + " " + std::to_string(2000 + i) + "\n";
    tree.write("sys/block/" + name + "/dev", "202:0\n");
  }
  tree.write("proc/diskstats", diskstats);
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  std::vector<OsDiskIo> ios;
  zv_os_populate_disk_ios(ios);
  ASSERT_EQ(ios.size(), ZV_OS_MAX_DISK_IOS);
  EXPECT_EQ(ios.front().name, "xvd0");
  EXPECT_EQ(ios.back().name, "xvd126");
  EXPECT_EQ(ios.back().io_time, 1126u);
  EXPECT_EQ(ios.back().weighted_io_time, 2126u);
}

TEST(Disks, MissingSourcesLeaveTheListsUntouched) {
  TempTree tree;
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  std::vector<OsDiskIo> ios{{"old", 1, 2}};
  zv_os_populate_disk_ios(ios);
  EXPECT_EQ(ios.size(), 1u);
  std::vector<OsDiskSpace> disks;
  zv_os_populate_disks(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(zv_os_open_mount_table(), nullptr);
}

}  // namespace
