#include "diag/tar.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/test_support.h"
#include "diag/test_support.h"

namespace {

using config_test::LogCapture;
using config_test::TempDir;

std::string _read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output of a command line run by the shell (test side only), with its
// exit status.
std::string _run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  *status = pclose(pipe);
  return out;
}

unsigned _octal(const std::string& block, size_t offset, size_t width) {
  return static_cast<unsigned>(strtoul(block.substr(offset, width).c_str(), nullptr, 8));
}

std::string _random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The layout block by block: headers, padding and the end.
TEST(TarWriter, BlocksOfTheLayout) {
  struct Case {
    const char* what;
    size_t file_size;  // npos: no file, only the empty directory
    size_t blocks;
  };
  const Case cases[] = {
      {"empty directory", std::string::npos, 3},  // its header and the two end blocks
      {"1-byte file", 1, 5},                      // + header + one padded data block
      {"512-byte file", 512, 5},                  // no padding block
      {"513-byte file", 513, 6},
      {"empty file", 0, 4},  // a header without data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string d = dir.file("d");
    ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
    const std::string content(c.file_size == std::string::npos ? 0 : c.file_size, 'x');
    if (c.file_size != std::string::npos) {
      std::ofstream(d + "/f", std::ios::binary) << content;
    }
    ASSERT_EQ(zv_tar_create(d.c_str()), MTAR_ESUCCESS);
    const std::string tar = _read(d + ".tar");
    ASSERT_EQ(tar.size(), c.blocks * 512);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
    if (c.file_size != std::string::npos) {
      const std::string header = tar.substr(512, 512);
      EXPECT_STREQ(header.c_str(), "d/f");
      EXPECT_EQ(header[156], '0');
      EXPECT_EQ(_octal(header, 124, 12), c.file_size);
      EXPECT_EQ(tar.substr(1024, c.file_size), content);
      const size_t end_of_data = 1024 + c.file_size;
      const size_t padded = (end_of_data + 511) / 512 * 512;
      EXPECT_EQ(tar.substr(end_of_data, padded - end_of_data), std::string(padded - end_of_data, '\0'));
    }
  }
}

