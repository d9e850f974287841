// Compositing and area-averaging resize for thumbnails.

#include "media/ThumbImage.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv {

namespace {

// Output pixel i of a box resize covers source pixels [i*scale, (i+1)*scale);
// each touched source pixel weighs by the part of it that is covered.
struct TTaps {
  // Reducing 5 pixels to 2 gives a scale of 2.5. Output 0 covers [0, 2.5) and gets First 0, Count
  // 3 and weights 0.4, 0.4, 0.2; output 1 covers [2.5, 5) and gets First 2, Count 3 and weights
  // 0.2, 0.4, 0.4. Source pixel 2 is shared by both.
  std::vector<int> First;
  std::vector<int> Count;
  std::vector<float> Weights;  // Count[i] weights per output pixel, in order
};

// Dividing each covered length by the scale makes the weights of one output pixel add up to 1, so
// a flat area keeps its brightness.
TTaps BoxTaps(int ASource, int ATarget) {
  TTaps taps;
  const double scale = static_cast<double>(ASource) / ATarget;
  for (int i = 0; i < ATarget; ++i) {
    // Capped at ASource, since rounding in (i + 1) * scale could otherwise reach past the last
    // source pixel.
    const double from = i * scale, to = std::min<double>(ASource, (i + 1) * scale);
    const int first = static_cast<int>(from);
    const int last = std::min(ASource, static_cast<int>(std::ceil(to)));
    taps.First.push_back(first);
    taps.Count.push_back(last - first);
    for (int j = first; j < last; ++j)
      taps.Weights.push_back(
          static_cast<float>((std::min<double>(to, j + 1) - std::max<double>(from, j)) / scale));
  }
  return taps;
}

}  // namespace

namespace {

// Each pixel is read whole before its three bytes are written, and pixel i's
// output ends before pixel i+1's input starts: ADst may be ASrc.
void BlendOnWhite(const std::uint8_t* ASrc, std::uint8_t* ADst, int AWidth, int AHeight, int AStride,
                  TPixelOrder AOrder, bool APremultiplied) {
  std::uint8_t* dst = ADst;
  for (int y = 0; y < AHeight; ++y) {
    // The row start is recomputed from the stride, which skips any padding; dst simply runs on, as
    // the output rows have none.
    const std::uint8_t* src = ASrc + static_cast<std::ptrdiff_t>(y) * AStride;
    for (int x = 0; x < AWidth; ++x, src += 4, dst += 3) {
      const int a = src[AOrder.A];
      const int channels[3] = {src[AOrder.R], src[AOrder.G], src[AOrder.B]};
      for (int c = 0; c < 3; ++c) {
        // Both cases are brought to 255 times the final value, so one formula with 127 added for
        // rounding serves them. Straight colour 100 at alpha 128 gives (12800 + 32385 + 127) / 255
        // = 177. The cap matters for premultiplied input whose colour exceeds its alpha: 200 at
        // alpha 100 would give 355.
        const int colour = APremultiplied ? channels[c] * 255 : channels[c] * a;
        dst[c] = static_cast<std::uint8_t>(std::min(255, (colour + 255 * (255 - a) + 127) / 255));
      }
    }
  }
}

}  // namespace

TBitmap BitmapOnWhite(const std::uint8_t* AData, int AWidth, int AHeight, int AStride, TPixelOrder AOrder,
                      bool APremultiplied) {
  TBitmap out;
  out.Width = AWidth;
  out.Height = AHeight;
  out.Pixels.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  BlendOnWhite(AData, out.Pixels.data(), AWidth, AHeight, AStride, AOrder, APremultiplied);
  return out;
}

TBitmap BitmapOnWhite(std::vector<std::uint8_t>&& ARgba, int AWidth, int AHeight, TPixelOrder AOrder,
                      bool APremultiplied) {
  const std::size_t pixels = static_cast<std::size_t>(AWidth) * AHeight;
  if (ARgba.size() < pixels * 4) throw std::logic_error("fewer pixels than the picture's size");
  // Source and destination are the same buffer, which works because the rows are unpadded and the
  // output never overtakes the input.
  BlendOnWhite(ARgba.data(), ARgba.data(), AWidth, AHeight, AWidth * 4, AOrder, APremultiplied);
  // Cut down only after blending, when the last quarter is no longer needed. Shrinking a vector
  // does not reallocate, so no second buffer appears.
  ARgba.resize(pixels * 3);
  TBitmap out;
  out.Width = AWidth;
  out.Height = AHeight;
  out.Pixels = std::move(ARgba);
  return out;
}

