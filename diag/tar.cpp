#include "diag/tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "util/fd.h"

namespace {

constexpr unsigned kBlock = 512;
// Contents are copied in pieces of this size (the archive's own stream
// buffers further).
constexpr size_t kCopyBlock = 128 * 1024;
// The size field holds eleven octal digits.
constexpr uint64_t kLargestSize = 077777777777ULL;

// The header block as it lies in the archive.
struct RawHeader {
  char name[100];
  char mode[8];
  char owner[8];
  char group[8];
  char size[12];
  char mtime[12];
  char checksum[8];
  char type;
  char linkname[100];
  char padding[255];
};
static_assert(sizeof(RawHeader) == kBlock, "a tar header is one block");

unsigned _checksum(const RawHeader* raw) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(raw);
  unsigned sum = 256;  // the checksum field counted as eight blanks
  for (unsigned i = 0; i < offsetof(RawHeader, checksum); ++i) sum += bytes[i];
  for (unsigned i = offsetof(RawHeader, type); i < sizeof *raw; ++i) sum += bytes[i];
  return sum;
}

// An octal field of width bytes: digits and a NUL; false when it does not fit.
bool _octal(char* field, size_t width, uint64_t value) {
  char text[32];
  int length = snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                        static_cast<unsigned long long>(value));
  if (length < 0 || static_cast<size_t>(length) >= width) return false;
  memcpy(field, text, static_cast<size_t>(length) + 1);
  return true;
}

uint64_t _parse_octal(const char* field, size_t width) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  return value;
}

int _tread(mtar_t* tar, void* data, unsigned size) {
  int err = tar->read(tar, data, size);
  tar->pos += size;
  return err;
}

int _twrite(mtar_t* tar, const void* data, unsigned size) {
  int err = tar->write(tar, data, size);
  tar->pos += size;
  return err;
}

int _write_null_bytes(mtar_t* tar, uint64_t count) {
  static const char zeros[kBlock] = {};
  while (count > 0) {
    unsigned piece = static_cast<unsigned>(std::min<uint64_t>(count, kBlock));
    int err = _twrite(tar, zeros, piece);
    if (err) return err;
    count -= piece;
  }
  return MTAR_ESUCCESS;
}

int _raw_to_header(mtar_header_t* header, const RawHeader* raw) {
  if (raw->checksum[0] == '\0') return MTAR_ENULLRECORD;
  if (_parse_octal(raw->checksum, sizeof raw->checksum) != _checksum(raw)) return MTAR_EBADCHKSUM;
  header->mode = static_cast<unsigned>(_parse_octal(raw->mode, sizeof raw->mode));
  header->owner = static_cast<unsigned>(_parse_octal(raw->owner, sizeof raw->owner));
  header->group = static_cast<unsigned>(_parse_octal(raw->group, sizeof raw->group));
  header->size = _parse_octal(raw->size, sizeof raw->size);
  header->mtime = _parse_octal(raw->mtime, sizeof raw->mtime);
  header->type = static_cast<unsigned char>(raw->type);
  memcpy(header->name, raw->name, sizeof header->name);
  header->name[sizeof header->name - 1] = '\0';
  memcpy(header->linkname, raw->linkname, sizeof header->linkname);
  header->linkname[sizeof header->linkname - 1] = '\0';
  return MTAR_ESUCCESS;
}

// Writes a header for name with the given type and size; names that do not
// fit the field (99 bytes and the NUL) are refused.
int _write_header(mtar_t* tar, const char* name, const struct stat& status, char type,
                  uint64_t size) {
  RawHeader raw;
  memset(&raw, 0, sizeof raw);
  size_t length = strlen(name);
  if (length == 0 || length >= sizeof raw.name) return MTAR_EFAILURE;
  memcpy(raw.name, name, length);
  if (!_octal(raw.mode, sizeof raw.mode, status.st_mode) ||
      !_octal(raw.owner, sizeof raw.owner, status.st_uid) ||
      !_octal(raw.group, sizeof raw.group, status.st_gid) ||
      !_octal(raw.size, sizeof raw.size, size) ||
      !_octal(raw.mtime, sizeof raw.mtime,
              status.st_mtime < 0 ? 0 : static_cast<uint64_t>(status.st_mtime))) {
    return MTAR_EFAILURE;
  }
  raw.type = type;
  char checksum[8];
  snprintf(checksum, sizeof checksum, "%06o", _checksum(&raw));
  memcpy(raw.checksum, checksum, 7);  // six digits and the NUL
  raw.checksum[7] = ' ';
  tar->remaining_data = size;
  tar->last_header = tar->pos;
  return _twrite(tar, &raw, sizeof raw);
}