TEST(TarWriter, DirectoryHeaderFields) {
  TempDir dir;
  const std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
  ASSERT_EQ(chown(d.c_str(), 12, 34), 0);
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
  struct stat status;
  ASSERT_EQ(stat(d.c_str(), &status), 0);
  ASSERT_EQ(zv_tar_create(d.c_str()), MTAR_ESUCCESS);
  const std::string header = _read(d + ".tar").substr(0, 512);

  EXPECT_EQ(header.substr(0, 2), std::string("d\0", 2));
  EXPECT_EQ(header.substr(100, 8), std::string("0040750\0", 8));  // type and permission bits
  EXPECT_EQ(header.substr(108, 8), std::string("0000014\0", 8));
  EXPECT_EQ(header.substr(116, 8), std::string("0000042\0", 8));
  EXPECT_EQ(header.substr(124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(_octal(header, 136, 12), 1700000000u);
  EXPECT_EQ(header[156], '5');
  EXPECT_EQ(header.substr(157, 100), std::string(100, '\0'));
  // Six octal digits, a NUL and a blank; the sum of every byte with the
  // field counted as eight blanks.
  EXPECT_EQ(header[154], '\0');
  EXPECT_EQ(header[155], ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  EXPECT_EQ(_octal(header, 148, 6), sum);
  EXPECT_EQ(header.substr(257), std::string(512 - 257, '\0'));  // no ustar magic
}

// A tree that GNU tar and Python's tarfile read back entry for entry, and
// the reader of this writer finds in it.
class TarTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("brivex-2024-01-02-H03-M04-S05-US000123.diag");
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/dk").c_str(), 0700), 0);
    write("tasklist.txt", "UID PID\nroot 1\n");
    write("config/brivex.conf", "Tenant 1\n");
    write("dk/brivex-2024.json.gz", _random_bytes(300000, 7));
    write("zero", "");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << text;
    files_.push_back(name);
  }

  TempDir dir_;
  std::string root_;
  std::vector<std::string> files_;
};

TEST_F(TarTree, StandardToolsReadItBack) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const std::string archive = root_ + (gzip ? ".tar.gz" : ".tar");
    ASSERT_EQ(gzip ? zv_tar_create_gz(root_.c_str(), archive.c_str()) : zv_tar_create(root_.c_str()),
              MTAR_ESUCCESS);
    struct stat status;
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0660u);

    int exit_status = -1;
    const std::string listing =
        _run(std::string("tar -t") + (gzip ? "z" : "") + "f '" + archive + "'", &exit_status);
    EXPECT_EQ(exit_status, 0) << listing;
    const std::string base = "brivex-2024-01-02-H03-M04-S05-US000123.diag";
    // Directory names carry no trailing "/" in this layout; the type says it.
    EXPECT_EQ(listing, base + "\n" + base + "/config\n" + base + "/config/brivex.conf\n" + base +
                           "/dk\n" + base + "/dk/brivex-2024.json.gz\n" + base +
                           "/tasklist.txt\n" + base + "/zero\n");

    const std::string out = dir_.file(gzip ? "out-gz" : "out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    _run("tar -x" + std::string(gzip ? "z" : "") + "f '" + archive + "' -C '" + out + "'",
         &exit_status);
    EXPECT_EQ(exit_status, 0);
    for (const std::string& name : files_) {
      SCOPED_TRACE(name);
      EXPECT_EQ(_read(out + "/" + base + "/" + name), _read(root_ + "/" + name));
    }

    const std::string python =
        "python3 -c \"import sys, tarfile\n"
        "t = tarfile.open(sys.argv[1])\n"
        "for m in t.getmembers():\n"
        "  print(m.name, m.type.decode(), m.size, len(t.extractfile(m).read()) if m.isfile() else '-')\n"
        "\" '" + archive + "'";
    const std::string members = _run(python, &exit_status);
    EXPECT_EQ(exit_status, 0) << members;
    EXPECT_NE(members.find(base + "/dk/brivex-2024.json.gz 0 300000 300000\n"), std::string::npos)
        << members;
    EXPECT_NE(members.find(base + "/config 5 0 -\n"), std::string::npos) << members;
  }
}

TEST_F(TarTree, OwnReaderFindsEntries) {
  ASSERT_EQ(zv_tar_create(root_.c_str()), MTAR_ESUCCESS);
  mtar_t tar;
  ASSERT_EQ(mtar_open(&tar, (root_ + ".tar").c_str(), "r"), MTAR_ESUCCESS);
  const std::string base = "brivex-2024-01-02-H03-M04-S05-US000123.diag";
  mtar_header_t header;
  ASSERT_EQ(mtar_find(&tar, (base + "/tasklist.txt").c_str(), &header), MTAR_ESUCCESS);
  EXPECT_EQ(header.type, static_cast<unsigned>(MTAR_TREG));
  ASSERT_EQ(header.size, 15u);
  char data[16] = {};
  ASSERT_EQ(mtar_read_data(&tar, data, 15), MTAR_ESUCCESS);
  EXPECT_STREQ(data, "UID PID\nroot 1\n");
  EXPECT_EQ(mtar_find(&tar, "absent", &header), MTAR_ENOTFOUND);
  EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);

  // A broken first header fails the open; an archive of end blocks only
  // holds a null record.
  std::string bytes = _read(root_ + ".tar");
  bytes[0] ^= 1;
  std::ofstream(dir_.file("bad.tar"), std::ios::binary) << bytes;
  EXPECT_EQ(mtar_open(&tar, dir_.file("bad.tar").c_str(), "r"), MTAR_EBADCHKSUM);
  std::ofstream(dir_.file("null.tar"), std::ios::binary) << std::string(1024, '\0');
  EXPECT_EQ(mtar_open(&tar, dir_.file("null.tar").c_str(), "r"), MTAR_ENULLRECORD);
  EXPECT_EQ(mtar_open(&tar, dir_.file("missing.tar").c_str(), "r"), MTAR_EOPENFAIL);
  EXPECT_STREQ(mtar_strerror(MTAR_ENULLRECORD), "null record");
  EXPECT_STREQ(mtar_strerror(-99), "unknown error");
}

