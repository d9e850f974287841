#pragma once

#include <chrono>
#include <thread>

namespace qv::test {

// Polls APredicate until it holds or ALimit has passed; the answer is its last value.
template <class TPredicate>
bool WaitFor(TPredicate APredicate, std::chrono::milliseconds ALimit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + ALimit;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() >= until) return APredicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::test
