// HEIC, HEIF and AVIF pictures over real HTTP: listed as pictures, thumbnailed
// upright through libheif, shown in the viewer through a large JPEG rendition,
// and damaged files answered cleanly.
//
// Fixtures come from heif-enc (libheif-examples) where it can make them. It
// copies an Exif orientation but writes no rotation box (irot) of its own, so
// the turned pictures a phone makes are written here through libheif's encoder,
// which does.

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <turbojpeg.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "tests/support/Http.h"
#include "tests/support/JsonApi.h"
#include "tests/support/MediaTools.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

using TColour = std::array<int, 3>;
const TColour kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

struct TJpeg {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Rgb;
  TColour At(double AX, double AY) const {
    const int x = std::min(Width - 1, static_cast<int>(AX * Width));
    const int y = std::min(Height - 1, static_cast<int>(AY * Height));
    const unsigned char* p = &Rgb[(static_cast<std::size_t>(y) * Width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Width 0 when the bytes are no JPEG.
TJpeg DecodeJpeg(const std::string& ABytes) {
  TJpeg out;
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  auto* bytes = reinterpret_cast<const unsigned char*>(ABytes.data());
  int subsampling = 0, colorspace = 0, width = 0, height = 0;
  if (tjDecompressHeader3(h.get(), bytes, ABytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    return out;
  out.Rgb.resize(static_cast<std::size_t>(width) * height * 3);
  if (tjDecompress2(h.get(), bytes, ABytes.size(), out.Rgb.data(), width, 0, height, TJPF_RGB, 0) != 0)
    return out;
  out.Width = width;
  out.Height = height;
  return out;
}

::testing::AssertionResult Near(TColour AGot, TColour AWant) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(AGot[c] - AWant[c]) > 50)
      return ::testing::AssertionFailure()
             << "colour " << AGot[0] << "," << AGot[1] << "," << AGot[2] << " is not near " << AWant[0] << ","
             << AWant[1] << "," << AWant[2];
  return ::testing::AssertionSuccess();
}

// Exif data (TIFF header on) holding only the orientation tag.
std::string ExifTiff(int AOrientation) {
  return std::string("MM\0\x2A\0\0\0\x08", 8) + std::string("\0\x01", 2) +
         std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(AOrientation) +
         std::string("\0\0", 2) + std::string(4, '\0');
}

// The JPEG with an Exif segment holding only the orientation tag.
std::string WithExifOrientation(const std::string& AJpeg, int AOrientation) {
  const std::string payload = std::string("Exif\0\0", 6) + ExifTiff(AOrientation);
  const std::size_t length = payload.size() + 2;
  return AJpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         payload + AJpeg.substr(2);
}

// --- libheif's encoder, for what heif-enc cannot write ----------------------

struct THeifFree {
  void operator()(heif_context* A) const { heif_context_free(A); }
  void operator()(heif_image* A) const { heif_image_release(A); }
  void operator()(heif_encoder* A) const { heif_encoder_release(A); }
  void operator()(heif_encoding_options* A) const { heif_encoding_options_free(A); }
  void operator()(heif_image_handle* A) const { heif_image_handle_release(A); }
};
template <class T>
using THeifPtr = std::unique_ptr<T, THeifFree>;

using TPainter = std::function<TColour(int, int)>;

// The picture as stored, painted pixel by pixel.
THeifPtr<heif_image> Paint(int AWidth, int AHeight, const TPainter& APaint) {
  heif_image* raw = nullptr;
  EXPECT_EQ(heif_image_create(AWidth, AHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw).code,
            heif_error_Ok);
  THeifPtr<heif_image> image(raw);
  EXPECT_EQ(heif_image_add_plane(raw, heif_channel_interleaved, AWidth, AHeight, 8).code, heif_error_Ok);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const TColour c = APaint(x, y);
      for (int k = 0; k < 3; ++k) plane[y * stride + x * 3 + k] = static_cast<std::uint8_t>(c[k]);
    }
  return image;
}

THeifPtr<heif_image_handle> Encode(heif_context* AContext, heif_image* AImage,
                                   heif_orientation AOrientation) {
  heif_encoder* rawEncoder = nullptr;
  EXPECT_EQ(heif_context_get_encoder_for_format(AContext, heif_compression_HEVC, &rawEncoder).code,
            heif_error_Ok);
  THeifPtr<heif_encoder> encoder(rawEncoder);
  heif_encoder_set_lossy_quality(rawEncoder, 90);
  THeifPtr<heif_encoding_options> options(heif_encoding_options_alloc());
  options->image_orientation = AOrientation;
  heif_image_handle* handle = nullptr;
  EXPECT_EQ(heif_context_encode_image(AContext, AImage, rawEncoder, options.get(), &handle).code,
            heif_error_Ok);
  return THeifPtr<heif_image_handle>(handle);
}

// A HEIC whose stored picture is APaint, shown turned by AOrientation
// (irot/imir), with the Exif orientation a phone writes beside them, and
// optionally a stored thumbnail of its own (painted by AThumbPaint).
void WriteHeic(const fs::path& AFile, int AWidth, int AHeight, const TPainter& APaint, int AOrientation,
               int AThumbSize = 0, const TPainter& AThumbPaint = {}) {
  THeifPtr<heif_context> context(heif_context_alloc());
  const auto image = Paint(AWidth, AHeight, APaint);
  const auto handle = Encode(context.get(), image.get(), static_cast<heif_orientation>(AOrientation));
  const std::string exif = ExifTiff(AOrientation);
  EXPECT_EQ(
      heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(), static_cast<int>(exif.size()))
          .code,
      heif_error_Ok);
  if (AThumbSize > 0) {
    // A picture of its own, scaled into AThumbSize and stored as the thumbnail.
    const auto thumbImage = Paint(AWidth, AHeight, AThumbPaint);
    heif_encoder* rawEncoder = nullptr;
    EXPECT_EQ(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code,
              heif_error_Ok);
    THeifPtr<heif_encoder> encoder(rawEncoder);
    heif_image_handle* thumb = nullptr;
    EXPECT_EQ(heif_context_encode_thumbnail(context.get(), thumbImage.get(), handle.get(), rawEncoder,
                                            nullptr, AThumbSize, &thumb)
                  .code,
              heif_error_Ok);
    THeifPtr<heif_image_handle> release(thumb);
  }
  EXPECT_EQ(heif_context_write_to_file(context.get(), AFile.c_str()).code, heif_error_Ok);
}

// Blue with a red top-left corner, as stored.
TColour Corner(int AX, int AY) {
  return AX < 80 && AY < 60 ? kRed : kBlue;
}

bool Ffmpeg(const fs::path& AOut, const std::string& AInput) {
  return RunQuiet("ffmpeg -nostdin -y -loglevel error -f lavfi -i " + AInput + " -frames:v 1 -q:v 2 " +
                  ShellQuote(AOut));
}

// Fixtures are made once: x265 takes a while for the larger ones.
class HeifRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram("heif-enc") || !HaveProgram("ffmpeg") || !HaveProgram("convert")) return;
    heif_init(nullptr);
    FFiles = new TSandbox();
    const fs::path dir = FFiles->Path("photos");
    fs::create_directories(dir / "secret");
    fs::create_directories(dir / "only");
    const std::string corner = "color=c=blue:size=240x160,drawbox=x=0:y=0:w=80:h=60:color=red:t=fill";
    const fs::path jpeg = FFiles->Path("corner.jpg");
    bool ok = Ffmpeg(jpeg, corner) && Ffmpeg(dir / "wide.jpg", "color=c=red:size=2400x600") &&
              Ffmpeg(dir / "wide.tiff", "color=c=red:size=2400x600");
    FFiles->Write("exif6.jpg", WithExifOrientation(ReadFileBytes(jpeg), 6));
    const std::string enc = "heif-enc -q 90 ";
    ok =
        ok && RunQuiet(enc + ShellQuote(jpeg) + " -o " + ShellQuote(dir / "plain.heic")) &&
        RunQuiet(enc + ShellQuote(FFiles->Path("exif6.jpg")) + " -o " + ShellQuote(dir / "exif6.heif")) &&
        RunQuiet(enc + "-A " + ShellQuote(jpeg) + " -o " + ShellQuote(dir / "picture.avif")) &&
        RunQuiet(enc + ShellQuote(dir / "wide.jpg") + " -o " + ShellQuote(dir / "wide.heic")) &&
        RunQuiet(enc + ShellQuote(jpeg) + " -o " + ShellQuote(dir / "secret/hid.heic")) &&
        RunQuiet(enc + ShellQuote(jpeg) + " -o " + ShellQuote(dir / "only/IMG_0001.HEIC")) &&
        RunQuiet(enc + ShellQuote(jpeg) + " -o " + ShellQuote(dir / ".private.heic")) &&
        // Left half red, right half transparent.
        RunQuiet("convert -size 240x160 xc:none -fill red -draw 'rectangle 0,0 119,159' PNG32:" +
                 ShellQuote(FFiles->Path("half.png"))) &&
        RunQuiet(enc + "-A " + ShellQuote(FFiles->Path("half.png")) + " -o " + ShellQuote(dir / "half.avif"));
    for (int orientation : {2, 3, 6, 8})
      WriteHeic(dir / ("turned" + std::to_string(orientation) + ".heic"), 240, 160, Corner, orientation);
    WriteHeic(dir / "thumbed.heic", 240, 160, Corner, 1, 120, [](int, int) { return kGreen; });
    const std::string plain = ReadFileBytes(dir / "plain.heic");
    FFiles->Write("photos/truncated.heic", plain.substr(0, plain.size() * 2 / 3));
    std::string scrambled = plain;
    for (std::size_t i = scrambled.size() / 2; i < scrambled.size(); i += 3) scrambled[i] = '\x5A';
    FFiles->Write("photos/scrambled.heic", scrambled);
    FFiles->Write("photos/notaheic.heic", "this is no picture at all");
    FFiles->Write("photos/empty.heic", "");
    FReady = ok;
  }
  static void TearDownTestSuite() {
    delete FFiles;
    FFiles = nullptr;
  }

  void SetUp() override {
    if (!HaveProgram("heif-enc") || !HaveProgram("ffmpeg") || !HaveProgram("convert"))
      GTEST_SKIP() << "heif-enc, ffmpeg or convert missing";
    ASSERT_TRUE(FReady) << "fixtures could not be made";
    ASSERT_TRUE(Srv.Running()) << Srv.Server().LastError();
    Token = AddTestShare(FFiles->Path("photos"), {kPublicGroupId});
    HiddenList().SetHidden(FFiles->Path("photos/secret").string(), true);
  }

  THttpResult Thumb(const std::string& ARel, const std::string& AQuery = "") {
    return Client.Get("/t/" + Token + "/" + ARel + AQuery);
  }

  static inline TSandbox* FFiles = nullptr;
  static inline bool FReady = false;
  TServerFixture Srv;
  THttpClient Client{Srv.BaseUrl()};
  std::string Token;
};

