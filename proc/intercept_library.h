// What the agent relies on from the intercept library, a separate component
// that the runtime linker preloads into monitored processes. The two meet
// only in shared memory and in the names below; the agent never calls into
// the library at run time.
#ifndef BRIVEX_PROC_INTERCEPT_LIBRARY_H
#define BRIVEX_PROC_INTERCEPT_LIBRARY_H

// File names: the 64-bit library lives in the library directory of the
// collection paths (by default "/usr/share/brivex/lib/secure/64"), the
// 32-bit one in "/usr/share/brivex/lib/secure".
inline constexpr const char kZvLib64Name[] = "libbrivex64.so.1.0.1";
inline constexpr const char kZvLib32Name[] = "libbrivex32.so.1.0.1";
inline constexpr const char kZvLib32Dir[] = "/usr/share/brivex/lib/secure";

// Exported when the library is loaded into the agent itself: the agent finds
// the library's file through it and derives its collection paths from it.
inline constexpr const char kZvLibAnchorSymbol[] = "zv_openInts";

// The 20 wrappers that the installation test (-t) resolves, in order, and a
// terminating null.
inline constexpr const char* overlay_funcs[] = {
    "zv_libc_fork",   "zv_libc_close",  "zv_libc_dup",      "zv_libc_dup2",   "zv_libc_fread",
    "zv_libc_read",   "zv_libc_write",  "zv_libc_fwrite",   "zv_libc_writev", "zv_libc_readv",
    "zv_libc_pwrite", "zv_libc_pread",  "zv_libc_accept",   "zv_libc_connect", "zv_libc_send",
    "zv_libc_recv",   "zv_libc_sendto", "zv_libc_recvfrom", "zv_libc_sendmsg", "zv_libc_recvmsg",
    nullptr,
};

// Feature bits of the control block that the library honours, and the
// failure counters it keeps there, are described with the segment layout
// (proc/shm_segment.h). The library writes one PROC record per process,
// THREAD records for its threads, SOCKETS and FNAMES records for its sockets
// and files; it marks a record INIT while it fills it and sets the claim word
// of a SOCKETS or FNAMES record when the agent may take it. Detail events
// (socket, file, SQL, URL) go into the detail rings only while the matching
// feature bit is set. In return the agent frees records of exited processes,
// merges free space, claims and releases SOCKETS and FNAMES records, advances
// the tail of each detail ring, and writes lastAgentShmHarvestTime and
// lastTlvDefrag into the control block.

#endif  // BRIVEX_PROC_INTERCEPT_LIBRARY_H
