// Reads a systemd unit file the way the service manager does, as far as
// the package tests need: sections, assignments (the last one wins, an
// empty one resets a list), comments, continuation lines, and the command
// lines of ExecStart= and friends split into their arguments.
//
//   UnitFile unit = UnitFile::Parse(ReadFile(path));
//   std::string type = unit.Get("Service", "Type", "simple");
//   std::vector<std::string> argv = unit.Command("Service", "ExecStart");
#ifndef BRIVEX_TESTS_PACKAGE_UNIT_FILE_H
#define BRIVEX_TESTS_PACKAGE_UNIT_FILE_H

#include <map>
#include <string>
#include <vector>

class UnitFile {
 public:
  static UnitFile Parse(const std::string& text);

  // The value of the last assignment of key in section, or fallback.
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& fallback = "") const;
  // Every value of key since its last empty assignment.
  std::vector<std::string> GetAll(const std::string& section, const std::string& key) const;
  bool Has(const std::string& section, const std::string& key) const;

  // The first command line of key: its arguments, after the prefixes
  // "-", "@", ":", "+" and "!" are taken off (an "@" command's second word
  // is argv[0] and is dropped here). Empty when the key is missing.
  std::vector<std::string> Command(const std::string& section, const std::string& key) const;

  // KillSignal= as a number: "SIGTERM", "TERM" or "15"; SIGTERM when
  // unset; -1 when unknown.
  int KillSignal() const;

  // Words of a command line: blanks separate, double and single quotes
  // group, a backslash escapes the next character.
  static std::vector<std::string> SplitCommand(const std::string& line);

 private:
  std::map<std::string, std::map<std::string, std::vector<std::string>>> sections_;
};

#endif  // BRIVEX_TESTS_PACKAGE_UNIT_FILE_H
