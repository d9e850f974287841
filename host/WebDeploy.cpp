/*
 * Puts the packed web client on disk and picks the folder the server takes its pages from.
 * DeployWebRoot tries the program's folder first and the data folder second; for each,
 * IsWebRootCurrent compares the digest recorded in the version file with that of the archive, and
 * ExtractWebArchive unpacks when they differ. The helpers report failure by exception, which
 * ExtractWebArchive turns into an error text and IsWebRootCurrent into "not current".
 */
#include "host/WebDeploy.h"

#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/Catalogue.h"
#include "core/DataFile.h"
#include "core/Lang.h"
#include "core/Types.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFile = ".version";
constexpr const char* kBom = "\xEF\xBB\xBF";

// Goes through u8string so that the bytes are read as UTF-8 whatever the platform's narrow
// encoding is.
fs::path PathOf(const std::string& AUtf8) {
  return fs::path(std::u8string(AUtf8.begin(), AUtf8.end()));
}

// Writes the high half of each byte first: 0x3C gives "3c". The 32 bytes of a SHA-256 thus become
// 64 characters.
std::string HexLower(const unsigned char* AData, unsigned ALength) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(ALength * 2);
  for (unsigned i = 0; i < ALength; ++i) {
    out += kDigits[AData[i] >> 4];
    out += kDigits[AData[i] & 15];
  }
  return out;
}

// Discarding closes the archive without trying to write anything back, which suits one opened
// read-only.
struct TZipCloser {
  void operator()(zip_t* AZip) const { zip_discard(AZip); }
};
struct TZipFileCloser {
  void operator()(zip_file_t* AFile) const { zip_fclose(AFile); }
};

// Entry names come from our own build, yet nothing may land outside the web root.
fs::path SafeEntryTarget(const fs::path& ARoot, const std::string& AName) {
  // Normalising first resolves inner steps, so any ".." that survives would leave the root:
  // "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is refused.
  const fs::path rel = PathOf(AName).lexically_normal();
  // An absolute name must be refused here because the path operator / would drop ARoot and use the
  // name alone.
  if (AName.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    throw std::runtime_error(Text(SystemLanguage(), "web.bad_archive_name", {{"name", AName}}));
  for (const auto& part : rel)
    if (part == "..")
      throw std::runtime_error(Text(SystemLanguage(), "web.bad_archive_name", {{"name", AName}}));
  return ARoot / rel;
}

void WriteWholeFile(const fs::path& ATarget, const std::string& ABytes) {
  std::ofstream out(ATarget, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error(Text(SystemLanguage(), "web.write_failed", {{"path", ATarget.string()}}));
  out.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
  // Closed before the check, since buffered bytes may reach the disk only now and a full disk
  // would show up here. An earlier write error is still held in the stream's state.
  out.close();
  if (!out)
    throw std::runtime_error(Text(SystemLanguage(), "web.write_failed", {{"path", ATarget.string()}}));
}

std::string ReadEntry(zip_t* AZip, zip_uint64_t AIndex, zip_uint64_t ASize) {
  std::unique_ptr<zip_file_t, TZipFileCloser> file(zip_fopen_index(AZip, AIndex, 0));
  if (!file) throw std::runtime_error(zip_strerror(AZip));
  std::string bytes(static_cast<std::size_t>(ASize), '\0');
  zip_uint64_t done = 0;
  // One read may return less than was asked for, so it repeats until ASize bytes are in. An entry
  // that ends early counts as an error; an empty one needs no read.
  while (done < ASize) {
    const zip_int64_t got = zip_fread(file.get(), bytes.data() + done, ASize - done);
    if (got <= 0) throw std::runtime_error(zip_file_strerror(file.get()));
    done += static_cast<zip_uint64_t>(got);
  }
  return bytes;
}

void UnpackAll(const TWebArchive& AArchive, const fs::path& ARoot) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the bytes stay the caller's and must outlive the
  // opened archive.
  zip_source_t* source = zip_source_buffer_create(AArchive.Data, AArchive.Size, 0, &error);
  if (!source) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(text);
  }
  std::unique_ptr<zip_t, TZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    // Only a successful open takes over the source; after a failure it is still ours to free.
    zip_source_free(source);
    // Copied before the error object is finished, because the message belongs to that object.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(text);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw std::runtime_error(zip_strerror(zip.get()));
    const std::string name = st.name ? st.name : "";
    const fs::path target = SafeEntryTarget(ARoot, name);
    // A trailing slash marks a folder entry, which has no bytes to write.
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    // An archive need not list its folders: "js/app.js" may come without a "js/" entry before it.
    fs::create_directories(target.parent_path());
    WriteWholeFile(target, ReadEntry(zip.get(), static_cast<zip_uint64_t>(i), st.size));
  }
}

}  // namespace

