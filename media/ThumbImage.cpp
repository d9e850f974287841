// Compositing and area-averaging resize for thumbnails.

#include "media/ThumbImage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv {

namespace {

// Output pixel i of a box resize covers source pixels [i*scale, (i+1)*scale);
// each touched source pixel weighs by the part of it that is covered.
struct TTaps {
  std::vector<int> First;
  std::vector<int> Count;
  std::vector<float> Weights;  // Count[i] weights per output pixel, in order
};

TTaps BoxTaps(int ASource, int ATarget) {
  TTaps taps;
  const double scale = static_cast<double>(ASource) / ATarget;
  for (int i = 0; i < ATarget; ++i) {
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

TBitmap BitmapOnWhite(const std::uint8_t* AData, int AWidth, int AHeight, int AStride, TPixelOrder AOrder,
                      bool APremultiplied) {
  TBitmap out;
  out.Width = AWidth;
  out.Height = AHeight;
  out.Pixels.resize(static_cast<std::size_t>(AWidth) * AHeight * 3);
  std::uint8_t* dst = out.Pixels.data();
  for (int y = 0; y < AHeight; ++y) {
    const std::uint8_t* src = AData + static_cast<std::ptrdiff_t>(y) * AStride;
    for (int x = 0; x < AWidth; ++x, src += 4, dst += 3) {
      const int a = src[AOrder.A];
      const int channels[3] = {src[AOrder.R], src[AOrder.G], src[AOrder.B]};
      for (int c = 0; c < 3; ++c) {
        const int colour = APremultiplied ? channels[c] * 255 : channels[c] * a;
        dst[c] = static_cast<std::uint8_t>(std::min(255, (colour + 255 * (255 - a) + 127) / 255));
      }
    }
  }
  return out;
}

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
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

TBitmap FitBitmap(const TBitmap& ASource, int ABox) {
  int width = 0, height = 0;
  FitThumbSize(ASource.Width, ASource.Height, ABox, width, height);
  return ScaleBitmap(ASource, width, height);
}

}  // namespace qv
