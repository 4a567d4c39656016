// The JMX port server: the agent's side of the JMX daemons.
//
// One thread (the JMX thread) listens on 127.0.0.1:AgentPort or the Unix
// socket of the configuration, starts one JMX daemon per user of the JMX
// commands (the project's Java program in the JMX directory, run as that
// user through java_runtime.h: a Java checked once and run by its
// descriptor, with an argument vector, never a shell), sends each daemon the
// commands of its user, hands the values it sends back to the result sink,
// and on request gathers every daemon's MBean list into the bean list file.
//
// Wire format (both directions): an 8-byte header of two unsigned 32-bit
// numbers in network byte order, the payload length and the message id,
// then exactly that many payload bytes. A payload longer than
// kZvJmxMaxMessage is refused and its connection closed, before anything is
// allocated for it.
//
// Safety (local users are hostile and may connect):
// - a client's claim to be the daemon of a user is checked against the
//   owner of its connection (SO_PEERCRED on the Unix socket, the owner of
//   the connection in /proc/net/tcp for loopback TCP); an identification
//   without a user identifies nobody. Only an identified daemon is sent
//   anything but the stop message, and only what it sends is used: its
//   values only for the commands of its own user, its bean list;
// - before it has identified itself a connection may send at most 4 KiB at
//   a time, and must identify within a few seconds (zv_jmx_set_time_limits);
//   an identified one whose message in progress stalls for a minute is
//   closed too;
// - one peer uid holds at most 4 connections at once, and one user one
//   identified daemon: a newer identification of the same user stops the
//   older connection.
//
// Threads: other threads reach the JMX thread only through the trigger
// functions (one-byte writes to its pipe). The JMX thread alone owns the
// sockets, the client table and the bean list state. The hooks below are
// set before the thread starts (start-up or tests) and only read after.
#ifndef BRIVEX_POLLED_PORT_SERVER_H
#define BRIVEX_POLLED_PORT_SERVER_H

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

// ---- Messages ------------------------------------------------------------

enum : uint32_t {
  ZV_JMX_MSG_IDENTIFY = 0x11111111,          // daemon -> agent
  ZV_JMX_MSG_CONFIG = 0x11111112,            // agent -> daemon
  ZV_JMX_MSG_VALUES = 0x11111113,            // daemon -> agent
  ZV_JMX_MSG_BEAN_LIST_REQUEST = 0x11111114, // agent -> daemon
  ZV_JMX_MSG_BEAN_LIST = 0x11111115,         // daemon -> agent
  ZV_JMX_MSG_STOP = 0x11111116,              // agent -> daemon
};

// Largest payload taken from a client (a bean list of a big JVM fits).
inline constexpr uint32_t kZvJmxMaxMessage = 16u << 20;

// One message: its length, its id and its payload (owned, NUL-terminated
// after length bytes for convenience).
struct MessageType {
  uint32_t length;
  uint32_t id;
  char* data;
};

// Sends one message (header, then payload) in full: 1, or 0 with "mesg_send
// msg length failed", "mesg_send msg id failed" or "mesg_send msg data
// failed". Never raises SIGPIPE.
int mesg_send(int sock, unsigned id, const void* data, int length);

// Reads one message from a blocking socket: a new MessageType (free it with
// mesg_free) or null ("msg header interrupted", "msg data interrupted",
// "malloc failed", or a length above kZvJmxMaxMessage).
MessageType* mesg_recv(int sock);

// Frees *message and sets it to null.
void mesg_free(MessageType** message);

// Reads messages from a non-blocking connection as its bytes arrive, so
// that a client that sends half a header holds up nobody. Memory grows only
// with the bytes received, never with the length a header announces.
class MessageReader {
 public:
  enum Status {
    kMore,     // no complete message yet
    kMessage,  // take() has one
    kClosed,   // the peer closed (or a read error)
    kTooLong,  // the announced length is above the cap: close the connection
  };
  explicit MessageReader(uint32_t max_length = kZvJmxMaxMessage) : max_(max_length) {}
  // A new cap for the messages that follow.
  void set_max(uint32_t max_length) { max_ = max_length; }
  // Reads what the socket has (without blocking) and answers as above;
  // call again after kMessage, the socket may hold more.
  Status read(int fd);
  // The complete message, taken (its buffer is the caller's).
  MessageType take();
  // The announced length of the refused message (after kTooLong).
  uint32_t announced() const { return length_; }
  // Bytes held for the message in progress.
  size_t buffered() const { return header_used_ + payload_.size(); }