// The stdio stream operations.
int _file_read(mtar_t* tar, void* data, unsigned size) {
  return fread(data, 1, size, static_cast<FILE*>(tar->stream)) == size ? MTAR_ESUCCESS
                                                                          : MTAR_EREADFAIL;
}
int _file_write(mtar_t* tar, const void* data, unsigned size) {
  return fwrite(data, 1, size, static_cast<FILE*>(tar->stream)) == size ? MTAR_ESUCCESS
                                                                           : MTAR_EWRITEFAIL;
}
int _file_seek(mtar_t* tar, uint64_t position) {
  return fseeko(static_cast<FILE*>(tar->stream), static_cast<off_t>(position), SEEK_SET) == 0
             ? MTAR_ESUCCESS
             : MTAR_ESEEKFAIL;
}
int _file_close(mtar_t* tar) {
  return fclose(static_cast<FILE*>(tar->stream)) == 0 ? MTAR_ESUCCESS : MTAR_EWRITEFAIL;
}

// The gzip stream operations (writing only).
int _gz_write(mtar_t* tar, const void* data, unsigned size) {
  if (size == 0) return MTAR_ESUCCESS;
  return gzwrite(static_cast<gzFile>(tar->stream), data, size) == static_cast<int>(size)
             ? MTAR_ESUCCESS
             : MTAR_EWRITEFAIL;
}
int _gz_read(mtar_t*, void*, unsigned) { return MTAR_EREADFAIL; }
int _gz_seek(mtar_t*, uint64_t) { return MTAR_ESEEKFAIL; }
int _gz_close(mtar_t* tar) {
  return gzclose(static_cast<gzFile>(tar->stream)) == Z_OK ? MTAR_ESUCCESS : MTAR_EWRITEFAIL;
}

// The name an entry gets in the archive: parent's name + "/" + name.
std::string _join(const std::string& parent, const char* name) {
  return parent.empty() ? std::string(name) : parent + "/" + name;
}

int _add_file_fd(mtar_t* tar, int fd, const std::string& entry, const struct stat& status);
int _add_dir_fd(mtar_t* tar, int fd, const std::string& entry, const struct stat& status);

// Adds the entry name of the directory dir_fd: directories recursively,
// regular files with their contents; links, FIFOs, sockets and devices are
// never opened (a link is never followed).
void _add_entry_at(mtar_t* tar, int dir_fd, const char* name, const std::string& entry) {
  struct stat seen;
  if (fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    zv_log(ZV_LOG_ERR, 0, "unable to stat %s", entry.c_str());
    return;
  }
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) {
    zv_log(ZV_LOG_WARN, 0, "%s is not a regular file or directory: left out", entry.c_str());
    return;
  }
  if (entry.size() >= sizeof(mtar_header_t::name)) {
    zv_log(ZV_LOG_WARN, 0, "%s: name too long for the archive (%zu bytes): left out",
           entry.c_str(), entry.size());
    return;
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0);
  UniqueFd fd(openat(dir_fd, name, flags));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) {
    zv_log(ZV_LOG_ERR, 0, "opening file: %s: %s", entry.c_str(), strerror(errno));
    return;
  }
  // Swapped between the look and the open: whatever is there now is not
  // what was looked at.
  if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino ||
      (status.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    zv_log(ZV_LOG_WARN, 0, "%s changed while archived: left out", entry.c_str());
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    _add_dir_fd(tar, fd.get(), entry, status);
  } else {
    _add_file_fd(tar, fd.get(), entry, status);
  }
}

