// The provider for everything the picture decoders do not take: a drawn card
// for a folder, the first page of a PDF (Poppler) and pictures from media
// files (FFmpeg).

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/Index.h"
#include "core/Mime.h"
#include "media/ThumbImage.h"
#include "media/Thumbs.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Previews drawn on a folder card, and the card's look.
constexpr int kFolderPreviewCount = 4;
constexpr std::uint8_t kFolderColour[3] = {0xF2, 0xC2, 0x4E};

// Poppler keeps process-wide state that is not safe to enter from several
// request threads at once.
std::mutex& PopplerLock() {
  static std::mutex lock;
  return lock;
}

void IgnorePopplerMessage(const std::string&, void*) {}

std::optional<TBitmap> RenderPdfPage(const std::string& APath, int ASize) {
  std::lock_guard guard(PopplerLock());
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(IgnorePopplerMessage, nullptr); });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(APath));
  if (!doc || doc->is_locked() || doc->pages() < 1) return std::nullopt;
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return std::nullopt;
  const poppler::rectf box = page->page_rect();
  const double longest = std::max(box.width(), box.height());
  if (longest <= 0) return std::nullopt;
  const double dpi = 72.0 * ASize / longest;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_paper_color(0xFFFFFFFF);
  const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || image.format() != poppler::image::format_argb32) return std::nullopt;
  // ARGB words in host order: B, G, R, A bytes on a little-endian machine.
  const TBitmap bitmap =
      BitmapOnWhite(reinterpret_cast<const std::uint8_t*>(image.const_data()), image.width(), image.height(),
                    image.bytes_per_row(), {2, 1, 0, 3}, true);
  return FitBitmap(bitmap, ASize);  // rounding of the page size may overshoot by a pixel
}

std::optional<TBitmap> PreviewOfFile(const std::string& APath, int ABox) {
  if (FileClassOf(APath) == fcImage)
    if (auto bitmap = LoadPictureBitmap(APath, ABox))
      return OrientBitmap(FitBitmap(*bitmap, ABox), bitmap->Orientation);
  return ShellThumbnail(APath, ABox);
}

void Fill(TBitmap& ACard, const std::uint8_t AColour[3]) {
  for (std::size_t i = 0; i < ACard.Pixels.size(); i += 3) std::copy(AColour, AColour + 3, &ACard.Pixels[i]);
}

void DrawAt(TBitmap& ACard, const TBitmap& ATile, int ALeft, int ATop) {
  for (int y = 0; y < ATile.Height; ++y)
    std::copy_n(&ATile.Pixels[static_cast<std::size_t>(y) * ATile.Width * 3], ATile.Width * 3,
                &ACard.Pixels[(static_cast<std::size_t>(ATop + y) * ACard.Width + ALeft) * 3]);
}

// Up to four previews of the folder's files on a folder-coloured square, one
// per cell (one cell for one preview, two side by side for two, else 2 x 2).
std::optional<TBitmap> FolderCard(const std::string& AFolder, int ASize) {
  const int margin = std::max(2, ASize / 24);
  std::vector<TBitmap> tiles;
  // The card is cached for every visitor alike: it shows what a guest sees of
  // the folder, never a link that leads out of it (unless followSymlinks).
  const std::vector<std::string> previews =
      CollectPreviews(AFolder, kFolderPreviewCount, kPreviewVisitBudget);
  const int columns = previews.size() > 1 ? 2 : 1;
  const int rows = previews.size() > 2 ? 2 : 1;
  const int cellWidth = (ASize - margin * (columns + 1)) / columns;
  const int cellHeight = (ASize - margin * (rows + 1)) / rows;
  for (const std::string& relative : previews) {
    const std::string file = (fs::path(AFolder) / relative).string();
    if (auto tile = PreviewOfFile(file, std::min(cellWidth, cellHeight))) tiles.push_back(std::move(*tile));
  }
  if (tiles.empty()) return std::nullopt;
  TBitmap card;
  card.Width = card.Height = ASize;
  card.Pixels.resize(static_cast<std::size_t>(ASize) * ASize * 3);
  Fill(card, kFolderColour);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int column = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
    if (row >= rows) break;
    const TBitmap& tile = tiles[i];
    const int left = margin + column * (cellWidth + margin) + (cellWidth - tile.Width) / 2;
    const int top = margin + row * (cellHeight + margin) + (cellHeight - tile.Height) / 2;
    DrawAt(card, tile, left, top);
  }
  return card;
}

}  // namespace

std::optional<TBitmap> ShellThumbnail(const std::string& APath, int ASize) {
  try {
    std::error_code ec;
    if (fs::is_directory(APath, ec)) return FolderCard(APath, ASize);
    if (!fs::is_regular_file(APath, ec)) return std::nullopt;
    // FFmpeg reads a still picture whole, as one packet.
    if (FileClassOf(APath) == fcImage && fs::file_size(APath, ec) > kThumbMaxPictureBytes)
      return std::nullopt;
    std::optional<TBitmap> bitmap =
        FileClassOf(APath) == fcPdf ? RenderPdfPage(APath, ASize) : DecodeMediaPicture(APath, ASize);
    if (!bitmap || bitmap->Empty()) return std::nullopt;
    return bitmap;
  } catch (const std::exception&) {
    return std::nullopt;  // a provider failure only means "no thumbnail"
  }
}

}  // namespace qv
