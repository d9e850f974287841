#pragma once

// Entry functions of the fuzz targets. The libFuzzer executables call them,
// and tests/test_fuzz_replay.cpp feeds them the stored corpus, so every input
// that once found a fault stays a plain test. A broken rule aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Security.h"

namespace qv::fuzz {

inline void Check(bool ACondition, const char* AWhat) {
  if (ACondition) return;
  std::fprintf(stderr, "fuzz rule broken: %s\n", AWhat);
  std::abort();
}

inline bool IsCleanAbsolute(const std::string& APath) {
  if (APath == "/") return true;
  if (APath.empty() || APath.front() != '/' || APath.back() == '/') return false;
  const std::string wrapped = APath + "/";
  return wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
         wrapped.find("/../") == std::string::npos;
}

// First byte picks the root; the rest is the relative path of a request.
inline void FuzzPaths(const std::uint8_t* AData, size_t ASize) {
  static const char* kRoots[] = {"/srv/share", "/srv/share/", "/", "/srv/./a/../share", "relative/root"};
  if (ASize == 0) return;
  const std::string root = kRoots[AData[0] % (sizeof kRoots / sizeof kRoots[0])];
  const std::string relative(reinterpret_cast<const char*>(AData + 1), ASize - 1);

  const std::string normalized = NormalizePath(relative);
  Check(normalized.empty() || IsCleanAbsolute(normalized), "NormalizePath gives a clean absolute path");
  Check(NormalizePath(normalized) == normalized, "NormalizePath is idempotent");

  const std::string normRoot = NormalizePath(root);
  auto resolved = SafeResolvePath(root, relative);
  if (!resolved) return;
  const std::string normResolved = NormalizePath(*resolved);
  Check(!normResolved.empty(), "a resolved path is valid");
  Check(normResolved == normRoot || IsPathInside(root, *resolved), "a resolved path stays inside");
  const std::string prefix = normRoot == "/" ? "/" : normRoot + "/";
  Check(normResolved == normRoot || normResolved.rfind(prefix, 0) == 0,
        "a resolved path starts with the root");
  Check(resolved->find_first_of("*?\\") == std::string::npos, "no wildcard or backslash survives");
}

// The bytes are config.json as found on disk. A load either fails with the
// data-file error or gives settings that survive a save and a second load.
inline void FuzzConfig(const std::filesystem::path& AFolder, const std::uint8_t* AData, size_t ASize) {
  const std::filesystem::path file = AFolder / "config.json";
  ReplaceDataFile(file, file.string() + ".tmp", std::string(reinterpret_cast<const char*>(AData), ASize));
  TServerConfig config(file.string());
  struct TDropBadCopies {
    const std::filesystem::path& Folder;
    ~TDropBadCopies() {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".bad-") != std::string::npos)
          std::filesystem::remove(it->path(), ec);
    }
  } dropBadCopies{AFolder};
  try {
    config.Load();
  } catch (const EDataFileError&) {
    return;
  }
  config.PublicBaseUrl();
  // A file that did not load leaves no administrator; the next load would make one.
  if (config.Get().AdminHash.empty()) config.SetAdminPassword("fuzz");
  config.Save();
  const std::string saved = ReadFileBytes(file);
  Check(ParseDataFileText(saved).is_object(), "a saved file is a JSON object");

  TServerConfig again(file.string());
  again.Load();
  again.Save();
  Check(ReadFileBytes(file) == saved, "settings survive a save and a load unchanged");
}

}  // namespace qv::fuzz
