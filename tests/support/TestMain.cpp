// Test entry: the process's data directory becomes a temporary folder of its
// own before any test can touch a process instance (settings, statistics,
// resolver), so no test ever writes beside the test executables, where tests
// running in parallel would share one config.json. The locale is the plain
// one, so "auto" texts (the log, messages) are the default language's on
// every machine; a test that wants another locale sets it itself.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Config.h"
#include "tests/support/Sandbox.h"

int main(int argc, char** argv) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "C.UTF-8", 1);
  qv::test::TSandbox data;
  qv::SetDataDirectoryOverride(data.Root().string());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
