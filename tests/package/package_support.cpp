#include "tests/package/package_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string _package_dir() { return std::string(BRIVEX_BINARY_DIR) + "/tests/package"; }

// "path size mtime" for a file, every entry of a folder, or "path absent".
void _describe(const std::string& path, std::string* into) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *into += path + " absent\n";
    return;
  }
  *into += path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) _describe(path + "/" + name, into);
}

std::string _signature() {
  std::string s;
  const std::string b = BRIVEX_BINARY_DIR;
  for (const std::string& p : {b + "/bin/brivexd", b + "/bin/brivex-passwd",
                               b + "/lib/libbrivex64.so.1.0.1", b + "/lib/jmx",
                               SourcePath("scripts/package.sh"), SourcePath("packaging"),
                               SourcePath("base/version.h")}) {
    _describe(p, &s);
  }
  return s;
}

std::string _first_deb(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) found = dir + "/" + name;
  }
  closedir(d);
  return found;
}

std::string _next_version(const std::string& version) {
  const size_t dot = version.rfind('.');
  if (dot == std::string::npos) return version + ".1";
  return version.substr(0, dot + 1) + std::to_string(atoi(version.c_str() + dot + 1) + 1);
}

TestPackages _build() {
  TestPackages p;
  const std::string dir = _package_dir();
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) {
    p.error = "cannot make " + dir;
    return p;
  }
  // One builder at a time; the others wait and take its packages.
  int lock = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    p.error = "cannot lock " + dir + "/.lock";
    if (lock >= 0) close(lock);
    return p;
  }
  p.next_version = _next_version(AgentVersion());
  const std::string signature = _signature();
  if (ReadFile(dir + "/.inputs") != signature || _first_deb(dir + "/current").empty() ||
      _first_deb(dir + "/next").empty()) {
    std::ofstream(dir + "/upgrade-marker") << kMarkerText;
    const std::string script = "bash '" + SourcePath("scripts/package.sh") + "' --build '" +
                               BRIVEX_BINARY_DIR + "'";
    // Both at once: each is mostly one compressor on one core.
    const std::string cmd =
        "rm -rf '" + dir + "/current' '" + dir + "/next' && (" + script + " --out '" + dir +
        "/current' >'" + dir + "/current.log' 2>&1 & " + script + " --out '" + dir +
        "/next' --version " + p.next_version + " --add '" + dir + "/upgrade-marker:" +
        kMarkerPath + "' >'" + dir + "/next.log' 2>&1; a=$?; wait $! && [ $a -eq 0 ])";
    if (system(cmd.c_str()) != 0) {
      p.error = "scripts/package.sh failed:\n" + ReadFile(dir + "/current.log") +
                ReadFile(dir + "/next.log");
      close(lock);
      return p;
    }
    std::ofstream(dir + "/.inputs") << signature;
  }
  p.current = _first_deb(dir + "/current");
  p.next = _first_deb(dir + "/next");
  close(lock);
  return p;
}

}  // namespace

std::string AgentVersion() {
  std::ifstream in(SourcePath("base/version.h"));
  std::string line;
  const std::string key = "kZvVersion[] = \"";
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t b = at + key.size();
    return line.substr(b, line.find('"', b) - b);
  }
  return "";
}

const TestPackages& BuiltPackages() {
  static const TestPackages packages = _build();
  return packages;
}

PackageBox::PackageBox(bool systemd_runs) : box_(Sandbox::Dirs::kSystem) {
  // The package brings its own configuration.
  unlink(box_.LayerPath("etc/brivex/brivex.conf").c_str());
  rmdir(box_.LayerPath("etc/brivex").c_str());
  // A host that has these shows them through the layers: hide them with a
  // whiteout (a character device 0:0 in the upper layer).
  struct stat st;
  if (lstat("/etc/brivex", &st) == 0) {
    mknod(box_.LayerPath("etc/brivex").c_str(), S_IFCHR | 0600, makedev(0, 0));
  }
  if (systemd_runs) {
    box_.WriteFile("run/systemd/system/.keep", "");
  } else if (lstat("/run/systemd/system", &st) == 0) {
    box_.WriteFile("run/systemd/.keep", "");
    mknod(box_.LayerPath("run/systemd/system").c_str(), S_IFCHR | 0600, makedev(0, 0));
  }
  for (const char* name : {"systemctl", "deb-systemd-invoke"}) {
    const std::string file = std::string("usr/bin/") + name;
    box_.WriteFile(file,
                   std::string("#!/bin/sh\n"
                               "# Stands in for the service manager inside the test's sandbox.\n"
                               "echo \"") +
                       name + " $*\" >>/" + kServiceCalls + "\nexit 0\n");
    chmod(box_.LayerPath(file).c_str(), 0755);
  }
}

