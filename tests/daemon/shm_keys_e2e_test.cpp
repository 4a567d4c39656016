// brivexd against a local user (nobody) at its shared-memory keys, in the
// agent's sandbox (private mount and IPC namespaces). The user makes the
// record segment (mode 0644, so that nobody else's programs could write it)
// and the switch segment before the agent starts; later, when root has
// removed the agent's record segment, the user makes one again at once. Each
// time the agent says so, puts a segment of its own (root's, 0666; the switch
// segment 0644) in the place of the user's, and the programs of other users
// record into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "abi/shm_layout.h"
#include "proc/shm_segment.h"
#include "tests/daemon/sandbox.h"

extern char** environ;

namespace {

using std::chrono::seconds;

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::string Hex(unsigned key) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", key);
  return buf;
}

// Runs argv in the IPC namespace of pid (as nobody when asked), the library
// preloaded when asked; its pid, standard output to *out when given.
pid_t InNamespace(pid_t pid, bool nobody, bool preload, const std::vector<std::string>& argv,
                  int* out = nullptr) {
  std::vector<std::string> args = {"nsenter", "-t", std::to_string(pid), "-i", "--"};
  if (nobody) args.insert(args.end(), kAsNobody.begin(), kAsNobody.end());
  args.push_back("env");
  if (preload)
    args.push_back("LD_PRELOAD=" + std::string(BRIVEX_BINARY_DIR) + "/lib/libbrivex64.so.1.0.1");
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int p[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out && pipe2(p, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t child = -1;
  if (posix_spawnp(&child, av[0], &fa, nullptr, av.data(), environ) != 0) child = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (p[1] >= 0) close(p[1]);
  if (out) *out = p[0];
  return child;
}

int Wait(pid_t pid) {
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What the probe (as nobody, in the agent's namespace) says about the
// segment at key.
std::string Stat(pid_t agent, unsigned key) {
  int out = -1;
  const pid_t p = InNamespace(agent, true, false, {BRIVEX_PROBE, "shm-stat", Hex(key)}, &out);
  std::string text;
  char buf[256];
  for (ssize_t n; out >= 0 && (n = read(out, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  if (out >= 0) close(out);
  Wait(p);
  return text;
}

// Whether a program that nobody runs, preloaded, leaves its PROC record in
// the record segment now at the key.
bool NobodysProgramRecords(pid_t agent) {
  const pid_t p = InNamespace(agent, true, true, {"/bin/sleep", "0.3"});
  bool found = false;
  Sandbox::WaitFor(
      [&] {
        size_t size = 0;
        void* addr = AttachInNamespace(agent, static_cast<key_t>(ZV_SHM_RECORD_KEY), &size);
        if (!addr) return false;
        TlvSegment seg;
        if (seg.bind(addr, size)) {
          _zv_tlv_type_struct h;
          for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
            found |= h.type == ZV_TLV_PROC && h.pid == p;
          }
        }
        shmdt(addr);
        return found;
      },
      seconds(10));
  Wait(p);
  return found;
}

TEST(ShmKeysDaemon, AUsersSegmentsAtTheKeysGiveWayToTheAgents) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf",
                "Tenant 1\nCollectorID 4242\nCollectPeriod 20\nNIPDPeriod 1\n"
                "URLfront 127.0.0.1:1\nURL https://127.0.0.1:1/SaveData.py/save_data\n");
  // In the agent's new namespace, before the agent: nobody's segments.
  std::string nobody;
  for (const std::string& a : kAsNobody) nobody += a + " ";
  const std::string probe = nobody + "'" + BRIVEX_PROBE + "' shm-make ";
  const std::string script = probe + Hex(ZV_SHM_RECORD_KEY) + " " +
                             std::to_string(ZV_SHM_RECORD_SIZE) + " 0644 && " + probe +
                             Hex(ZV_SHM_SWITCH_KEY) + " 64 0666 && exec \"$@\"";
  std::vector<std::string> args = {"-c", script, "sh", BrivexdPath()};
  for (const std::string& a : box.AgentArgs({"-D"})) args.push_back(a);
  const pid_t agent = box.StartProgram("/bin/sh", args);
  ASSERT_GT(agent, 0);
  auto said = [&](const std::string& text) {
    return Sandbox::WaitFor([&] { return box.StartedOut().find(text) != std::string::npos; },
                            seconds(30));
  };
  const std::string record = "shared memory segment " + Hex(ZV_SHM_RECORD_KEY);
  EXPECT_TRUE(said(record +
                   " is not the agent's (creator 65534, owner 65534, mode 644, 10485760 bytes): "
                   "removed, and a new one made"))
      << box.StartedOut() << box.StartedErr();
  EXPECT_TRUE(said("shared memory segment " + Hex(ZV_SHM_SWITCH_KEY) +
                   " is not the agent's (creator 65534, owner 65534, mode 666, 64 bytes): removed, "
                   "and a new one made"))
      << box.StartedOut();
  EXPECT_EQ(Stat(agent, ZV_SHM_RECORD_KEY), "creator 0 owner 0 mode 666 size 10485760\n");
  EXPECT_EQ(Stat(agent, ZV_SHM_SWITCH_KEY), "creator 0 owner 0 mode 644 size 64\n");
  EXPECT_TRUE(NobodysProgramRecords(agent)) << "a user's program records into the agent's segment";

  // Root removes the agent's record segment; nobody makes one at once.
  ASSERT_EQ(Wait(InNamespace(agent, false, false, {"ipcrm", "-M", Hex(ZV_SHM_RECORD_KEY)})), 0);
  EXPECT_EQ(Wait(InNamespace(agent, true, false,
                             {BRIVEX_PROBE, "shm-make", Hex(ZV_SHM_RECORD_KEY),
                              std::to_string(ZV_SHM_RECORD_SIZE), "0644"})),
            0);
  EXPECT_TRUE(
      said(record +
           " is not the agent's (creator 65534, owner 65534, mode 644, 10485760 bytes): made after "
           "the agent's was removed: removed, and a new one made"))
      << box.StartedOut();
  EXPECT_EQ(Stat(agent, ZV_SHM_RECORD_KEY), "creator 0 owner 0 mode 666 size 10485760\n");
  EXPECT_TRUE(NobodysProgramRecords(agent)) << "into the new segment";

  // Root removes it again and nobody leaves the key alone.
  ASSERT_EQ(Wait(InNamespace(agent, false, false, {"ipcrm", "-M", Hex(ZV_SHM_RECORD_KEY)})), 0);
  EXPECT_TRUE(said(record + " was removed: a new one is made")) << box.StartedOut();
  EXPECT_EQ(Stat(agent, ZV_SHM_RECORD_KEY), "creator 0 owner 0 mode 666 size 10485760\n");

  const Sandbox::Result r = box.Stop(agent, SIGTERM, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
