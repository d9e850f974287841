// The thumbnail cache and the way from a source to its JPEG.

#include "media/Thumbs.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Index.h"
#include "core/Mime.h"
#include "media/ThumbCache.h"
#include "media/ThumbImage.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Each digest byte gives two characters, high half first: 0xA7 becomes "a7", so 32 bytes make 64
// characters.
std::string Sha256Hex(const std::string& AText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(AText.data(), AText.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The local wall-clock time of the last write, counted as if it were UTC.
long long LocalWallSeconds(std::time_t ATime) {
  // In a zone two hours ahead of UTC the result is ATime + 7200, so a changed time zone also
  // changes the cache names built from it.
  std::tm local{};
  localtime_r(&ATime, &local);
  return static_cast<long long>(timegm(&local));
}

// The part of the cache key that follows changes to the source: "|time|size" for a file,
// "|dir|time" for a folder. When stat fails it is "", which leaves only path and size in the key.
std::string VersionSuffix(const std::string& APath) {
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return "";
  const std::string time = std::to_string(LocalWallSeconds(st.st_mtime));
  if (S_ISDIR(st.st_mode)) return "|dir|" + time;
  return "|" + time + "|" + std::to_string(static_cast<long long>(st.st_size));
}

int ClampSize(int ASize, const std::string& APath) {
  return std::clamp(ASize, kThumbMinSize, ThumbSizeLimit(APath));
}

bool HasExtension(const std::string& APath, std::initializer_list<const char*> AExtensions) {
  const std::string ext = ExtensionOf(APath);
  return std::any_of(AExtensions.begin(), AExtensions.end(),
                     [&](const char* AKnown) { return ext == AKnown; });
}

std::string EncodeJpeg(const TBitmap& ABitmap) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) throw std::runtime_error("tjInitCompress failed");
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // With out null, libjpeg-turbo allocates the buffer itself, hence tjFree on both ways out. A row
  // is Width * 3 bytes because TBitmap rows have no padding.
  if (tjCompress2(handle.get(), ABitmap.Pixels.data(), ABitmap.Width, ABitmap.Width * 3, ABitmap.Height,
                  TJPF_RGB, &out, &outSize, TJSAMP_420, kThumbJpegQuality, TJFLAG_ACCURATEDCT) != 0) {
    tjFree(out);
    throw std::runtime_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  }
  std::string bytes(reinterpret_cast<const char*>(out), outSize);
  tjFree(out);
  return bytes;
}

// AFolder is tested before the name, so a folder called "a.jpg" still gets a card. A picture
// LoadPictureBitmap gives nothing for has a second try in ShellThumbnail.
std::optional<TBitmap> SourceBitmap(const std::string& APath, bool AFolder, int ASize) {
  if (AFolder) return ShellThumbnail(APath, ASize);
  if (FileClassOf(APath) == fcImage) {
    if (auto bitmap = LoadPictureBitmap(APath, ASize)) return bitmap;
  }
  return ShellThumbnail(APath, ASize);
}

}  // namespace

std::string ThumbDir() {
  const fs::path dir = fs::path(DataDirectory()) / "thumbs";
  fs::create_directories(dir);
  return dir.string();
}

// With the version hashed in, an edited source gets a new name and its old thumbnail is no longer
// found. Size 0 serves ThumbProbe.cpp as the failure key; thumbnail sizes start at kThumbMinSize,
// so the two do not meet.
std::string ThumbCacheName(const std::string& APath, int ASize) {
  std::string key = APath;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key += "|" + std::to_string(ASize) + VersionSuffix(APath);
  return Sha256Hex(key) + ".jpg";
}

std::string ThumbCacheFile(const std::string& APath, int ASize) {
  return (fs::path(ThumbDir()) / ThumbCacheName(APath, ASize)).string();
}

// With a limit of 1024, 400 is served at 640, and 1500 finds step 2048 but is cut to 1024. A size
// above the last step gets ALimit.
int ThumbStep(int ASize, int ALimit) {
  for (const int step : kThumbSteps)
    if (step >= ASize) return std::min(step, ALimit);
  return ALimit;
}

