// The picture decoders: JPEG (libjpeg-turbo, reduced in the DCT domain when
// only a thumbnail is wanted), PNG (libpng), TIFF (libtiff), BMP and ICO
// (FFmpeg); HEIF and AVIF live in ThumbHeif.cpp.

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

#include "core/FileDescriptor.h"
#include "core/Mime.h"
#include "media/ThumbImage.h"
#include "media/Thumbs.h"

namespace qv {

namespace {

bool TooLarge(long long AWidth, long long AHeight) {
  return AWidth <= 0 || AHeight <= 0 || AWidth * AHeight > kThumbMaxPixels;
}

// The file's bytes, or none when it is larger than kThumbMaxPictureBytes. Read, not
// mapped: a file cut short while mapped would kill the process.
std::optional<std::string> ReadJpegFile(const std::string& APath) {
  const TFd fd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > kThumbMaxPictureBytes)
    return std::nullopt;
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);  // shorter when cut meanwhile: decoded as far as it goes
  return data;
}

// The smallest DCT scale whose output still covers the fitted thumbnail, so
// the final reduction always averages real pixels.
tjscalingfactor ChooseJpegScale(int AWidth, int AHeight, int AFitSize) {
  tjscalingfactor best{1, 1};
  if (AFitSize <= 0) return best;
  int targetWidth = 0, targetHeight = 0;
  FitThumbSize(AWidth, AHeight, AFitSize, targetWidth, targetHeight);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    if (TJSCALED(AWidth, f) < targetWidth || TJSCALED(AHeight, f) < targetHeight) continue;
    if (static_cast<long long>(f.num) * best.denom < static_cast<long long>(best.num) * f.denom) best = f;
  }
  return best;
}

// Adobe writes CMYK JPEGs inverted; libjpeg hands the stored values back.
TBitmap CmykToBitmap(const std::vector<std::uint8_t>& ACmyk, int AWidth, int AHeight) {
  TBitmap out;
  out.Width = AWidth;
  out.Height = AHeight;
  out.Pixels.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(AWidth) * AHeight; i < n; ++i) {
    const int k = ACmyk[i * 4 + 3];
    for (int c = 0; c < 3; ++c) out.Pixels[i * 3 + c] = static_cast<std::uint8_t>(ACmyk[i * 4 + c] * k / 255);
  }
  return out;
}

std::optional<TBitmap> LoadJpeg(const std::string& APath, int AFitSize) {
  const std::optional<std::string> data = ReadJpegFile(APath);
  if (!data || data->empty()) return std::nullopt;
  const unsigned long size = data->size();
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  // The whole picture, not the reduced decode, is what counts: a progressive
  // file keeps every coefficient of the full size while it decodes.
  if (TooLarge(width, height)) return std::nullopt;
  const tjscalingfactor scale = ChooseJpegScale(width, height, AFitSize);
  const int scaledWidth = TJSCALED(width, scale), scaledHeight = TJSCALED(height, scale);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = cmyk ? TJPF_CMYK : TJPF_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(scaledWidth) * scaledHeight *
                                   tjPixelSize[format]);
  // A warning (for example a truncated file) still leaves a usable picture.
  if (tjDecompress2(handle.get(), bytes, size, pixels.data(), scaledWidth, 0, scaledHeight, format, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)
    return std::nullopt;
  TBitmap bitmap;
  if (cmyk) {
    bitmap = CmykToBitmap(pixels, scaledWidth, scaledHeight);
  } else {
    bitmap.Width = scaledWidth;
    bitmap.Height = scaledHeight;
    bitmap.Pixels = std::move(pixels);
  }
  bitmap.SourceWidth = width;
  bitmap.SourceHeight = height;
  bitmap.Orientation = JpegOrientation(bytes, size);
  return bitmap;
}

std::optional<TBitmap> LoadPng(const std::string& APath) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, APath.c_str())) return std::nullopt;
  std::unique_ptr<png_image, void (*)(png_imagep)> guard(&image, png_image_free);
  if (TooLarge(image.width, image.height)) return std::nullopt;
  // Blended here rather than by libpng, which mixes in linear light: every
  // decoder then puts a half-transparent pixel on white the same way.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  return BitmapOnWhite(std::move(rgba), width, height, {0, 1, 2, 3});
}

std::optional<TBitmap> LoadTiff(const std::string& APath) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  });
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(APath.c_str(), "r"), TIFFClose);
  if (!tiff) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (TooLarge(width, height)) return std::nullopt;
  // Bytes from operator new, aligned for the 32-bit words libtiff writes.
  std::vector<std::uint8_t> raster(static_cast<std::size_t>(width) * height * 4);
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, reinterpret_cast<std::uint32_t*>(raster.data()),
                                 ORIENTATION_TOPLEFT, 0))
    return std::nullopt;
  // Words of A<<24|B<<16|G<<8|R, alpha associated: in memory R, G, B, A on a
  // little-endian machine and A, B, G, R on a big-endian one.
  constexpr TPixelOrder kOrder =
      std::endian::native == std::endian::little ? TPixelOrder{0, 1, 2, 3} : TPixelOrder{3, 2, 1, 0};
  return BitmapOnWhite(std::move(raster), static_cast<int>(width), static_cast<int>(height), kOrder, true);
}

}  // namespace

bool IsPictureFormat(const std::string& APath) {
  static const std::array<const char*, 12> kExtensions = {".bmp", ".ico",  ".wmf", ".emf",  ".tif",  ".tiff",
                                                          ".jpg", ".jpeg", ".png", ".heic", ".heif", ".avif"};
  const std::string ext = ExtensionOf(APath);
  for (const char* known : kExtensions)
    if (ext == known) return true;
  return false;
}

std::optional<TBitmap> LoadPictureBitmap(const std::string& APath, int AFitSize) {
  if (!IsPictureFormat(APath)) return std::nullopt;
  const std::string ext = ExtensionOf(APath);
  std::optional<TBitmap> bitmap;
  try {
    if (ext == ".jpg" || ext == ".jpeg")
      bitmap = LoadJpeg(APath, AFitSize);
    else if (ext == ".png")
      bitmap = LoadPng(APath);
    else if (ext == ".tif" || ext == ".tiff")
      bitmap = LoadTiff(APath);
    else if (ext == ".bmp" || ext == ".ico")
      bitmap = DecodeMediaPicture(APath, 0);
    else if (ext == ".heic" || ext == ".heif" || ext == ".avif")
      bitmap = LoadHeif(APath, AFitSize);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or damaged: the shell provider may still try
  }
  if (!bitmap || bitmap->Empty()) return std::nullopt;
  return bitmap;
}

}  // namespace qv
