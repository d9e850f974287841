/*
 * Passes each fuzz input to the Range header rules without starting the server.
 */
#include "fuzz/FuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  qv::fuzz::FuzzRange(AData, ASize);
  return 0;
}
