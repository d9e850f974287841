#pragma once

// Archives read back with real ZIP readers: Python's zipfile module for the
// entries and their flags, Info-ZIP's "unzip -t", 7-Zip's "7z t" and
// libarchive's "bsdtar -tvf" for the integrity test.
//
//   auto z = qv::test::ReadZip(path);          // z.Ok, z.Entries[i].Name, .FlagBits, ...
//   EXPECT_TRUE(qv::test::UnzipTestOk(path));
//   EXPECT_EQ(qv::test::OtherReadersFailure(path), "");

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct TZipEntry {
  std::string Name;
  int FlagBits = 0;       // general purpose bit flag; 0x800 = UTF-8 name
  int CompressType = 0;   // 8 = deflate
  std::int64_t Size = 0;  // uncompressed
  std::string Sha256;     // of the uncompressed content
  std::string DateTime;   // "YYYY-MM-DDTHH:MM:SS" as stored (local, 2-second steps)
};

struct TZipListing {
  bool Ok = false;  // readable, and zipfile's CRC test passed
  std::string Error;
  std::vector<TZipEntry> Entries;

  const TZipEntry* Find(const std::string& AName) const;
  std::vector<std::string> Names() const;
};

// Without AContent only the directory is read: no CRC test, Sha256 stays empty
// (for archives too large to read twice in a test).
TZipListing ReadZip(const std::filesystem::path& AZip, bool AContent = true);
// "unzip -t -qq" exits with 0.
bool UnzipTestOk(const std::filesystem::path& AZip);
// "" when "7z t" passes and "bsdtar -tvf" lists AEntries entries without an
// error; otherwise which reader failed and what it said.
std::string OtherReadersFailure(const std::filesystem::path& AZip, std::size_t AEntries);
std::string Sha256Hex(const std::string& ABytes);

}  // namespace qv::test
