/*
 * Closes a POSIX descriptor through a move-only owner, with -1 for none; a move empties its source
 * through Release, so the two do not both close it.
 */
#pragma once

// An open descriptor with one owner: closed when the owner ends.

#include <unistd.h>

#include <utility>

namespace qv {

class TFd {
 public:
  TFd() = default;
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& AOther) noexcept : FFd(AOther.Release()) {}
  TFd& operator=(TFd&& AOther) noexcept {
    // Without this test a self-move would close the descriptor.
    if (this != &AOther) {
      Reset();
      FFd = AOther.Release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() { return std::exchange(FFd, -1); }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

}  // namespace qv
