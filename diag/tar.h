// A small tar writer (and the reader of its own layout) for packing the
// diagnostic bundle: version 7 headers of 512 bytes without the ustar magic,
// data padded to 512-byte blocks, two zero blocks at the end.
//
//   mtar_t tar;
//   if (mtar_open(&tar, "bundle.tar", "w") == MTAR_ESUCCESS) {
//     mtar_write_file_header(&tar, "bundle/a.txt", status);
//     mtar_write_data(&tar, bytes, length);
//     mtar_finalize(&tar);
//     mtar_close(&tar);
//   }
#ifndef BRIVEX_DIAG_TAR_H
#define BRIVEX_DIAG_TAR_H

#include <sys/stat.h>

#include <cstdint>

enum {
  MTAR_ESUCCESS = 0,
  MTAR_EFAILURE = -1,
  MTAR_EOPENFAIL = -2,
  MTAR_EREADFAIL = -3,
  MTAR_EWRITEFAIL = -4,
  MTAR_ESEEKFAIL = -5,
  MTAR_EBADCHKSUM = -6,
  MTAR_ENULLRECORD = -7,
  MTAR_ENOTFOUND = -8,
};

enum { MTAR_TREG = '0', MTAR_TDIR = '5' };

// One entry as read back.
struct mtar_header_t {
  unsigned mode;
  unsigned owner;
  unsigned group;
  uint64_t size;
  uint64_t mtime;
  unsigned type;
  char name[100];
  char linkname[100];
};

// The archive: four stream operations over a stream (a stdio stream from
// mtar_open; others may bind their own, such as a gzip stream).
struct mtar_t {
  int (*read)(mtar_t* tar, void* data, unsigned size);
  int (*write)(mtar_t* tar, const void* data, unsigned size);
  int (*seek)(mtar_t* tar, uint64_t position);
  int (*close)(mtar_t* tar);
  void* stream;
  uint64_t pos;
  uint64_t remaining_data;
  uint64_t last_header;
};

const char* mtar_strerror(int err);

int mtar_open(mtar_t* tar, const char* path, const char* mode);
int mtar_close(mtar_t* tar);

int mtar_seek(mtar_t* tar, uint64_t position);
int mtar_rewind(mtar_t* tar);
int mtar_next(mtar_t* tar);
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header);
int mtar_read_header(mtar_t* tar, mtar_header_t* header);
int mtar_read_data(mtar_t* tar, void* data, unsigned size);

// Headers from a file's status (mode, owner, group, size, time); the file
// header's size becomes the count of data bytes expected.
int mtar_write_file_header(mtar_t* tar, const char* name, const struct stat& status);
int mtar_write_dir_header(mtar_t* tar, const char* name, const struct stat& status);
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
int mtar_finalize(mtar_t* tar);

// Packs directory into directory + ".tar", entries named from the
// directory's last component. 0 on success.
int zv_tar_create(const char* directory);

// Packs directory straight into archive_path, compressed with gzip (level
// 6): written under a hidden name beside it (mode 0660) and renamed into
// place only when complete. Symbolic links, FIFOs, sockets and devices are
// never opened (logged and skipped), a file that shrinks or grows while it
// is read is archived at the size its header gave, and a name too long for
// the header is skipped with a log. 0 on success.
int zv_tar_create_gz(const char* directory, const char* archive_path);

int zv_tar_add_dir(mtar_t* tar, const char* path, const struct stat& status);
int zv_tar_add_file(mtar_t* tar, const char* path, const struct stat& status);

#endif  // BRIVEX_DIAG_TAR_H