// Links are never followed and FIFOs, sockets and devices never opened: a
// link to a secret ships nothing of it, a FIFO does not hang the packing.
TEST_F(TarTree, LeavesOutWhatIsNotAFileOrDirectory) {
  const std::string secret = dir_.write("secret", "root:$6$hash:19000::::::\n");
  ASSERT_EQ(symlink(secret.c_str(), (root_ + "/config/shadow").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), (root_ + "/config/outside").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/config/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((root_ + "/config/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/config/sock", root_.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string long_name(120, 'n');
  write("config/" + long_name.substr(0, 90), "too long with its folder");

  LogCapture log;
  const std::string archive = root_ + ".tar.gz";
  ASSERT_EQ(zv_tar_create_gz(root_.c_str(), archive.c_str()), MTAR_ESUCCESS);
  close(sock);
  const std::string tar = diag_test::Gunzip(archive);
  EXPECT_EQ(tar.find("$6$hash"), std::string::npos);
  for (const char* name : {"/config/shadow", "/config/outside", "/config/fifo", "/config/null",
                           "/config/sock", "/config/nnnn"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tar.find(name), std::string::npos);
  }
  EXPECT_NE(tar.find("/config/brivex.conf"), std::string::npos);
  EXPECT_TRUE(log.any_contains("config/fifo is not a regular file or directory: left out"));
  EXPECT_TRUE(log.any_contains("config/shadow is not a regular file or directory: left out"));
  EXPECT_TRUE(log.any_contains("name too long for the archive"));

  // The directory itself given as a link is refused, and nothing is made.
  const std::string link = dir_.file("link.diag");
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  EXPECT_NE(zv_tar_create_gz(link.c_str(), (link + ".tar.gz").c_str()), MTAR_ESUCCESS);
  EXPECT_NE(zv_tar_create(link.c_str()), MTAR_ESUCCESS);
  EXPECT_NE(access((link + ".tar.gz").c_str(), F_OK), 0);
  EXPECT_NE(access((link + ".tar").c_str(), F_OK), 0);
}

// A file whose size differs from its header's is archived at the header's
// size: cut when it grew, filled with zeros when it shrank; the archive
// stays readable.
TEST(TarWriter, FileThatChangedSize) {
  struct Case {
    const char* what;
    off_t claimed;
  };
  const Case cases[] = {{"grew", 5}, {"shrank", 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.write("f", "0123456789");
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    status.st_size = c.claimed;
    LogCapture log;
    mtar_t tar;
    const std::string archive = dir.file("a.tar");
    ASSERT_EQ(mtar_open(&tar, archive.c_str(), "w"), MTAR_ESUCCESS);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(zv_tar_add_file(&tar, "f", status), MTAR_ESUCCESS);
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(mtar_finalize(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    int exit_status = -1;
    const std::string content = _run("tar -xOf '" + archive + "' f", &exit_status);
    EXPECT_EQ(exit_status, 0);
    if (c.claimed < 10) {
      EXPECT_EQ(content, "01234");
    } else {
      EXPECT_EQ(content, "0123456789" + std::string(1990, '\0'));
      EXPECT_TRUE(log.any_contains("f shrank while archived: 10 of 2000 bytes, the rest zeros"));
    }
  }
}

TEST(TarWriter, NothingLeftBehindOnFailure) {
  TempDir dir;
  const std::string missing = dir.file("missing.diag");
  EXPECT_EQ(zv_tar_create_gz(missing.c_str(), (missing + ".tar.gz").c_str()), MTAR_ENOTFOUND);
  EXPECT_EQ(zv_tar_create(missing.c_str()), MTAR_ENOTFOUND);
  // An archive folder that cannot be written: no archive and no hidden part.
  const std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(zv_tar_create_gz(d.c_str(), dir.file("none/d.tar.gz").c_str()), MTAR_EOPENFAIL);
  int exit_status = -1;
  EXPECT_EQ(_run("ls -A '" + dir.path() + "'", &exit_status), "d\n");
}

}  // namespace
