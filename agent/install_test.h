// The installation test of -t.
#ifndef BRIVEX_AGENT_INSTALL_TEST_H
#define BRIVEX_AGENT_INSTALL_TEST_H

// Opens the intercept library at lib_path, resolves every overlay function
// in it, then writes, reads back and removes 128 bytes in scratch_file.
// True on success; the first failure is logged.
bool zv_install_test(const char* lib_path, const char* scratch_file);

// The scratch file of the test.
inline constexpr const char kZvInstallTestFile[] = "/opt/brivex/testval.txt";

#endif  // BRIVEX_AGENT_INSTALL_TEST_H
