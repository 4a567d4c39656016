// A process of a test, started with fork and exec (or at a chosen pid), and
// stopped and reaped by its pid when the object goes.
//
//   Child sleeper({"/bin/sleep", "60"});              // as this user
//   Child other({"/bin/sleep", "60"}, uid_t{65534});  // as another user
//   Child again({"/bin/sleep", "60"}, pid_t{4242});   // at pid 4242, or pid() -1
#ifndef BRIVEX_TESTS_DAEMON_CHILD_PROCESS_H
#define BRIVEX_TESTS_DAEMON_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class Child {
 public:
  // Runs argv; as user uid when uid is not 0.
  explicit Child(std::vector<std::string> argv, uid_t uid = 0);
  // Runs argv at exactly the pid given (clone3 with set_tid), or not at all
  // (pid() -1) where the kernel refuses.
  Child(std::vector<std::string> argv, pid_t at);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // SIGKILL and reap.
  void stop();

 private:
  pid_t pid_ = -1;
};

#endif  // BRIVEX_TESTS_DAEMON_CHILD_PROCESS_H