bool PackageBox::Private(std::string* why) {
  char own[128] = {0};
  if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) {
    *why = "cannot read this process's mount namespace";
    return false;
  }
  Sandbox::Result r = Shell("readlink /proc/self/ns/mnt && cat /proc/self/mountinfo");
  std::istringstream in(r.out);
  std::string ns;
  std::getline(in, ns);
  if (r.status != 0 || ns.empty() || ns == own) {
    *why = "the sandbox's mount namespace is the host's (" + ns + ")";
    return false;
  }
  std::vector<std::string> overlaid;
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options ... - fstype source"
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 8, "overlay ") == 0) {
      overlaid.push_back(point);
    }
  }
  for (const std::string d : {"/etc", "/usr", "/var/lib", "/var/log", "/var/cache", "/run"}) {
    if (std::find(overlaid.begin(), overlaid.end(), d) == overlaid.end()) {
      *why = d + " is not overlaid in the sandbox";
      return false;
    }
  }
  return true;
}

Sandbox::Result PackageBox::Dpkg(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  std::vector<std::string> argv = {kPath, "DEBIAN_FRONTEND=noninteractive"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("dpkg");
  argv.insert(argv.end(), args.begin(), args.end());
  return box_.RunProgram("/usr/bin/env", argv, std::chrono::seconds(180));
}

Sandbox::Result PackageBox::Shell(const std::string& command) {
  return box_.RunProgram("/bin/sh", {"-c", std::string("export ") + kPath + "; " + command},
                         std::chrono::seconds(120));
}

std::vector<std::string> PackageBox::ServiceCalls() const {
  std::vector<std::string> lines;
  std::istringstream in(box_.ReadLayer(kServiceCalls));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void PackageBox::ClearServiceCalls() const { unlink(box_.LayerPath(kServiceCalls).c_str()); }

std::string PackageBox::Status() {
  return Shell("dpkg-query -W -f='${Status} ${Version}' brivexd 2>/dev/null").out;
}

bool PackageBox::Exists(const std::string& path) {
  return Shell("test -e '" + path + "' || test -L '" + path + "'").status == 0;
}

ServiceUnit::ServiceUnit(PackageBox& pb)
    : pb_(pb), unit_(UnitFile::Parse(pb.Shell(std::string("cat ") + kUnitPath).out)) {
  type_ = unit_.Get("Service", "Type", "simple");
  std::vector<std::string> argv = unit_.Command("Service", "ExecStart");
  if (!argv.empty()) {
    program_ = argv.front();
    args_.assign(argv.begin() + 1, argv.end());
  }
}

bool ServiceUnit::Followable(std::string* why) const {
  if (program_.empty()) {
    *why = "the unit has no ExecStart";
  } else if (type_ != "simple" && type_ != "exec" && type_ != "forking") {
    *why = "the unit's Type=" + type_ + " is not followed here";
  } else if (unit_.Has("Service", "ExecStop")) {
    *why = "the unit has an ExecStop; the stop here sends the kill signal only";
  } else if (stop_signal() <= 0) {
    *why = "the unit's KillSignal is unknown";
  } else {
    return true;
  }
  return false;
}

pid_t ServiceUnit::Start(std::string* why) {
  const pid_t started = pb_.box().StartProgram(program_, args_);
  if (started <= 0) {
    *why = "cannot start " + program_;
    return -1;
  }
  if (type_ != "forking") return started;
  // The parent exits once the child runs; the unit's PIDFile names it.
  Sandbox::Result parent = pb_.box().Wait(std::chrono::seconds(30));
  if (parent.status != 0) {
    *why = "the forking parent ended with status " + std::to_string(parent.status) + ": " +
           parent.err;
    return -1;
  }
  const std::string pid_file = unit_.Get("Service", "PIDFile");
  if (pid_file.empty()) {
    *why = "a Type=forking unit without PIDFile";
    return -1;
  }
  const std::string read = "cat '" + pid_file + "' 2>/dev/null";
  if (!Sandbox::WaitFor([&] { return !pb_.Shell(read).out.empty(); },
                        std::chrono::seconds(30))) {
    *why = pid_file + " did not appear";
    return -1;
  }
  const pid_t main_pid = atoi(pb_.Shell(read).out.c_str());
  if (main_pid <= 0) *why = pid_file + " names no pid";
  return main_pid > 0 ? main_pid : -1;
}

Sandbox::Result ServiceUnit::Stop(pid_t main_pid) {
  return pb_.box().Stop(main_pid, stop_signal(), std::chrono::seconds(60));
}

std::string HostPicture() {
  std::string s;
  FILE* q = popen("dpkg-query -W -f='${Status} ${Version}' brivexd 2>&1", "r");
  if (q) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, q)) > 0) s.append(buf, n);
    pclose(q);
  }
  s += "\n";
  for (const char* p : {"/usr/sbin/brivexd", "/usr/share/brivex", "/lib/systemd/system/brivexd.service",
                        "/etc/brivex", "/etc/systemd/system/brivexd.service",
                        "/etc/systemd/system/multi-user.target.wants/brivexd.service",
                        "/var/lib/systemd/deb-systemd-helper-enabled/brivexd.service.dsh-also",
                        "/var/lib/dpkg/info/brivexd.list", "/var/log/brivex-service-calls",
                        "/etc/ld.so.preload"}) {
    _describe(p, &s);
  }
  std::ifstream group("/etc/group");
  std::string line;
  while (std::getline(group, line)) {
    if (line.compare(0, 7, "brivex:") == 0) s += "group " + line + "\n";
  }
  return s;
}