 private:
  Status _complete();
  uint32_t max_;
  unsigned char header_[8] = {};
  size_t header_used_ = 0;
  uint32_t length_ = 0;
  uint32_t id_ = 0;
  std::string payload_;
  bool ready_ = false;
};

// ---- The thread ----------------------------------------------------------

// Restarts the JMX thread when port differs from its copy (or none runs):
// 1, or 0 when the thread could not be created ("Creation of jmx thread
// failed").
int zv_jmx_thread_restart_if_needed(port_thread_info_type* port);

// Stops the JMX thread (trigger 3: every daemon gets the stop message) and
// waits for it; nothing when none runs.
void zv_jmx_thread_stop();

// Trigger 1: the JMX commands changed (daemons started and stopped,
// configurations sent).
void zv_jmx_config_update();

// Trigger 2: gather the bean lists of every daemon into the bean list file.
void zv_jmx_bean_list_request();

// Moves a waiting bean list file into target + "jmx_bean_list" (a copy stays
// at the cached bean list path). Nothing for an empty or null target or when
// no file waits. Any thread (the data collector's).
void zv_jmx_bean_list_get(const char* target);

// The port the JMX thread listens on (the real one when AgentPort is 0),
// 0 when it does not listen on TCP. For tests and the benchmark.
int zv_jmx_listening_port();

// ---- Seams ---------------------------------------------------------------

// One JMX command as the port server needs it (from the polled-data
// configuration).
struct ZvJmxCommand {
  std::string name;
  uint64_t groupid = 0;
  uint64_t interval_s = 0;
  std::string username;
  std::string process, object, attribute;
  std::string subattribute, warn_threshold, crit_threshold;  // empty: not set
};

// The JMX commands in force, asked on the JMX thread at each trigger 1 and
// 2 (the polled-data configuration's, installed by pd_jmx_install).
// Without a source there are no commands.
using ZvJmxCommandSource = std::vector<ZvJmxCommand> (*)();
void zv_jmx_set_command_source(ZvJmxCommandSource source);

// Where a finished JMX result goes: the polled-data results store
// (pd_results_add_jmx, installed by pd_jmx_install). True when it was stored.
using ZvJmxResultSink = bool (*)(const char* name, unsigned long groupid, const char* output,
                                 int code, const struct timeval* start, int pid,
                                 const char* vm_name);
void zv_jmx_set_result_sink(ZvJmxResultSink sink);

// Hands one finished JMX result to the sink: its answer, false without a
// sink (logged as "failed to add jmx results to pd_results list").
bool zv_jmx_result_deliver(const char* name, unsigned long groupid, const char* output, int code,
                           const struct timeval* start, int pid, const char* vm_name);

// Starts a daemon for user with the Java executable java (its checked
// path): 0 or more the launch status, -1 failed, -2 not allowed (another
// user while the agent is not root). The default (zv_jmx_launch_daemon of
// java_runtime.h) starts the real daemon from the descriptor it checked;
// tests put in a recorder.
using ZvJmxLauncher = int (*)(const char* java, const char* user,
                              const port_thread_info_type& port);
void zv_jmx_set_launcher(ZvJmxLauncher launcher);

// How long a connection may take to identify itself, and an identified
// one's message in progress may stall, in milliseconds (defaults 5000 and
// 60000). For tests; before the thread starts.
void zv_jmx_set_time_limits(int identify_ms, int stall_ms);

// The JMX configuration document of user's commands, as sent to a daemon
// (followed by exactly one NUL byte).
std::string zv_jmx_config_document(const std::vector<ZvJmxCommand>& commands,
                                   const std::string& user);

#endif  // BRIVEX_POLLED_PORT_SERVER_H
