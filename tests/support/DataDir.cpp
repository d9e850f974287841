/*
 * Points the process at a sandbox directory before the first test, then runs the callback, which
 * can rely on the override.
 */
#include "tests/support/DataDir.h"

#include "core/Config.h"

namespace qv::test {

void TDataDirEnvironment::SetUp() {
  SetDataDirectoryOverride(FDir.Root().string());
  if (FReady) FReady();
}

const TDataDirEnvironment* UseDataDirEnvironment(std::function<void()> AReady) {
  auto* environment = new TDataDirEnvironment(std::move(AReady));
  ::testing::AddGlobalTestEnvironment(environment);
  return environment;
}

}  // namespace qv::test