// Points straight at the compiled-in bytes without a copy; they last as long as the program.
TWebArchive EmbeddedWebArchive() {
  extern const std::uint8_t kWebArchive[];
  extern const std::size_t kWebArchiveSize;
  return TWebArchive{kWebArchive, kWebArchiveSize};
}

bool HasWebArchive(const TWebArchive& AArchive) {
  return AArchive.Data != nullptr && AArchive.Size > 0;
}

std::string WebArchiveDigest(const TWebArchive& AArchive) {
  if (!HasWebArchive(AArchive)) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  constexpr std::size_t kBlock = 4096;
  // Feeds the hash in blocks, the last one shorter: 10000 bytes go in as 4096, 4096 and 1808.
  for (std::size_t at = 0; at < AArchive.Size; at += kBlock) {
    const std::size_t len = std::min(kBlock, AArchive.Size - at);
    if (EVP_DigestUpdate(ctx.get(), AArchive.Data + at, len) != 1) return "";
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return "";
  return HexLower(digest.data(), length);
}

bool IsWebRootCurrent(const std::string& AFolder, const TWebArchive& AArchive) {
  try {
    const fs::path root = PathOf(AFolder);
    if (!fs::is_regular_file(root / "portal.html")) return false;
    if (!fs::is_regular_file(root / kVersionFile)) return false;
    // With no archive to compare against, a folder that has both files is accepted as it is.
    if (!HasWebArchive(AArchive)) return true;
    const std::string recorded = Trim(StripBom(ReadFileBytes(root / kVersionFile)));
    const std::string digest = WebArchiveDigest(AArchive);
    // An empty digest means hashing failed. It must not match an empty version file, so the folder
    // then counts as outdated.
    return !digest.empty() && SameTextAscii(recorded, digest);
  } catch (const std::exception&) {
    return false;
  }
}

// Files in the folder that the archive does not contain are left in place.
bool ExtractWebArchive(const std::string& AFolder, std::string& AError, const TWebArchive& AArchive) {
  AError.clear();
  if (!HasWebArchive(AArchive)) {
    AError = Text(SystemLanguage(), "web.no_archive");
    return false;
  }
  try {
    const fs::path root = PathOf(AFolder);
    fs::create_directories(root);
    UnpackAll(AArchive, root);
    // Written last: when an update breaks off, the folder keeps its old digest or has none, so the
    // next start unpacks again.
    WriteWholeFile(root / kVersionFile, std::string(kBom) + WebArchiveDigest(AArchive));
    return true;
  } catch (const std::exception& e) {
    AError = e.what();
    // Keeps a failure from ending with an empty text when the exception carries none.
    if (AError.empty()) AError = Text(SystemLanguage(), "web.unpack_failed");
    return false;
  }
}

// The result names a folder even after a failure, so the caller still has a web root to set. If
// the program's folder is read-only, the first start unpacks into the data folder and says so; the
// next one fails on the first folder again, finds the second current and returns it without a
// message.
TWebDeployResult DeployWebRoot(const std::string& AProgramFolder, const std::string& ADataFolder,
                               const TWebArchive& AArchive) {
  const std::string preferred = (PathOf(AProgramFolder) / "web").string();
  if (IsWebRootCurrent(preferred, AArchive)) return {preferred, ""};
  if (!HasWebArchive(AArchive)) {
    // The error_code form reports an unreadable folder as false instead of throwing.
    std::error_code ec;
    if (fs::is_directory(PathOf(preferred), ec))
      return {preferred, Text(SystemLanguage(), "web.taken_from", {{"path", preferred}})};
    return {preferred, Text(SystemLanguage(), "web.files_missing")};
  }
  std::string error;
  if (ExtractWebArchive(preferred, error, AArchive))
    return {preferred, Text(SystemLanguage(), "web.deployed", {{"path", preferred}})};
  const std::string fallback = (PathOf(ADataFolder) / "web").string();
  if (IsWebRootCurrent(fallback, AArchive)) return {fallback, ""};
  // Reuses the error variable, so the final message gives the reason for the data folder, not for
  // the program's folder.
  if (ExtractWebArchive(fallback, error, AArchive))
    return {fallback, Text(SystemLanguage(), "web.deployed", {{"path", fallback}})};
  return {fallback, Text(SystemLanguage(), "web.deploy_failed", {{"error", error}})};
}

}  // namespace qv
