// Agent self-update and plugins.
//
// The collector hands the agent a newer "brivexd" Debian package (the
// version check of collector.h stores it in a root-only directory); the
// agent checks it, installs it with dpkg -i and asks the service manager to
// restart it from outside its own service. Plugins arrive either as a git
// working copy (refreshed on the collector's command) or as an archive
// staged by the package (installed once at start-up).
//
// Every program is started by its absolute path with an argument vector and
// a time-out (base/spawn.h); no name or answer reaches a shell.
//
//   ZvUpdateSetup setup;                    // the host's programs
//   setup.running_version = "0.182.0";
//   zv_install_update(zv_update_package_path(), g_collection_path.lib_dir, setup);
#ifndef BRIVEX_COLLECTOR_AGENT_UPDATE_H
#define BRIVEX_COLLECTOR_AGENT_UPDATE_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

// The version text of the installed package: a package is installed only
// when its version is newer.
inline constexpr const char* kZvRunningPackageVersion = kZvVersion;

// Where the installer finds its programs and what it checks against. The
// defaults are the host's; tests point them at their own.
struct ZvUpdateSetup {
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkg_deb = "/usr/bin/dpkg-deb";
  std::string systemctl = "/usr/bin/systemctl";
  std::string systemd_run = "/usr/bin/systemd-run";
  std::string env = "/usr/bin/env";
  std::string tar = "/usr/bin/tar";
  std::string git = "/usr/bin/git";
  // systemd runs when this is a directory (as sd_booted() checks).
  std::string systemd_dir = "/run/systemd/system";
  std::string running_version = kZvRunningPackageVersion;
  // The host's Debian architecture; empty: ask dpkg --print-architecture
  // (uname's machine mapped when that fails).
  std::string architecture;
  off_t max_package_size = 256LL << 20;
  int check_timeout_ms = 60 * 1000;  // dpkg-deb, dpkg --print-architecture
  int install_timeout_ms = 15 * 60 * 1000;
  int restart_timeout_ms = 60 * 1000;     // starting the restart request
  int plugin_timeout_ms = 5 * 60 * 1000;  // tar and each git command
};

// The control fields of a package that the checks look at.
struct ZvPackageFields {
  std::string package;
  std::string version;
  std::string architecture;
};

// Compares two Debian version texts ([epoch:]upstream[-revision]) as dpkg
// does: negative, 0 or positive as a sorts before, equal to or after b.
int zv_compare_debian_versions(std::string_view a, std::string_view b);

// True when text is a version dpkg accepts (digits first, the characters
// dpkg allows in each part).
bool zv_valid_debian_version(std::string_view text);

// The dpkg options of the package admin file (one "force-conf..." option a
// line, with or without its leading "--"; "#" starts a comment): only
// --force-confold, --force-confnew, --force-confdef, --force-confmiss and
// --force-confask are taken, anything else is logged and left out. A
// missing or unreadable file, a link, or one that yields no option gives
// the default pair {"--force-confold", "--force-confdef"}.
std::vector<std::string> zv_dpkg_options(const std::string& admin_file);

// Checks the downloaded package at path: a regular file of this user, not
// a link, of at most setup.max_package_size bytes, in a directory only
// this user may write, whose control fields (read with dpkg-deb) say
// Package "brivexd", the host's architecture or "all", and a version newer
// than setup.running_version. True with *fields; false with the reason in
// *reason (nothing logged).
bool zv_check_update_package(const std::string& path, const ZvUpdateSetup& setup,
                             ZvPackageFields* fields, std::string* reason);

// What zv_install_update did.
enum class ZvUpdateOutcome {
  kRefused,    // the checks refused it: nothing installed, no restart
  kFailed,     // dpkg -i failed ("Upgrade failed, status %d"); restart requested
  kInstalled,  // installed; restart requested
};

// Checks the package at path, installs it with dpkg -i and the options of
// lib_dir + "/overwrite.conf", and asks for the restart of the service
// "brivexd" from outside the agent's own service (a transient unit of
// systemd-run when systemd runs, else systemctl started in a session of its
// own). The install runs with BRIVEX_SELF_UPDATE=1 in its environment, so
// that the package's scripts leave the restart to the agent. Every step is
// logged; the package file is always removed.
ZvUpdateOutcome zv_install_update(const std::string& path, const std::string& lib_dir,
                                  const ZvUpdateSetup& setup);

// Installs the archive lib_dir + "/plugins2/zv_polled.tgz" as the plugins
// directory lib_dir + "/plugins", unless lib_dir + "/plugins/libexec/.git"
// exists (a git working copy) or cannot be examined. The archive is read
// first and refused (logged; the old plugins stay, nothing changes) when a
// member has an absolute name, a ".." component, or is a hard link, a device
// or a FIFO, or a symbolic link that leaves the tree: an absolute target, or
// one that, walked from the link's own folder (through the archive's other
// links on the way), climbs above the tree's root; a member below a link, or
// a link that shares its name with another member, refuses it too. It is
// extracted into the new directory lib_dir + "/.plugins.new" (and its links
// checked again as they stand there) beside the entries of plugins2 and
// swapped in for the old plugins, then plugins2 is removed. True when new
// plugins were installed.
bool zv_update_plugins(const std::string& lib_dir, const ZvUpdateSetup& setup);

// Refreshes the git working copy lib_dir + "/plugins/libexec/": git stash,
// git pull origin master, git stash pop, each with a time-out, their
// outcomes logged. False ("system() could not fork." logged) when one could
// not be started; the rest are then not run.
bool zv_reload_plugins(const std::string& lib_dir, const ZvUpdateSetup& setup);

// The same for the agent itself: zv_update_package_path() and
// g_collection_path.lib_dir with the host's programs.

// Installs the downloaded package and restarts the service.
void _do_collector_update();

// Installs staged plugins once, at start-up.
void update_plugins_dir();

// Refreshes the git-managed plugins directory (command 8); true when its
// commands could be started.
bool reload_plugins_dir();

#endif  // BRIVEX_COLLECTOR_AGENT_UPDATE_H
