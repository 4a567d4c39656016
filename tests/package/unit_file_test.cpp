#include "tests/package/unit_file.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

TEST(UnitFileTest, ReadsAssignmentsAsTheServiceManagerDoes) {
  const UnitFile unit = UnitFile::Parse(
      "# comment\n"
      "; also a comment\n"
      "[Unit]\n"
      "Description=an agent\n"
      "[Service]\n"
      "Type=forking\n"
      "Type=simple\n"
      "Environment=A=1\n"
      "Environment=\n"
      "Environment=B=2\n"
      "ExecStart=/usr/sbin/x \\\n"
      "  -q --dir=/var/x\n"
      "PIDFile = /run/x.pid \n");
  EXPECT_EQ(unit.Get("Unit", "Description"), "an agent");
  EXPECT_EQ(unit.Get("Service", "Type"), "simple");  // the last one wins
  EXPECT_EQ(unit.GetAll("Service", "Environment"), std::vector<std::string>{"B=2"});
  EXPECT_EQ(unit.Get("Service", "PIDFile"), "/run/x.pid");
  EXPECT_EQ(unit.Command("Service", "ExecStart"),
            (std::vector<std::string>{"/usr/sbin/x", "-q", "--dir=/var/x"}));
  EXPECT_EQ(unit.Get("Unit", "Type", "none"), "none");  // another section's key
  EXPECT_FALSE(unit.Has("Service", "ExecStop"));
  EXPECT_EQ(unit.KillSignal(), SIGTERM);
}

TEST(UnitFileTest, SplitsCommandLinesAndTakesThePrefixesOff) {
  struct Case {
    const char* exec_start;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"/bin/a b  c", {"/bin/a", "b", "c"}},
      {"-/bin/a \"b c\" 'd e'", {"/bin/a", "b c", "d e"}},
      {"+!/bin/a b\\ c", {"/bin/a", "b c"}},
      {"@/bin/a name -x", {"/bin/a", "-x"}},
      {":/bin/a \"\"", {"/bin/a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec_start);
    const UnitFile unit = UnitFile::Parse(std::string("[Service]\nExecStart=") + c.exec_start + "\n");
    EXPECT_EQ(unit.Command("Service", "ExecStart"), c.argv);
  }
}

TEST(UnitFileTest, KillSignalByNameOrNumber) {
  struct Case {
    const char* value;
    int signal;
  };
  for (const Case& c : {Case{"SIGINT", SIGINT}, Case{"USR1", SIGUSR1}, Case{"9", 9},
                        Case{"SIGNOPE", -1}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(UnitFile::Parse(std::string("[Service]\nKillSignal=") + c.value + "\n").KillSignal(),
              c.signal);
  }
}

}  // namespace
