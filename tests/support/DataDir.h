#pragma once

// One data directory for the whole test process, pointed at before the first
// test and kept to the end: Config() and the other process instances are made
// once and keep the folder they first saw. AReady runs once it is in place
// (to unpack the web root, for instance).
//
//   const auto* const kDataDir = qv::test::UseDataDirEnvironment([] { DeployWebRoot(); });

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/Sandbox.h"

namespace qv::test {

class TDataDirEnvironment : public ::testing::Environment {
 public:
  explicit TDataDirEnvironment(std::function<void()> AReady = {}) : FReady(std::move(AReady)) {}
  void SetUp() override;
  const TSandbox& Dir() const { return FDir; }

 private:
  TSandbox FDir;
  std::function<void()> FReady;
};

// Registers the environment with GoogleTest, which owns it.
const TDataDirEnvironment* UseDataDirEnvironment(std::function<void()> AReady = {});

}  // namespace qv::test