TEST_F(HeifRoutes, ListedAsPicturesWithARenditionForTheViewer) {
  const auto r = Client.Get("/api/list?t=" + Token + "&p=&per=100");
  ASSERT_EQ(r.Status, 200) << r.Body;
  const ordered_json doc = JsonBody(r);
  std::map<std::string, ordered_json> items;
  for (const auto& item : doc["items"]) items[item["name"].get<std::string>()] = item;
  for (const char* name : {"plain.heic", "exif6.heif", "picture.avif", "turned6.heic", "truncated.heic"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(items.count(name));
    const ordered_json& item = items[name];
    EXPECT_EQ(item["cls"], "image");
    EXPECT_EQ(item["preview"], true);
    ASSERT_TRUE(item.contains("thumb"));
    const std::string thumb = item["thumb"];
    EXPECT_EQ(thumb.rfind("/t/" + Token + "/", 0), 0u) << thumb;
    // The browser shows AVIF itself; HEIC and HEIF only as the JPEG rendition.
    if (std::string(name).ends_with(".avif"))
      EXPECT_FALSE(item.contains("view"));
    else
      EXPECT_EQ(item["view"], thumb + "&s=2048");
  }
  EXPECT_FALSE(items["wide.jpg"].contains("view"));
  EXPECT_TRUE(items["wide.tiff"].contains("view"));
  EXPECT_FALSE(items.count(".private.heic"));
  // A folder of phone photos gets preview tiles and counts them as pictures.
  ASSERT_TRUE(items.count("only"));
  ASSERT_EQ(items["only"]["thumbs"].size(), 1u);
  EXPECT_NE(items["only"]["thumbs"][0].get<std::string>().find("/only/IMG_0001.HEIC"), std::string::npos);
  const ordered_json shares = JsonBody(Client.Get("/api/portal/list"));
  bool found = false;
  for (const auto& share : shares["items"]) {
    if (share["url"].get<std::string>().find(Token) == std::string::npos) continue;
    found = true;
    EXPECT_GE(share["images"].get<int>(), 10);
  }
  EXPECT_TRUE(found) << shares.dump();
}

TEST_F(HeifRoutes, ThumbnailsAreUprightJpegs) {
  struct TCase {
    std::string Rel;
    int Width, Height;
    double X, Y;  // where the red corner shows
  };
  const std::vector<TCase> cases = {
      {"plain.heic", 96, 64, 0.1, 0.1},
      {"picture.avif", 96, 64, 0.1, 0.1},
      // Exif alone does not turn a HEIF picture: its rotation boxes do.
      {"exif6.heif", 96, 64, 0.1, 0.1},
      {"turned2.heic", 96, 64, 0.9, 0.1},
      {"turned3.heic", 96, 64, 0.9, 0.9},
      {"turned6.heic", 64, 96, 0.9, 0.1},
      {"turned8.heic", 64, 96, 0.1, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rel);
    const auto r = Thumb(c.Rel, "?s=96");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    const TJpeg jpeg = DecodeJpeg(r.Body);
    EXPECT_EQ(jpeg.Width, c.Width);
    EXPECT_EQ(jpeg.Height, c.Height);
    if (jpeg.Width == 0) continue;
    EXPECT_TRUE(Near(jpeg.At(c.X, c.Y), kRed));
    EXPECT_TRUE(Near(jpeg.At(1 - c.X, 1 - c.Y), kBlue));
  }
  // Transparent parts come out white, as for every other picture.
  const TJpeg half = DecodeJpeg(Thumb("half.avif", "?s=96").Body);
  ASSERT_EQ(half.Width, 96);
  EXPECT_TRUE(Near(half.At(0.25, 0.5), kRed));
  EXPECT_TRUE(Near(half.At(0.75, 0.5), TColour{255, 255, 255}));
  // The folder card of phone photos shows them too.
  const auto card = Thumb("only", "?s=192");
  ASSERT_EQ(card.Status, 200) << card.Body;
  EXPECT_EQ(DecodeJpeg(card.Body).Width, 192);
}

TEST_F(HeifRoutes, StoredThumbnailServesSmallSizesOnly) {
  // The stored thumbnail (green, 120 x 80) covers a tile of up to 120 px;
  // larger sizes decode the picture itself.
  const TJpeg small = DecodeJpeg(Thumb("thumbed.heic", "?s=96").Body);
  ASSERT_EQ(small.Width, 96);
  EXPECT_EQ(small.Height, 64);
  EXPECT_TRUE(Near(small.At(0.5, 0.5), kGreen));
  const TJpeg large = DecodeJpeg(Thumb("thumbed.heic", "?s=192").Body);
  ASSERT_EQ(large.Width, 192);
  EXPECT_TRUE(Near(large.At(0.1, 0.1), kRed));
  EXPECT_TRUE(Near(large.At(0.9, 0.9), kBlue));
}

TEST_F(HeifRoutes, LargeRenditionForTheViewer) {
  struct TCase {
    std::string Rel;
    int Width, Height;
  };
  const std::vector<TCase> cases = {
      {"wide.heic?s=2048", 2048, 512},
      {"wide.heic?s=99999", 2048, 512},
      {"wide.heic", 320, 80},
      {"wide.tiff?s=2048", 2048, 512},
      // Pictures a browser shows itself keep the thumbnail limit.
      {"wide.jpg?s=2048", 1024, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rel);
    const auto r = Client.Get("/t/" + Token + "/" + c.Rel);
    ASSERT_EQ(r.Status, 200) << r.Body;
    const TJpeg jpeg = DecodeJpeg(r.Body);
    EXPECT_EQ(jpeg.Width, c.Width);
    EXPECT_EQ(jpeg.Height, c.Height);
    EXPECT_LT(r.Body.size(), 1024u * 1024u);
  }
  // Cached like any thumbnail: the second answer is the same file.
  EXPECT_EQ(Thumb("wide.heic", "?s=2048").Body, Thumb("wide.heic", "?s=2048").Body);
  // The download is still the original file.
  const auto original = Client.Get("/f/" + Token + "/wide.heic");
  EXPECT_EQ(original.Status, 200);
  EXPECT_EQ(original.Header("content-type"), "image/heic");
  EXPECT_EQ(original.Body, ReadFileBytes(FFiles->Path("photos/wide.heic")));
}

TEST_F(HeifRoutes, DamagedFilesAndAccessAnswerCleanly) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"truncated.heic", 415}, {"notaheic.heic", 415}, {"empty.heic", 415},          {"secret/hid.heic", 404},
      {".private.heic", 404},  {"../corner.jpg", 404}, {"missing.heic?s=2048", 404},
  };
  for (const auto& [rel, status] : cases) {
    SCOPED_TRACE(rel);
    const auto r = Thumb(rel, rel.find('?') == std::string::npos ? "?s=2048" : "");
    EXPECT_EQ(r.Status, status) << r.Body;
    EXPECT_NE(r.Body.find("\"ok\":false"), std::string::npos);
  }
  // Scrambled picture data decodes to something or to nothing, never to a
  // dead server.
  const auto scrambled = Thumb("scrambled.heic");
  EXPECT_TRUE(scrambled.Status == 200 || scrambled.Status == 415) << scrambled.Status;
  EXPECT_EQ(Thumb("plain.heic").Status, 200);
  // A share of another group: the same refusal as for every other thumbnail.
  const std::string closed = AddTestGroup("closed", false, "secret", {TGroupRight::grBrowse});
  const std::string locked = AddTestShare(FFiles->Path("photos"), {closed});
  EXPECT_EQ(Client.Get("/t/" + locked + "/plain.heic?s=2048").Status, 401);
}

TEST_F(HeifRoutes, ManyDecodesAtOnceAllAnswer) {
  // More full decodes than cores: the waiting ones are served in turn.
  const std::vector<std::string> files = {"plain.heic",   "turned2.heic", "turned3.heic", "turned6.heic",
                                          "turned8.heic", "exif6.heif",   "picture.avif", "truncated.heic"};
  std::vector<long> statuses(files.size() * 2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] {
      THttpClient client(Srv.BaseUrl());
      // Sizes no other test asks for, so that nothing comes from the cache.
      const int size = i < files.size() ? 640 : 1024;
      statuses[i] =
          client.Get("/t/" + Token + "/" + files[i % files.size()] + "?s=" + std::to_string(size)).Status;
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], files[i % files.size()] == "truncated.heic" ? 415 : 200)
        << files[i % files.size()];
}

}  // namespace
}  // namespace qv::test
