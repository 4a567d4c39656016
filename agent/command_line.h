// The command line of brivexd.
#ifndef BRIVEX_AGENT_COMMAND_LINE_H
#define BRIVEX_AGENT_COMMAND_LINE_H

#include "config/arguments.h"

// The help text, printed with "%s".
extern const char help_msg[];
// The lines printed after it: every option with its long form and argument.
extern const char help_options[];
// Both on standard output.
void zv_print_help();

// The short-option string of getopt_long.
extern const char kZvShortOptions[];

// The options that cannot be combined: the first of them in actions may not
// be followed by another.
extern const char kZvExclusiveActions[];

// Clears args and fills it from the command line. Exits the process itself
// for -V (0), -h, -g, -i, unknown options, a bad -x value and conflicting
// options (1).
void read_arguments(int argc, char** argv, arguments* args);

#endif  // BRIVEX_AGENT_COMMAND_LINE_H
