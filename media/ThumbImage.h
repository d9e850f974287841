#pragma once

// Pixel work shared by the thumbnail decoders and providers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/Thumbs.h"

namespace qv {

// Blends 4-byte pixels onto white. AOrder names the byte positions of R, G,
// B and A within a pixel, e.g. {0,1,2,3} for RGBA, {2,1,0,3} for BGRA.
// APremultiplied: the colours are already multiplied by alpha.
struct TPixelOrder {
  int R, G, B, A;
};
TBitmap BitmapOnWhite(const std::uint8_t* AData, int AWidth, int AHeight, int AStride, TPixelOrder AOrder,
                      bool APremultiplied = false);
// The same with rows without padding, blended within ARgba itself: a large
// picture is never held twice.
TBitmap BitmapOnWhite(std::vector<std::uint8_t>&& ARgba, int AWidth, int AHeight, TPixelOrder AOrder,
                      bool APremultiplied = false);

// Area-averaging reduction; the same bitmap when the size is unchanged.
TBitmap ScaleBitmap(const TBitmap& ASource, int AWidth, int AHeight);
// Scales a bitmap down to fit into ABox x ABox (never enlarges).
TBitmap FitBitmap(const TBitmap& ASource, int ABox);

// The picture turned upright by its EXIF orientation (1-8; other values: as is).
TBitmap OrientBitmap(const TBitmap& ASource, int AOrientation);
// The EXIF orientation of a JPEG file's bytes; 1 when it has none.
int JpegOrientation(const unsigned char* AData, std::size_t ASize);

// A HEIF or AVIF picture, turned upright by its own rotation and mirroring.
// AFitSize > 0 lets it take a stored thumbnail that covers that box instead
// of decoding the full picture. None when the file is damaged or too large.
std::optional<TBitmap> LoadHeif(const std::string& APath, int AFitSize);

// A frame of a video (about a tenth into it, black frames skipped), an audio
// file's cover art, or an image FFmpeg decodes, fitted into ABox x ABox
// (ABox 0: full size).
std::optional<TBitmap> DecodeMediaPicture(const std::string& APath, int ABox);

}  // namespace qv
