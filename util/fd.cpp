#include "util/fd.h"

#include <sys/shm.h>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

ShmAttachment& ShmAttachment::operator=(ShmAttachment&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    created_ = other.created_;
    size_ = other.size_;
    addr_ = other.release();
  }
  return *this;
}

void ShmAttachment::reset() {
  if (addr_) shmdt(addr_);
  addr_ = nullptr;
  size_ = 0;
}

bool ShmAttachment::remove() {
  if (!created_ || id_ < 0) return false;
  return shmctl(id_, IPC_RMID, nullptr) == 0;
}

void* ShmAttachment::release() {
  void* addr = addr_;
  addr_ = nullptr;
  size_ = 0;
  return addr;
}
