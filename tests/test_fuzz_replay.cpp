/*
 * Replays the stored fuzz inputs through the fuzz entry points as ordinary tests. Each test lists
 * its target's folder below fuzz/corpus, reads every file whole and hands the bytes to one entry.
 * Nothing is checked after the call, so an input passes when the entry simply returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fuzz/FuzzServer.h"
#include "tests/support/Sandbox.h"

namespace fs = std::filesystem;

namespace {

// Every stored corpus file, in name order; a broken rule aborts the test.
std::vector<fs::path> CorpusOf(const std::string& ATarget) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "fuzz/corpus" / ATarget))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no fixed order; sorting makes the inputs run in the same order each
  // time, so anything one input leaves behind meets the same successor.
  std::sort(files.begin(), files.end());
  return files;
}

std::string Bytes(const fs::path& AFile) {
  return qv::test::TSandbox::ReadAll(AFile);
}

const std::uint8_t* Data(const std::string& ABytes) {
  // The pointer borrows the string's buffer, so callers keep the string in a local variable until
  // the entry returns.
  return reinterpret_cast<const std::uint8_t*>(ABytes.data());
}

}  // namespace

TEST(FuzzReplay, Paths) {
  auto files = CorpusOf("paths");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = Bytes(file);
    qv::fuzz::FuzzPaths(Data(bytes), bytes.size());
  }
}

TEST(FuzzReplay, Config) {
  qv::test::TSandbox box;
  const std::string before = qv::DataDirectory();
  qv::SetDataDirectoryOverride(box.Root().string());
  auto files = CorpusOf("config");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = Bytes(file);
    qv::fuzz::FuzzConfig(box.Root(), Data(bytes), bytes.size());
  }
  // The server targets below keep the process's own data directory.
  qv::SetDataDirectoryOverride(before);
}

namespace {

void Replay(const std::string& ATarget, void (*AEntry)(const std::uint8_t*, size_t)) {
  auto files = CorpusOf(ATarget);
  // An empty folder would pass without running anything, hence the check.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string bytes = Bytes(file);
    AEntry(Data(bytes), bytes.size());
  }
}

}  // namespace

TEST(FuzzReplay, Range) {
  Replay("range", qv::fuzz::FuzzRange);
}

TEST(FuzzReplay, Cookies) {
  Replay("cookies", qv::fuzz::FuzzCookies);
}

TEST(FuzzReplay, RequestTarget) {
  Replay("target", qv::fuzz::FuzzTarget);
}

TEST(FuzzReplay, JsonBody) {
  Replay("json_body", qv::fuzz::FuzzJsonBody);
}
