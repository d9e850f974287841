/*
 * Passes each fuzz input to the path rules, keeping no state between inputs.
 */
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  qv::fuzz::FuzzPaths(AData, ASize);
  return 0;
}
