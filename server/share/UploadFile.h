#pragma once

// The disk side of an upload: the rules for a file name sent by a visitor, and
// the file being received. The body goes to a hidden temporary file in the
// target folder and becomes visible under its name only once it is complete
// and on disk; an existing file is never replaced (a numbered name is taken
// instead, atomically, so two uploads of one name at once keep both files).

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Prefix of the temporary files in a target folder (a dotfile: guests never see it).
inline constexpr const char* kUploadTempPrefix = ".quenvale-upload-";

// Why AName cannot name an uploaded file or a folder made for one (a catalogue
// code); "" when it
// can. AAdmin: the administrator may use names starting with a dot.
std::string UploadNameError(const std::string& AName, bool AAdmin);
// "name (N).ext" for N >= 2 (AName itself for N < 2), kept within 255 bytes by
// shortening the stem on a character boundary.
std::string NumberedName(const std::string& AName, int ANumber);

class TUploadFile {
 public:
  // ADirFd: the open target folder (not taken over).
  explicit TUploadFile(int ADirFd) : FDirFd(ADirFd) {}
  // Removes the temporary file unless it was published.
  ~TUploadFile();
  TUploadFile(const TUploadFile&) = delete;
  TUploadFile& operator=(const TUploadFile&) = delete;

  // False with errno set.
  bool Create();
  bool Write(const char* AData, std::size_t ASize);
  // Moves ASize bytes waiting in the pipe APipeOut into the file.
  bool WriteFromPipe(int APipeOut, std::size_t ASize);
  // Flushes the data to disk and gives the file AName, or the first free
  // numbered name; AUsed is the name taken. False with errno set.
  bool Publish(const std::string& AName, std::string& AUsed);
  void Discard();
  std::int64_t Size() const { return FSize; }

 private:
  bool Place(const std::string& AName);
  void Written(std::size_t ASize);

  int FDirFd;
  int FFd = -1;
  std::string FTempName;
  std::int64_t FSize = 0;
  std::int64_t FFlushed = 0;
};

// Bytes available to this process on the file system of the open folder ADirFd
// (-1 when unknown).
std::int64_t FreeSpaceAt(int ADirFd);

}  // namespace qv