int _add_dir_fd(mtar_t* tar, int fd, const std::string& entry, const struct stat& status) {
  int err = mtar_write_dir_header(tar, entry.c_str(), status);
  if (err) {
    zv_log(ZV_LOG_ERR, 0, "zv_tar_add_dir:mtar_write_dir_header");
    return err;
  }
  int listing_fd = dup(fd);
  if (listing_fd < 0) {
    zv_log(ZV_LOG_ERR, 0, "unable to list %s: %s", entry.c_str(), strerror(errno));
    return MTAR_EFAILURE;
  }
  UniqueDir dir(fdopendir(listing_fd));
  if (!dir) {
    close(listing_fd);
    zv_log(ZV_LOG_ERR, 0, "unable to list %s: %s", entry.c_str(), strerror(errno));
    return MTAR_EFAILURE;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir.get())) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    _add_entry_at(tar, fd, name.c_str(), _join(entry, name.c_str()));
  }
  return MTAR_ESUCCESS;
}

// Copies exactly the size the header gives: a file that grew is cut there,
// one that shrank (or failed to read) is filled with zero bytes, so the
// archive stays readable either way.
int _add_file_fd(mtar_t* tar, int fd, const std::string& entry, const struct stat& status) {
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size > kLargestSize) {
    zv_log(ZV_LOG_WARN, 0, "%s: %llu bytes is too large for the archive: left out",
           entry.c_str(), static_cast<unsigned long long>(size));
    return MTAR_EFAILURE;
  }
  int err = mtar_write_file_header(tar, entry.c_str(), status);
  if (err) {
    zv_log(ZV_LOG_ERR, 0, "zv_tar_add_file:mtar_write_file_header");
    return err;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBlock]);
  if (!buffer) {
    zv_log(ZV_LOG_ERR, 0, "malloc for file buffer");
    return _write_null_bytes(tar, tar->remaining_data) ? MTAR_EWRITEFAIL : MTAR_EFAILURE;
  }
  uint64_t left = size;
  bool short_read = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kCopyBlock));
    ssize_t got = read(fd, buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      short_read = true;
      break;
    }
    err = mtar_write_data(tar, buffer.get(), static_cast<unsigned>(got));
    if (err) {
      zv_log(ZV_LOG_ERR, 0, "issue writing tar");
      return err;
    }
    left -= static_cast<uint64_t>(got);
  }
  if (short_read) {
    zv_log(ZV_LOG_WARN, 0, "%s shrank while archived: %llu of %llu bytes, the rest zeros",
           entry.c_str(), static_cast<unsigned long long>(size - left),
           static_cast<unsigned long long>(size));
    while (left > 0) {
      unsigned piece = static_cast<unsigned>(std::min<uint64_t>(left, kCopyBlock));
      memset(buffer.get(), 0, piece);
      err = mtar_write_data(tar, buffer.get(), piece);
      if (err) {
        zv_log(ZV_LOG_ERR, 0, "issue writing tar");
        return err;
      }
      left -= piece;
    }
  }
  return MTAR_ESUCCESS;
}

