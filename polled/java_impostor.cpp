// A program that a hostile local user passes off as Java, for the tests of
// the Java discovery. It is copied under the name "java" into a folder; the
// user's copy sits beside a file named libjava.so.
//
//   java hold          maps ./libjava.so (beside the program) and waits: the
//                      agent takes the process for a Java process
//   java -version      appends "owner=O uid=U euid=E" (O the owner of the
//                      program's file) to the file "ran" two folders up,
//                      then says it is Java 17 on standard error
//   java swap A B TARGET... [SECONDS]
//                      exchanges the entries A and B (one a folder, the
//                      other a symbolic link) again and again, pointing the
//                      link at each TARGET folder in turn, for SECONDS
//                      (default 60) or until killed
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string _own_path() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

std::string _parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

int _hold() {
  const std::string lib = _parent(_own_path()) + "/libjava.so";
  int fd = open(lib.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 1;
  close(fd);
  (void)!write(1, "ready\n", 6);
  for (;;) pause();
}

int _version() {
  const std::string self = _own_path();
  struct stat st;
  uid_t owner = stat("/proc/self/exe", &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  const std::string marker = _parent(_parent(self)) + "/ran";
  int fd = open(marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    char line[128];
    int n = snprintf(line, sizeof line, "owner=%d uid=%d euid=%d\n", static_cast<int>(owner),
                     static_cast<int>(getuid()), static_cast<int>(geteuid()));
    (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
  }
  const char said[] = "openjdk version \"17.0.1\" 2021-10-19\n";
  (void)!write(2, said, sizeof said - 1);
  return 0;
}

int _swap(int argc, char** argv) {
  const char* a = argv[2];
  const char* b = argv[3];
  int targets = argc - 4;
  long seconds = 60;
  if (targets > 1) {
    char* end = nullptr;
    long n = strtol(argv[argc - 1], &end, 10);
    if (end && *end == '\0') {
      seconds = n;
      --targets;
    }
  }
  if (targets < 1) return 2;
  // Which of the two names holds the link now.
  struct stat st;
  bool link_at_b = lstat(b, &st) == 0 && S_ISLNK(st.st_mode);
  const time_t until = time(nullptr) + seconds;
  std::string tmp = std::string(a) + ".next";
  for (unsigned long i = 0; time(nullptr) < until; ++i) {
    if (i % 64 == 0) {
      // Point the link at the next target (replaced whole, by rename).
      unlink(tmp.c_str());
      if (symlink(argv[4 + (i / 64) % targets], tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), link_at_b ? b : a) != 0) unlink(tmp.c_str());
      }
    }
    if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0)
      link_at_b = !link_at_b;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "-version") == 0) return _version();
  if (argc >= 2 && strcmp(argv[1], "hold") == 0) return _hold();
  if (argc >= 5 && strcmp(argv[1], "swap") == 0) return _swap(argc, argv);
  return 2;
}
