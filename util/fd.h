// Owners of C handles: each closes what it holds exactly once.
#ifndef BRIVEX_UTIL_FD_H
#define BRIVEX_UTIL_FD_H

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>

// A file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// An attachment of a System V shared-memory segment: detaches once when it
// goes. Only the process that created the segment may remove it (remove()
// refuses otherwise), so a segment that others made or use outlives every
// attachment of ours; the agent's own segments are never removed at all.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  // addr as shmat answered it (not (void*)-1), size the segment's real size
  // (IPC_STAT), created whether this process created the segment.
  ShmAttachment(int id, void* addr, size_t size, bool created)
      : id_(id), addr_(addr), size_(size), created_(created) {}
  ~ShmAttachment() { reset(); }
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;
  ShmAttachment(ShmAttachment&& other) noexcept { *this = static_cast<ShmAttachment&&>(other); }
  ShmAttachment& operator=(ShmAttachment&& other) noexcept;

  void* get() const { return addr_; }
  size_t size() const { return size_; }
  int id() const { return id_; }
  bool created() const { return created_; }
  explicit operator bool() const { return addr_ != nullptr; }

  // Detaches (the segment itself stays).
  void reset();
  // Marks the segment for removal once the last process detaches: only the
  // creator may; false (nothing done) for a segment this process did not
  // create or when shmctl fails.
  [[nodiscard]] bool remove();
  // Gives up ownership: the mapping stays for the life of the process.
  void* release();

 private:
  int id_ = -1;
  void* addr_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
};

#endif  // BRIVEX_UTIL_FD_H