// Opens directory for packing: its parent (the entries are named from the
// directory's last component), the directory itself, never through a link.
bool _open_tree(const char* directory, UniqueFd* parent, std::string* base, UniqueFd* tree,
                struct stat* status) {
  std::string path = directory ? directory : "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") {
    zv_log(ZV_LOG_ERR, 0, "unable to stat %s", path.c_str());
    return false;
  }
  parent->reset(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (*parent) {
    tree->reset(openat(parent->get(), base->c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!*parent || !*tree || fstat(tree->get(), status) != 0) {
    zv_log(ZV_LOG_ERR, 0, "unable to stat %s", path.c_str());
    return false;
  }
  return true;
}

// Packs the tree and its end blocks, then closes the archive; the first
// failure.
int _pack_and_close(mtar_t* tar, const UniqueFd& tree, const std::string& base,
                    const struct stat& status) {
  int err = _add_dir_fd(tar, tree.get(), base, status);
  if (err == MTAR_ESUCCESS) err = mtar_finalize(tar);
  int closed = mtar_close(tar);
  return err ? err : closed;
}

// Binds tar to a stdio stream or a gzip stream, at position 0.
void _bind(mtar_t* tar, void* stream, bool gzip) {
  memset(tar, 0, sizeof *tar);
  tar->read = gzip ? _gz_read : _file_read;
  tar->write = gzip ? _gz_write : _file_write;
  tar->seek = gzip ? _gz_seek : _file_seek;
  tar->close = gzip ? _gz_close : _file_close;
  tar->stream = stream;
}

}  // namespace

const char* mtar_strerror(int err) {
  switch (err) {
    case MTAR_ESUCCESS: return "success";
    case MTAR_EFAILURE: return "failure";
    case MTAR_EOPENFAIL: return "could not open";
    case MTAR_EREADFAIL: return "could not read";
    case MTAR_EWRITEFAIL: return "could not write";
    case MTAR_ESEEKFAIL: return "could not seek";
    case MTAR_EBADCHKSUM: return "bad checksum";
    case MTAR_ENULLRECORD: return "null record";
    case MTAR_ENOTFOUND: return "file not found";
  }
  return "unknown error";
}

int mtar_open(mtar_t* tar, const char* path, const char* mode) {
  _bind(tar, nullptr, false);
  const char* how = strchr(mode, 'r') ? "rbe" : strchr(mode, 'a') ? "abe" : strchr(mode, 'w') ? "wbe" : nullptr;
  if (!how) return MTAR_EFAILURE;
  FILE* stream = fopen(path, how);
  if (!stream) return MTAR_EOPENFAIL;
  tar->stream = stream;
  if (how[0] == 'r') {
    mtar_header_t header;
    int err = mtar_read_header(tar, &header);
    if (err != MTAR_ESUCCESS) {
      mtar_close(tar);
      return err;
    }
  }
  return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) { return tar->close(tar); }

int mtar_seek(mtar_t* tar, uint64_t position) {
  int err = tar->seek(tar, position);
  tar->pos = position;
  return err;
}

int mtar_rewind(mtar_t* tar) {
  tar->remaining_data = 0;
  tar->last_header = 0;
  return mtar_seek(tar, 0);
}

int mtar_next(mtar_t* tar) {
  mtar_header_t header;
  int err = mtar_read_header(tar, &header);
  if (err) return err;
  uint64_t padded = (header.size + kBlock - 1) / kBlock * kBlock;
  return mtar_seek(tar, tar->pos + sizeof(RawHeader) + padded);
}

int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header) {
  int err = mtar_rewind(tar);
  if (err) return err;
  mtar_header_t found;
  while ((err = mtar_read_header(tar, &found)) == MTAR_ESUCCESS) {
    if (strcmp(found.name, name) == 0) {
      if (header) *header = found;
      return MTAR_ESUCCESS;
    }
    if ((err = mtar_next(tar)) != MTAR_ESUCCESS) return err;
  }
  return err == MTAR_ENULLRECORD ? MTAR_ENOTFOUND : err;
}

int mtar_read_header(mtar_t* tar, mtar_header_t* header) {
  tar->last_header = tar->pos;
  RawHeader raw;
  int err = _tread(tar, &raw, sizeof raw);
  if (err) return err;
  err = mtar_seek(tar, tar->last_header);
  if (err) return err;
  return _raw_to_header(header, &raw);
}

int mtar_read_data(mtar_t* tar, void* data, unsigned size) {
  if (tar->remaining_data == 0) {
    mtar_header_t header;
    int err = mtar_read_header(tar, &header);
    if (err) return err;
    err = mtar_seek(tar, tar->pos + sizeof(RawHeader));
    if (err) return err;
    tar->remaining_data = header.size;
  }
  if (size > tar->remaining_data) return MTAR_EREADFAIL;
  int err = _tread(tar, data, size);
  if (err) return err;
  tar->remaining_data -= size;
  if (tar->remaining_data == 0) return mtar_seek(tar, tar->last_header);
  return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, const struct stat& status) {
  return _write_header(tar, name, status, MTAR_TREG, static_cast<uint64_t>(status.st_size));
}

