#pragma once

// Small JPEG previews for tiles and the viewer, kept in the thumbs cache of the
// data directory. Pictures of the common formats are decoded here; everything
// else (folders, video, audio covers, PDF, other image formats) goes to the
// shell provider.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/FileDescriptor.h"

namespace qv {

inline constexpr int kThumbMinSize = 48;
inline constexpr int kThumbMaxSize = 1024;
inline constexpr int kThumbDefaultSize = 320;
inline constexpr int kThumbJpegQuality = 80;
// The long side of the viewer's JPEG rendition of a picture that browsers
// cannot show themselves.
inline constexpr int kThumbViewSize = 2048;
// The sizes thumbnails are made in; a request is served the next one up and
// the browser scales it down. The web client asks for 96 (rows), 320
// (tiles), 512 and 2048 (viewer), 640 (file card) and 1024 (video poster).
inline constexpr int kThumbSteps[] = {96, 192, 320, 640, 1024, kThumbViewSize};
// A picture with more pixels is refused before its pixels are allocated:
// header bytes alone must not decide how much memory a request takes.
inline constexpr long long kThumbMaxPixels = 100'000'000;
// A picture file read into memory whole (a JPEG, or any picture FFmpeg
// decodes) is refused above this; a JPEG of the largest picture allowed, at
// the highest quality, is well below it.
inline constexpr std::uint64_t kThumbMaxPictureBytes = std::uint64_t(160) << 20;
// The default budget of the thumbs cache folder.
inline constexpr int kThumbCacheDefaultMB = 256;

// An opaque picture: 3 bytes (R, G, B) per pixel, rows without padding.
struct TBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;
  // The picture's own size when the decoder already reduced it (0: as Width/Height).
  int SourceWidth = 0;
  int SourceHeight = 0;
  // EXIF orientation (1-8) still to be applied; 1: stored upright.
  int Orientation = 1;

  bool Empty() const { return Width <= 0 || Height <= 0; }
  int FullWidth() const { return SourceWidth > 0 ? SourceWidth : Width; }
  int FullHeight() const { return SourceHeight > 0 ? SourceHeight : Height; }
};

// The cache folder, created when missing.
std::string ThumbDir();
// The cache file for a source at a size: SHA-256 of the path, the size and the
// source's version (time, and length for a file) + ".jpg".
std::string ThumbCacheFile(const std::string& APath, int ASize);
// The same file's name alone.
std::string ThumbCacheName(const std::string& APath, int ASize);
// The query value "s": 320 when missing or not a number, clamped to 48..AMax.
int ThumbSizeFromQuery(const std::string& AValue, int AMax = kThumbMaxSize);
// The largest size asked of a source: kThumbViewSize for picture files a
// browser may not show (HEIC, HEIF, AVIF, TIFF), whose viewer needs a large
// JPEG; kThumbMaxSize for everything else, folders too.
int ThumbSizeLimit(const std::string& APath);
// Pictures the viewer shows through their JPEG rendition rather than the
// file itself: HEIC, HEIF and TIFF (AVIF only where a browser fails on it).
bool NeedsViewRendition(const std::string& APath);

// The step a requested size is served at: the smallest of kThumbSteps not
// below ASize, at most ALimit.
int ThumbStep(int ASize, int ALimit = kThumbMaxSize);

// The cached JPEG for the source at the step of the size (clamped to
// 48..ThumbSizeLimit), made when missing, opened for reading; invalid when
// the source can have no thumbnail. The cache is kept within ACacheMB.
// Throws when the cache file cannot be written.
TFd OpenThumbnail(const std::string& APath, int ASize, int ACacheMB = kThumbCacheDefaultMB);
// The same as a cache file name; "" when none. The file may already be gone
// again when it alone is larger than the cache's budget.
std::string GetThumbnail(const std::string& APath, int ASize, int ACacheMB = kThumbCacheDefaultMB);
// The thumbnail as JPEG bytes without touching the cache; "" when none.
std::string RenderThumbnail(const std::string& APath, int ASize);

// The target size of a picture fitted into ASize x ASize, never enlarged.
void FitThumbSize(int AWidth, int AHeight, int ASize, int& ATargetWidth, int& ATargetHeight);

// Whether the source can have a thumbnail, from its name and header bytes
// (a cover in the audio's tags, a video container that starts as it should)
// and the failures remembered: what listings promise and /t/ tries.
bool ThumbDrawable(const std::string& APath);
// The source, at its present version, gave no thumbnail.
void RememberUndrawable(const std::string& APath);

// The picture decoders: bmp, ico, jpg, jpeg, png, tif, tiff, heic, heif, avif
// (wmf and emf are listed but have no decoder here). AFitSize > 0 lets a
// decoder drop detail it will not need for a picture fitted into AFitSize x
// AFitSize.
bool IsPictureFormat(const std::string& APath);
std::optional<TBitmap> LoadPictureBitmap(const std::string& APath, int AFitSize = 0);

// Whatever else can have a thumbnail, fitted into ASize x ASize: a drawn
// preview card for a folder, the first page of a PDF, a video frame, audio
// cover art, or a picture FFmpeg can decode.
std::optional<TBitmap> ShellThumbnail(const std::string& APath, int ASize);

}  // namespace qv
