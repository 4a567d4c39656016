// The pid file <piddir>/brivexd.pid: the daemon's pid in decimal and a newline.
#ifndef BRIVEX_AGENT_PIDFILE_H
#define BRIVEX_AGENT_PIDFILE_H

#include <string>

// "<piddir>/brivexd.pid".
std::string _pidfile_name(const char* piddir);

// The pid of a running agent: the file's pid when that process exists and its
// command name contains "brivexd"; 0 otherwise (a stale file is left alone,
// and anything but a regular file, a link included, counts as no file).
int _pidfile_check(const char* piddir);

// Creates piddir when missing (0775, group brivex; an existing one is used
// as zv_open_dir allows) and writes the pid file (0664) in it: a stale entry
// is removed first and the file created with O_EXCL | O_NOFOLLOW, so a link
// planted there is never written through. False, with "can't create:
// <file>" on standard error and in the log, on failure.
bool _pidfile_create(const char* piddir);

// Removes the pid file; logs "can't unlink: <file>" when that fails.
void _pidfile_delete(const char* piddir);

#endif  // BRIVEX_AGENT_PIDFILE_H
