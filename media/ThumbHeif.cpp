// HEIF pictures (HEIC from phones, HEIF, AVIF) through libheif.

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "media/AvLib.h"
#include "media/ThumbImage.h"
#include "media/Thumbs.h"

namespace qv {

namespace {

struct THeifFree {
  void operator()(heif_context* AContext) const { heif_context_free(AContext); }
  void operator()(const heif_image_handle* AHandle) const { heif_image_handle_release(AHandle); }
  void operator()(const heif_image* AImage) const { heif_image_release(AImage); }
  void operator()(heif_decoding_options* AOptions) const { heif_decoding_options_free(AOptions); }
};

using THeifContext = std::unique_ptr<heif_context, THeifFree>;
using THeifHandle = std::unique_ptr<const heif_image_handle, THeifFree>;
using THeifImage = std::unique_ptr<const heif_image, THeifFree>;
using THeifOptions = std::unique_ptr<heif_decoding_options, THeifFree>;

bool Failed(const heif_error& AError) {
  return AError.code != heif_error_Ok;
}

void InitHeif() {
  // Registers the codec plugins once for the process; never undone, since
  // request threads may decode until the very end.
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

// A full decode of a 12-MP photo holds about 90 MB (decoder planes and the
// RGB copy) for a second or more, with no reduced decode to fall back on: more
// of them at once than there are cores only add memory, so the rest wait.
class TDecodeSlot {
 public:
  TDecodeSlot() { Slots().acquire(); }
  ~TDecodeSlot() { Slots().release(); }
  TDecodeSlot(const TDecodeSlot&) = delete;
  TDecodeSlot& operator=(const TDecodeSlot&) = delete;

 private:
  static std::counting_semaphore<>& Slots() {
    static std::counting_semaphore<> slots(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
    return slots;
  }
};

// The smallest stored thumbnail (phones write one of about 320 px) that still
// covers the picture fitted into AFitSize, so no detail is made up; none when
// the full picture is needed. Sizes are those after rotation and mirroring.
THeifHandle CoveringThumbnail(const heif_image_handle* AMain, int AFitSize) {
  const int count = heif_image_handle_get_number_of_thumbnails(AMain);
  if (AFitSize <= 0 || count <= 0) return nullptr;
  const int width = heif_image_handle_get_width(AMain), height = heif_image_handle_get_height(AMain);
  int targetWidth = 0, targetHeight = 0;
  FitThumbSize(width, height, AFitSize, targetWidth, targetHeight);
  std::unique_ptr<heif_item_id[]> ids(new heif_item_id[static_cast<std::size_t>(count)]);
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(AMain, ids.get(), count);
  THeifHandle best;
  for (int i = 0; i < listed; ++i) {
    heif_image_handle* raw = nullptr;
    if (Failed(heif_image_handle_get_thumbnail(AMain, ids[i], &raw))) continue;
    THeifHandle thumb(raw);
    const int w = heif_image_handle_get_width(raw), h = heif_image_handle_get_height(raw);
    // A thumbnail turned differently from its picture would come out sideways.
    if ((w >= h) != (width >= height) || w < targetWidth || h < targetHeight) continue;
    if (!best || w < heif_image_handle_get_width(best.get())) best = std::move(thumb);
  }
  return best;
}

std::optional<TBitmap> DecodeHandle(const heif_image_handle* AHandle) {
  THeifOptions options(heif_decoding_options_alloc());
  if (!options) return std::nullopt;
  // Rotation and mirroring (irot, imir) are applied by the decoder; that is
  // what makes the picture upright. An Exif orientation inside a HEIF file
  // only repeats what they say and is not applied a second time.
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 1;
  const bool alpha = heif_image_handle_has_alpha_channel(AHandle) != 0;
  heif_image* raw = nullptr;
  if (Failed(heif_decode_image(AHandle, &raw, heif_colorspace_RGB,
                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                               options.get())))
    return std::nullopt;
  THeifImage image(raw);
  const int width = heif_image_get_primary_width(raw), height = heif_image_get_primary_height(raw);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  const int pixelBytes = alpha ? 4 : 3;
  if (!plane || width <= 0 || height <= 0 || stride < width * pixelBytes) return std::nullopt;
  if (alpha)
    return BitmapOnWhite(plane, width, height, stride, {0, 1, 2, 3},
                         heif_image_is_premultiplied_alpha(raw) != 0);
  TBitmap bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    std::memcpy(&bitmap.Pixels[static_cast<std::size_t>(y) * width * 3],
                plane + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(width) * 3);
  return bitmap;
}

}  // namespace

std::optional<TBitmap> LoadHeif(const std::string& APath, int AFitSize) {
  if (!HeifLibraryLoaded()) return std::nullopt;
  InitHeif();
  THeifContext context(heif_context_alloc());
  if (!context) return std::nullopt;
  if (Failed(heif_context_read_from_file(context.get(), APath.c_str(), nullptr))) return std::nullopt;
  heif_image_handle* rawMain = nullptr;
  if (Failed(heif_context_get_primary_image_handle(context.get(), &rawMain))) return std::nullopt;
  const THeifHandle main(rawMain);
  const long long width = heif_image_handle_get_width(rawMain),
                  height = heif_image_handle_get_height(rawMain);
  if (width <= 0 || height <= 0 || width * height > kThumbMaxPixels) return std::nullopt;
  if (const THeifHandle thumbnail = CoveringThumbnail(rawMain, AFitSize)) {
    std::optional<TBitmap> small = DecodeHandle(thumbnail.get());
    int targetWidth = 0, targetHeight = 0;
    FitThumbSize(static_cast<int>(width), static_cast<int>(height), AFitSize, targetWidth, targetHeight);
    if (small && small->Width >= targetWidth && small->Height >= targetHeight) {
      // The target size follows the picture, not its thumbnail.
      small->SourceWidth = static_cast<int>(width);
      small->SourceHeight = static_cast<int>(height);
      return small;
    }
  }
  const TDecodeSlot slot;
  std::optional<TBitmap> bitmap = DecodeHandle(rawMain);
  if (!bitmap || bitmap->Empty()) return std::nullopt;
  return bitmap;
}

}  // namespace qv
