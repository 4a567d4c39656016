// A full file system for tests of what the agent does when writes fail.
#ifndef BRIVEX_TESTS_FULL_FILE_SYSTEM_H
#define BRIVEX_TESTS_FULL_FILE_SYSTEM_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Runs body in a child process with a private mount namespace in which dir
// is a 256 KiB tmpfs filled to the last block; the child's exit status is
// body's answer (0 good). -1 when such a namespace cannot be made here.
inline int OnFullFileSystem(const std::string& dir, int (*body)()) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
      _exit(99);
    }
    std::ofstream fill(dir + "/fill", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 128 && fill.write(block.data(), block.size()); ++i) {
    }
    fill.close();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 100;
  return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

#endif  // BRIVEX_TESTS_FULL_FILE_SYSTEM_H
