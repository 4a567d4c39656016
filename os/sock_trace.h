// The connection tracer: a small eBPF program (os/bpf/sock_trace.bpf.c,
// built into the agent) that the kernel runs on every TCP state change and
// on the send, receive and arrival paths of TCP. It keeps a little state on
// each socket (owner, opening time, response times; the socket diagnostics
// hand it out beside the socket, see SockDiag) and writes the end of every
// connection into a ring buffer of fixed size, so that connections that
// open and close between two samples are still seen.
//
//   SockTrace trace;
//   std::string why;
//   if (!trace.start(&why)) log why;          // sampling alone then
//   diag.dump(..., trace.state_map_fd());     // the sockets with their state
//   trace.drain([&](const zv_sock_end& e) { ... });
//
// Loading needs the kernel's BTF (/sys/kernel/btf/vmlinux under the sysfs
// root) and root (CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN for the
// diagnostics of the state); the kernel verifies the program. The program
// stays attached while the object lives: the destructor (or stop) detaches
// it and frees its maps; a process that dies leaves nothing behind either,
// since every attachment is held by a descriptor of this process.
//
// Threads: one owner thread (the data collector's).
#ifndef BRIVEX_OS_SOCK_TRACE_H
#define BRIVEX_OS_SOCK_TRACE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "os/sock_trace_abi.h"

// Whether the agent was built with the tracer (clang and libbpf at build
// time).
bool zv_os_sock_trace_built();

// Whether the running kernel describes itself with BTF: the file
// kernel/btf/vmlinux of the sysfs root exists and is not empty.
bool zv_os_kernel_btf();

class SockTrace {
 public:
  SockTrace() = default;
  ~SockTrace() { stop(); }
  SockTrace(const SockTrace&) = delete;
  SockTrace& operator=(const SockTrace&) = delete;

  // Loads, verifies and attaches the program. False, with the reason in
  // *why (and nothing left loaded), when the agent was built without it,
  // the kernel has no BTF, the caller is not root, or the kernel refuses
  // it. Answers true at once when it runs already. object/size: another
  // build of the program (an ELF object with the same maps) instead of the
  // one built in, for a benchmark that compares two.
  bool start(std::string* why, const unsigned char* object = nullptr, size_t size = 0);
  // Detaches the program and frees its maps (nothing when not started).
  void stop();
  bool active() const { return handle_ != nullptr; }

  // The descriptor of the per-socket state map, for the socket
  // diagnostics; -1 when not active.
  int state_map_fd() const;

  // Hands every waiting connection end to fn, oldest first, and answers
  // how many there were (0 when not active).
  size_t drain(const std::function<void(const zv_sock_end&)>& fn);

  // Ends lost since the start because the ring buffer was full.
  uint64_t lost() const;

 private:
  struct Handle;
  Handle* handle_ = nullptr;
};

#endif  // BRIVEX_OS_SOCK_TRACE_H
