#include "agent/command_line.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/version.h"

const char help_msg[] =
    "usage: brivexd -a | -b | -h | -i pid | -p | -t | -V | -x type \n"
    "  -a:      attach to all procs\n"
    "  -b:      collect diagnostic information\n"
    "  -e       dynamically enable intercept library in a single pid\n"
    "  -f       dynamically disable intercept library in a single pid\n"
    "  -h:      provide this help message\n"
    "  -i:      attach to single pid\n"
    "  -l:      disable preload of intercept library\n"
    "  -p:      prints the pid of the currently running brivexd process and exits\n"
    "  -t:      quick test of installed agent.  returns 0 for success, 1 for failure \n"
    "  -V:      version message\n"
    "  -x type: xml dump, were type is\n"
    "           system - dump a system file to stdout\n"
    "           process - dump a process file to stdout\n"
    "           shmem - dump a shared memory file to stdout\n"
    "\n"
    "usage: brivexd [ -D -d[N] -n -q -r -v -l] \n"
    "  -D:      run in foreground; do not daemonize\n"
    "  -d[N]:   debug mode where N is debug level, implies -D\n"
    "  -n:      do not inject into currently running processes\n"
    "  -q:      quiet (no output to stdout/stderr), implies -D\n"
    "  -v:      verbose\n"
    "  -u:      uninstall preload of intercept library and exit\n"
    "  --datadir=\"/absolute/directory/pathA\"\n"
    "  --logdir=\"/absolute/directory/pathB\"\n"
    "  --libdir=\"/absolute/directory/pathC\"\n"
    "  --piddir=\"/absolute/directory/pathD\"\n";

// Beside the classic text: every option once, with its long form and what
// it takes.
const char help_options[] =
    "\n"
    "Every option, with its long form:\n"
    "  -a, --all                   attach to all processes (nothing to attach on Linux) and exit\n"
    "  -b[DIR], --diag[=DIR]       write a diagnostic bundle to DIR.tar.gz (./zv-diag) and exit\n"
    "  -c ID, --container=ID       accepted and ignored on Linux\n"
    "  -D, --nodaemon              stay in the foreground and log to the console\n"
    "  -d[N], --debug              debug level N (1 without N); print the system file; foreground\n"
    "  -e PID, --library_off=PID   accepted and ignored on Linux\n"
    "  -f PID, --library_on=PID    accepted and ignored on Linux\n"
    "  -g ARG                      refused\n"
    "  -h, --help                  this help (exit status 1)\n"
    "  -i PID, --install           refused on Linux\n"
    "  -l, --no-lib                do not install the intercept library in the preload setting\n"
    "  -n, --noinject              accepted; new processes only ever get the library\n"
    "  -p, --pid                   print the pid of the running agent (exit 0), or exit 1\n"
    "  -q, --quiet                 stay in the foreground, log to syslog only\n"
    "  -t, --test                  test the installed intercept library (exit 0 or 1)\n"
    "  -u, --del-lib               take the intercept library out of the preload setting and exit\n"
    "  -v, --verbose               accepted; no effect\n"
    "  -V, --version               print the version and exit\n"
    "  -x TYPE, --xml_dump=TYPE    print a system, process or shmem document and exit\n"
    "  --datadir=DIR               data directory (/opt/brivex/data)\n"
    "  --logdir=DIR                where the JMX daemons' log folder goes (/var/log)\n"
    "  --libdir=DIR                library directory (/usr/share/brivex)\n"
    "  --piddir=DIR                pid file directory (/var/run/brivex)\n";

void zv_print_help() {
  printf("%s", help_msg);
  printf("%s", help_options);
}

const char kZvShortOptions[] = "+ab::c:d::De:f:g:hi:npqtvluVx:";
const char kZvExclusiveActions[] = "abcghieptVx";

namespace {

const struct option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"diag", optional_argument, nullptr, 'b'},
    {"container", required_argument, nullptr, 'c'},
    {"debug", no_argument, nullptr, 'd'},
    {"library_off", required_argument, nullptr, 'e'},
    {"library_on", required_argument, nullptr, 'f'},
    {"nodaemon", no_argument, nullptr, 'D'},
    {"help", no_argument, nullptr, 'h'},
    {"install", no_argument, nullptr, 'i'},
    {"noinject", no_argument, nullptr, 'n'},
    {"pid", no_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"test", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"xml_dump", required_argument, nullptr, 'x'},
    {"datadir", required_argument, nullptr, '1'},
    {"logdir", required_argument, nullptr, '2'},
    {"libdir", required_argument, nullptr, '3'},
    {"piddir", required_argument, nullptr, '4'},
    {"no-lib", no_argument, nullptr, 'l'},
    {"del-lib", no_argument, nullptr, 'u'},
    {nullptr, 0, nullptr, 0},
};

// Copies at most 259 characters.
void _copy_path(char (&to)[kZvPathSize], const char* from) {
  snprintf(to, sizeof to, "%s", from ? from : "");
}

bool _exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

void read_arguments(int argc, char** argv, arguments* args) {
  memset(args, 0, sizeof *args);
  args->preload = 1;
  _copy_path(args->datadir, "/opt/brivex/data");
  _copy_path(args->logdir, "/var/log");
  _copy_path(args->libdir, _exists("/opt/brivex/usr/bin/brivexd") ? "/opt/brivex/usr/share/brivex"
                                                                   : "/usr/share/brivex");
  _copy_path(args->piddir, "/var/run/brivex");

  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, kZvShortOptions, kLongOptions, nullptr)) != -1) {
    if (args->count < static_cast<int>(sizeof args->actions) - 1) {
      args->actions[args->count] = static_cast<char>(c);
    }
    ++args->count;
    switch (c) {
      case 'V':
        zv_print_version(stdout);
        exit(0);
      case 'h':
        zv_print_help();
        exit(1);
      case 'g':
        fprintf(stderr, "%c is only a valid argument on 64-bit linux.\n", c);
        exit(1);
      case 'i':
        fprintf(stderr, "%c is not a valid argument on Solaris. \n", c);
        exit(1);
      case 'x':
        if (strcasecmp(optarg, "shmem") == 0) {
          args->xml_shmem = 1;
        } else if (strcasecmp(optarg, "system") == 0) {
          args->xml_system = 1;
        } else if (strcasecmp(optarg, "process") == 0) {
          args->xml_process = 1;
        } else {
          fprintf(stderr,
                  "%s is an invalid argument value for -x.  Expected 'system' or 'process'.\n",
                  optarg);
          exit(1);
        }
        break;
      case 'b':
        _copy_path(args->diag_path, optarg ? optarg : "./zv-diag");
        break;
      case 'c':
        _copy_path(args->container, optarg);
        break;
      case 'd':
        args->debug = optarg ? atoi(optarg) : 1;
        break;
      case 'e':
      case 'f':
        args->pid = atoi(optarg);
        break;
      case '1':
        _copy_path(args->datadir, optarg);
        break;
      case '2':
        _copy_path(args->logdir, optarg);
        break;
      case '3':
        _copy_path(args->libdir, optarg);
        break;
      case '4':
        _copy_path(args->piddir, optarg);
        break;
      case '?':
        fprintf(stderr, "%s %s\n", argv[0], argc > 1 ? argv[1] : "");
        exit(1);
      default:
        break;
    }
  }

  const char* first = strpbrk(args->actions, kZvExclusiveActions);
  if (first) {
    const char* second = strpbrk(first + 1, kZvExclusiveActions);
    if (second) {
      fprintf(stderr, "Invalid set of options. '%c' can not appear with '%c'.\n", *first, *second);
      exit(1);
    }
  }
}