// Works one output row at a time: the source rows it covers are summed into a single float row,
// which is then reduced across its width. Only that row is held as floats, never the whole
// picture.
TBitmap ScaleBitmap(const TBitmap& ASource, int AWidth, int AHeight) {
  if (AWidth == ASource.Width && AHeight == ASource.Height) return ASource;
  if (AWidth > ASource.Width || AHeight > ASource.Height) throw std::logic_error("thumbnails never enlarge");
  const TTaps cols = BoxTaps(ASource.Width, AWidth);
  const TTaps rows = BoxTaps(ASource.Height, AHeight);
  TBitmap out;
  out.Width = AWidth;
  out.Height = AHeight;
  out.Pixels.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  const std::size_t srcRow = static_cast<std::size_t>(ASource.Width) * 3;
  std::vector<float> line(srcRow);
  // Weights lie end to end for all output rows, so this index runs on through the whole picture
  // and must advance once per source row used.
  std::size_t rowWeight = 0;
  for (int y = 0; y < AHeight; ++y) {
    // Source rows of this output row, summed by weight.
    std::fill(line.begin(), line.end(), 0.0f);
    for (int k = 0; k < rows.Count[y]; ++k) {
      const float w = rows.Weights[rowWeight++];
      const std::uint8_t* src = ASource.Pixels.data() + (rows.First[y] + k) * srcRow;
      for (std::size_t i = 0; i < srcRow; ++i) line[i] += w * src[i];
    }
    std::uint8_t* dst = out.Pixels.data() + static_cast<std::size_t>(y) * AWidth * 3;
    // Starts again for each output row, because every row uses the same column weights.
    std::size_t colWeight = 0;
    for (int x = 0; x < AWidth; ++x, dst += 3) {
      float sum[3] = {0, 0, 0};
      for (int k = 0; k < cols.Count[x]; ++k) {
        const float w = cols.Weights[colWeight++];
        const float* px = &line[(cols.First[x] + k) * 3];
        sum[0] += w * px[0];
        sum[1] += w * px[1];
        sum[2] += w * px[2];
      }
      // The cast truncates, so 0.5 is added to round to nearest: 200.6 becomes 201. The clamp
      // absorbs float error at the ends of the range.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

// Goes through the output pixels and looks up the source pixel (sx, sy) for each, so every output
// pixel is written exactly once.
TBitmap OrientBitmap(const TBitmap& ASource, int AOrientation) {
  if (AOrientation < 2 || AOrientation > 8) return ASource;
  const int w = ASource.Width, h = ASource.Height;
  // Orientations 5 to 8 exchange rows and columns, so the sides swap; the number of pixels stays
  // the same.
  const bool transposed = AOrientation >= 5;
  TBitmap out;
  out.Width = transposed ? h : w;
  out.Height = transposed ? w : h;
  out.Pixels.resize(ASource.Pixels.size());
  for (int dy = 0; dy < out.Height; ++dy) {
    for (int dx = 0; dx < out.Width; ++dx) {
      int sx = dx, sy = dy;
      switch (AOrientation) {
        case 2:
          sx = w - 1 - dx;
          break;
        case 3:
          sx = w - 1 - dx;
          sy = h - 1 - dy;
          break;
        case 4:
          sy = h - 1 - dy;
          break;
        case 5:
          sx = dy;
          sy = dx;
          break;
        // A quarter turn clockwise. For a 3x2 source the output is 2x3: its pixel (0, 0) comes
        // from (0, 1), the bottom left, and (1, 0) from (0, 0), the top left.
        case 6:
          sx = dy;
          sy = h - 1 - dx;
          break;
        case 7:
          sx = w - 1 - dy;
          sy = h - 1 - dx;
          break;
        // A quarter turn counter-clockwise: the top right source pixel ends up at the top left.
        case 8:
          sx = w - 1 - dy;
          sy = dx;
          break;
      }
      const std::uint8_t* src = &ASource.Pixels[(static_cast<std::size_t>(sy) * w + sx) * 3];
      std::uint8_t* dst = &out.Pixels[(static_cast<std::size_t>(dy) * out.Width + dx) * 3];
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return out;
}

int JpegOrientation(const unsigned char* AData, std::size_t ASize) {
  // The Exif segment sits in the first 64 KiB; the rest is picture data.
  constexpr std::size_t kHeaderBytes = 70 * 1024;
  ExifData* exif = exif_data_new();
  if (!exif) return 1;
  // Options act while the data is loaded, so they must be set before exif_data_load_data.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(exif, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data(exif, AData, static_cast<unsigned int>(std::min(ASize, kHeaderBytes)));
  int orientation = 1;
  // Format, count and data are checked before the two bytes are read, since the entry comes from
  // the file. The entry belongs to exif, so its value is copied out before the unref below.
  if (ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data)
    orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
  exif_data_unref(exif);
  // A stored value outside 1 to 8 counts as no orientation.
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// FitThumbSize must not return a side longer than the source's, as ScaleBitmap throws on
// enlargement.
TBitmap FitBitmap(const TBitmap& ASource, int ABox) {
  int width = 0, height = 0;
  FitThumbSize(ASource.Width, ASource.Height, ABox, width, height);
  return ScaleBitmap(ASource, width, height);
}

}  // namespace qv