int mtar_write_dir_header(mtar_t* tar, const char* name, const struct stat& status) {
  return _write_header(tar, name, status, MTAR_TDIR, 0);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
  if (size > tar->remaining_data) return MTAR_EWRITEFAIL;
  int err = _twrite(tar, data, size);
  if (err) return err;
  tar->remaining_data -= size;
  if (tar->remaining_data == 0) {
    return _write_null_bytes(tar, (kBlock - tar->pos % kBlock) % kBlock);
  }
  return MTAR_ESUCCESS;
}

int mtar_finalize(mtar_t* tar) { return _write_null_bytes(tar, 2 * kBlock); }

int zv_tar_add_dir(mtar_t* tar, const char* path, const struct stat& status) {
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    zv_log(ZV_LOG_ERR, 0, "unable to stat %s", path);
    return MTAR_EOPENFAIL;
  }
  return _add_dir_fd(tar, fd.get(), path, status);
}

int zv_tar_add_file(mtar_t* tar, const char* path, const struct stat& status) {
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (!fd || fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
    zv_log(ZV_LOG_ERR, 0, "opening file: %s", path);
    return MTAR_EOPENFAIL;
  }
  // The header takes the caller's status, as long as it describes the file
  // that was opened; the copy then keeps to that size.
  if (now.st_dev != status.st_dev || now.st_ino != status.st_ino) {
    zv_log(ZV_LOG_WARN, 0, "%s changed while archived: left out", path);
    return MTAR_EFAILURE;
  }
  return _add_file_fd(tar, fd.get(), path, status);
}

int zv_tar_create(const char* directory) {
  UniqueFd parent;
  UniqueFd tree;
  std::string base;
  struct stat status;
  if (!_open_tree(directory, &parent, &base, &tree, &status)) return MTAR_ENOTFOUND;
  std::string archive = std::string(directory) + ".tar";
  if (unlink(archive.c_str()) != 0 && errno != ENOENT) {
    zv_log(ZV_LOG_ERR, 0, "unable to remove %s: %s", archive.c_str(), strerror(errno));
    return MTAR_EOPENFAIL;
  }
  int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd >= 0) fchmod(fd, 0660);  // whatever the umask
  FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!stream) {
    if (fd >= 0) close(fd);
    zv_log(ZV_LOG_ERR, 0, "unable to open %s: %s", archive.c_str(), strerror(errno));
    return MTAR_EOPENFAIL;
  }
  mtar_t tar;
  _bind(&tar, stream, false);
  int err = _pack_and_close(&tar, tree, base, status);
  if (err) unlink(archive.c_str());
  return err;
}

int zv_tar_create_gz(const char* directory, const char* archive_path) {
  UniqueFd parent;
  UniqueFd tree;
  std::string base;
  struct stat status;
  if (!_open_tree(directory, &parent, &base, &tree, &status)) return MTAR_ENOTFOUND;

  // Written under a hidden name beside the archive, renamed when complete.
  std::string target = archive_path;
  size_t slash = target.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string hidden = folder + "." + name + ".XXXXXX";
  std::vector<char> hidden_path(hidden.begin(), hidden.end());
  hidden_path.push_back('\0');
  int fd = mkostemp(hidden_path.data(), O_CLOEXEC);
  if (fd < 0) {
    zv_log(ZV_LOG_ERR, 0, "unable to open %s: %s", hidden.c_str(), strerror(errno));
    return MTAR_EOPENFAIL;
  }
  fchmod(fd, 0660);
  gzFile gz = gzdopen(fd, "wb6");
  if (!gz) {
    close(fd);
    unlink(hidden_path.data());
    zv_log(ZV_LOG_ERR, 0, "Unable to open %s for compressed writing (%d)", hidden_path.data(),
           errno);
    return MTAR_EOPENFAIL;
  }
  gzbuffer(gz, 256 * 1024);
  mtar_t tar;
  _bind(&tar, gz, true);
  int err = _pack_and_close(&tar, tree, base, status);  // also closes fd
  if (err == MTAR_ESUCCESS && rename(hidden_path.data(), archive_path) != 0) {
    zv_log(ZV_LOG_ERR, 0, "rename %s to %s failed: %s", hidden_path.data(), archive_path,
           strerror(errno));
    err = MTAR_EWRITEFAIL;
  }
  if (err) unlink(hidden_path.data());
  return err;
}
