/*
 * Sends each fuzz input as a request target to one server kept for the whole process.
 */
#include "fuzz/FuzzServer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Has to precede the first input, which creates the server and its share in this directory.
  qv::fuzz::UseTempDataDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  qv::fuzz::FuzzTarget(AData, ASize);
  return 0;
}
