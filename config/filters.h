// Process filters (";"-separated token lists, black/white lists) and socket
// filters (POSIX extended regular expressions) built from the configuration.
//
//   if (agent_utils::zv_check_exclude(name)) skip the process;
//   if (agent_utils::zv_access_pass(name, zv_config.socket_info)) collect its sockets;
//   if (agent_utils::zv_source_peer_info(src, sport, peer, pport)) report the socket;
//
// The process filters read the members of zv_config (include, exclude,
// proc_info_given, proc_info); the socket decision reads the socket filter set
// swapped in by the last load, so it may run on any thread during a reload.
#ifndef BRIVEX_CONFIG_FILTERS_H
#define BRIVEX_CONFIG_FILTERS_H

#include <cstdint>

#include "config/config.h"
#include "config/key_value.h"

// The names always left out unless Include names them (matched with contains).
inline constexpr const char kZvBuiltinExclusions[] = "ssh;bash;gcc;rpm;system";

// The default of BlockedPeerIP: unspecified IPv4 and IPv6 peers and the IPv4
// loopback network.
inline constexpr const char kZvDefaultBlockedPeerIp[] = "^0\\.0\\.0\\.0$;^::$;^127\\.0\\.0\\.";

// True when a token of the ";"-separated list matches name: with mode 1 the
// name contains the token, otherwise the name begins with it. Empty tokens are
// skipped; an absent or empty list or an absent name gives false.
bool zv_proc_token_check(const char* tokens, const char* name, int mode);

// The value of key in the first 4096 bytes of the open file fd (its first
// occurrence anywhere, the blanks after it skipped, up to the next newline),
// as a new malloc'd text; null when the key is missing (logged at level 4
// "no %s in config file"), no newline follows, or the file cannot be mapped.
char* zv_config_get_tag_fd(int fd, const char* tag);

// The keys of the eight socket filter lists, in the order of SocketFilters.
extern const char* const kZvSocketFilterKeys[8];

// Rebuilds the eight socket filter lists from the parsed configuration file
// and swaps the new set into zv_config. An expression that does not compile
// is logged ("invalid %s regex: %s, e %s") and left out.
void zv_init_socket_filters(const _zv_key_value_t* list);

namespace agent_utils {

// zv_proc_token_check with mode 1 (contains) and mode 0 (prefix).
bool zv_proc_contains_token(const char* tokens, const char* name);
bool zv_proc_equals_token(const char* tokens, const char* name);

// Whether the name passes the black/white list: without bw_list, blacklist
// itself; otherwise (name contains a token) exclusive-or blacklist.
bool zv_access_pass(const char* name, const ZV_BW_LIST_T& list);

// Whether the process is reported: a passing blacklist applies the built-in
// exclusions alone; otherwise Include admits, then the built-in exclusions
// and Exclude refuse, else the list's verdict (true without use_list).
bool zv_proc_included(const char* name, const char* include, const char* exclude, bool use_list,
                      const ZV_BW_LIST_T* list);

// True when the process is to be left out, by the members of zv_config.
bool zv_check_exclude(const char* name);

// Whether the process is included by the Include and Exclude keys of the open
// configuration file fd (true when the file is empty or cannot be read).
bool zv_intercept_filter(int fd, const char* name);

// Whether a socket is reported: the first non-empty allow list (peer address,
// peer port, source address, source port) decides alone; without one, any
// matching block list refuses it.
bool zv_source_peer_info(const char* source_address, uint16_t source_port, const char* peer_address,
                         uint16_t peer_port);

}  // namespace agent_utils

#endif  // BRIVEX_CONFIG_FILTERS_H