int ThumbSizeFromQuery(const std::string& AValue, int AMax) {
  int value = 0;
  const char* end = AValue.data() + AValue.size();
  const auto [ptr, ec] = std::from_chars(AValue.data(), end, value);
  // The whole text must be a number: "12px" stops before the end and a value too large for int
  // sets ec, so both give 320. A plain "5" passes and is raised to 48.
  if (AValue.empty() || ec != std::errc() || ptr != end) return kThumbDefaultSize;
  return std::clamp(value, kThumbMinSize, AMax);
}

int ThumbSizeLimit(const std::string& APath) {
  std::error_code ec;
  // The name is tested first, so the file system is asked only about paths with one of these
  // extensions.
  const bool large =
      HasExtension(APath, {".heic", ".heif", ".avif", ".tif", ".tiff"}) && !fs::is_directory(APath, ec);
  return large ? kThumbViewSize : kThumbMaxSize;
}

bool NeedsViewRendition(const std::string& APath) {
  return HasExtension(APath, {".heic", ".heif", ".tif", ".tiff"});
}

// 4000 x 3000 into 320 gives factor 0.08 and 320 x 240. For 5000 x 5 the height rounds to 0 and is
// raised to 1. Both source sides must be above zero, as they are divisors.
void FitThumbSize(int AWidth, int AHeight, int ASize, int& ATargetWidth, int& ATargetHeight) {
  const double factor =
      std::min({1.0, static_cast<double>(ASize) / AWidth, static_cast<double>(ASize) / AHeight});
  ATargetWidth = std::max(1, static_cast<int>(std::lround(AWidth * factor)));
  ATargetHeight = std::max(1, static_cast<int>(std::lround(AHeight * factor)));
}

// ASize is clamped but not rounded to a step, unlike in OpenThumbnail. Only a source without a
// bitmap is remembered as failed; an exception from the encoder passes to the caller and leaves no
// such mark.
std::string RenderThumbnail(const std::string& APath, int ASize) {
  ASize = ClampSize(ASize, APath);
  std::error_code ec;
  const bool folder = fs::is_directory(APath, ec);
  if (!folder && !fs::is_regular_file(APath, ec)) return "";
  if (!ThumbDrawable(APath)) return "";
  const std::optional<TBitmap> source = SourceBitmap(APath, folder, ASize);
  if (!source || source->Empty()) {
    RememberUndrawable(APath);
    return "";
  }
  // The target follows the picture's own size even when the decoder
  // already dropped detail, so a reduced decode gives the same dimensions.
  int width = 0, height = 0;
  FitThumbSize(source->FullWidth(), source->FullHeight(), ASize, width, height);
  // Turned after the reduction: the fit into a square box does not depend
  // on which side is up, and turning the small picture costs least.
  return EncodeJpeg(OrientBitmap(ScaleBitmap(*source, width, height), source->Orientation));
}

TFd OpenThumbnail(const std::string& APath, int ASize, int ACacheMB) {
  const int limit = ThumbSizeLimit(APath);
  ASize = ThumbStep(std::clamp(ASize, kThumbMinSize, limit), limit);
  std::error_code ec;
  if (!fs::is_directory(APath, ec) && !fs::is_regular_file(APath, ec)) return TFd();
  if (!ThumbDrawable(APath)) return TFd();
  TFd thumb = ThumbCache(ACacheMB).Open(APath, ASize);
  // Later calls then stop at ThumbDrawable until the source's version changes or the failures are
  // cleared. An exception from the cache skips this line, so a write error is not held against the
  // source.
  if (!thumb.Valid()) RememberUndrawable(APath);
  return thumb;
}

std::string GetThumbnail(const std::string& APath, int ASize, int ACacheMB) {
  if (!OpenThumbnail(APath, ASize, ACacheMB).Valid()) return "";
  const int limit = ThumbSizeLimit(APath);
  // The same clamp and step as in OpenThumbnail; if they differed, the name would be that of
  // another size.
  return ThumbCacheFile(APath, ThumbStep(std::clamp(ASize, kThumbMinSize, limit), limit));
}

}  // namespace qv
