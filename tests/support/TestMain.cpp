// Test entry: the process's data directory becomes a temporary folder of its
// own before any test can touch a process instance (settings, statistics,
// resolver), so no test ever writes beside the test executables, where tests
// running in parallel would share one config.json.

#include <gtest/gtest.h>

#include "core/Config.h"
#include "tests/support/Sandbox.h"

int main(int argc, char** argv) {
  qv::test::TSandbox data;
  qv::SetDataDirectoryOverride(data.Root().string());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
