/*
 * Generates pictures, clips, songs and PDFs in a sandbox, asks the thumbnail code for each, then
 * decodes the JPEG it returns and compares its size and its colours at fractional points. The
 * sources come from ffmpeg or from bytes put together by hand, and a cached thumbnail is expected
 * under the data directory that the fixture points into the sandbox. Cache behaviour is read from
 * counters and from the folder itself. The program-wide operator new is replaced as well, and a
 * shared flag and maximum let one test measure the largest single request made while it watches.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "media/ThumbCache.h"
#include "media/Thumbs.h"
#include "tests/support/MediaTools.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::ShellQuote;
namespace fs = std::filesystem;

// The allocations of one call are watched through the program's own
// operator new: a request this large is refused (as a machine without the
// memory would) and remembered, so a missing bound shows without taking it.
namespace {
// Stays off except around the measured calls, because the replaced operator new serves the whole
// program, the test framework included.
std::atomic<bool> gWatchNew{false};
// Grows only while the flag is on. The test sets it back to 0 before each file, so one file's
// maximum does not count against the next.
std::atomic<std::size_t> gLargestNew{0};
// 64 << 20 is 67,108,864 bytes, and a request of exactly this size is already refused. The 200 MB
// and 1.6 GB cases below lie well above it.
constexpr std::size_t kRefusedNew = std::size_t(64) << 20;
}  // namespace

// Kept out of line: inlined, the compiler would see free() meet new.
[[gnu::noinline]] void* operator new(std::size_t ASize) {
  if (gWatchNew.load(std::memory_order_relaxed)) {
    // A failed exchange reloads seen with the current maximum, so the loop ends once this size is
    // stored or another thread has stored one at least as large.
    std::size_t seen = gLargestNew.load();
    while (seen < ASize && !gLargestNew.compare_exchange_weak(seen, ASize)) {
    }
    // Thrown after the size is recorded, so the request still shows in the maximum even if a
    // decoder catches the exception and returns nothing.
    if (ASize >= kRefusedNew) throw std::bad_alloc();
  }
  // malloc(0) may return null, but operator new has to return a usable pointer or throw, so a zero
  // size asks for one byte.
  if (void* p = std::malloc(ASize ? ASize : 1)) return p;
  throw std::bad_alloc();
}
// Has to release with free, because the matching operator new takes its memory from malloc.
[[gnu::noinline]] void operator delete(void* APointer) noexcept {
  std::free(APointer);
}
[[gnu::noinline]] void operator delete(void* APointer, std::size_t) noexcept {
  std::free(APointer);
}

namespace {

// Holds rows from the top down at three bytes a pixel with no padding between rows, the layout
// that At() indexes. At() needs a picture of at least one pixel.
struct TJpegInfo {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Rgb;
  // Colour at a point given in fractions of the width and height.
  std::array<int, 3> At(double AX, double AY) const {
    // A fraction of 1.0 would fall one past the last column, so it is held to Width - 1: with a
    // width of 320, 0.75 gives column 240 and 1.0 gives 319.
    const int x = std::min(Width - 1, static_cast<int>(AX * Width));
    const int y = std::min(Height - 1, static_cast<int>(AY * Height));
    const unsigned char* p = &Rgb[(static_cast<std::size_t>(y) * Width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Decodes a JPEG on its own, so sizes and colours are read back from the file.
TJpegInfo ReadJpeg(const std::string& AFile) {
  const std::string data = ReadFileBytes(AFile);
  TJpegInfo info;
  tjhandle h = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // EXPECT is used here because ASSERT returns without a value, which a function returning
  // TJpegInfo cannot do.
  EXPECT_EQ(tjDecompressHeader3(h, bytes, data.size(), &info.Width, &info.Height, &subsampling, &colorspace),
            0);
  info.Rgb.resize(static_cast<std::size_t>(info.Width) * info.Height * 3);
  // The pitch of 0 after the width means tightly packed rows of Width * 3 bytes, which matches the
  // buffer size and the indexing in At().
  EXPECT_EQ(tjDecompress2(h, bytes, data.size(), info.Rgb.data(), info.Width, 0, info.Height, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  return info;
}

::testing::AssertionResult Near(std::array<int, 3> AGot, std::array<int, 3> AWant) {
  // JPEG and video coding shift colours a little, so each channel may be off by up to and
  // including 40. Against a wanted 128, a value of 168 passes and 169 fails.
  for (int c = 0; c < 3; ++c)
    if (std::abs(AGot[c] - AWant[c]) > 40)
      return ::testing::AssertionFailure()
             << "colour " << AGot[0] << "," << AGot[1] << "," << AGot[2] << " is not near " << AWant[0] << ","
             << AWant[1] << "," << AWant[2];
  return ::testing::AssertionSuccess();
}

const std::array<int, 3> kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kWhite{255, 255, 255};

// A one-page PDF of APoints x 100 points: red left half, blue right half.
std::string MakePdf(int AWidth) {
  // For a width of 200 this fills 0 0 100 100 in red and 100 0 100 100 in blue. The halves use
  // integer division, so an odd width would leave a strip of one point unpainted.
  const std::string content = "1 0 0 rg 0 0 " + std::to_string(AWidth / 2) + " 100 re f 0 0 1 rg " +
                              std::to_string(AWidth / 2) + " 0 " + std::to_string(AWidth / 2) + " 100 re f";
  // The order matters: entry i becomes object i + 1, and the references 2 0 R, 3 0 R and 4 0 R
  // inside the texts rely on those numbers.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(AWidth) + " 100] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the table has to point at the object's first
    // byte. The first offset is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table starts with the reserved entry for object 0, so its count is one more than the
  // number of objects: 5 for the four above.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // A table entry is exactly 20 bytes: ten digits, a space, five digits, a space, the letter n,
    // a space and a newline. Readers may jump to an entry by its number, so the trailing space has
    // to stay.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The framework builds a new fixture for each test, so each one has its own FBox. Picture() goes
// through Ffmpeg(), which writes into that box.
class Thumbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is then not run, so the tests need
    // no check for ffmpeg themselves.
    if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    SetDataDirectoryOverride(FBox.Path("data").string());
  }
  // Runs ffmpeg with the arguments before the output file.
  fs::path Ffmpeg(const std::string& AName, const std::string& AArgs) {
    const fs::path out = FBox.Path(AName);
    // Names may contain folders, such as album/sub/b.jpg, and ffmpeg does not create missing
    // parents.
    fs::create_directories(out.parent_path());
    // The output comes last, so ffmpeg picks the format from its extension and AArgs can end with
    // options for the output. -nostdin keeps it from reading the terminal, and -y overwrites
    // without asking.
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error " + AArgs + " " + ShellQuote(out);
    EXPECT_TRUE(qv::test::RunQuiet(cmd)) << cmd;
    return out;
  }
  fs::path Picture(const std::string& AName, const std::string& AColour, int AWidth, int AHeight,
                   const std::string& AExtra = "") {
    return Ffmpeg(AName, "-f lavfi -i color=c=" + AColour + ":size=" + std::to_string(AWidth) + "x" +
                             std::to_string(AHeight) + ",format=rgba -frames:v 1 " + AExtra);
  }
  qv::test::TSandbox FBox;
};

}  // namespace

TEST(ThumbSize, QueryValueIsClamped) {
  // Whole numbers are clamped to 48..1024, which is why -5 gives 48. Text that is not entirely a
  // number gives 320, and so does a number too large for an int: 99999999999 is not clamped to
  // 1024.
  const std::vector<std::pair<std::string, int>> cases = {
      {"10", 48}, {"5000", 1024}, {"x", 320}, {"", 320},      {"320", 320},
      {"48", 48}, {"1024", 1024}, {"-5", 48}, {"12abc", 320}, {"99999999999", 320},
  };
  for (const auto& [text, size] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ThumbSizeFromQuery(text), size);
  }
}

TEST(ThumbSize, RequestsRoundUpToFewSteps) {
  // A size goes up to the next step and a size equal to a step stays: 96 gives 96, 97 gives 192.
  // The limit caps the result, so 1500 gives 1024 under a limit of 1024, while 1025 may reach 2048
  // under the higher one.
  const std::vector<std::tuple<int, int, int>> cases = {
      // size, limit, step
      {48, 1024, 96},     {96, 1024, 96},     {97, 1024, 192},    {200, 1024, 320},
      {320, 1024, 320},   {321, 1024, 640},   {512, 1024, 640},   {1000, 1024, 1024},
      {1024, 1024, 1024}, {1025, 2048, 2048}, {2048, 2048, 2048}, {1500, 1024, 1024},
  };
  for (const auto& [size, limit, step] : cases) {
    SCOPED_TRACE(std::to_string(size) + " up to " + std::to_string(limit));
    EXPECT_EQ(ThumbStep(size, limit), step);
  }
  // Walks through all permitted sizes with the default limit. However many sizes are asked for,
  // they fall into five steps.
  std::set<int> steps;
  for (int size = kThumbMinSize; size <= kThumbMaxSize; ++size) steps.insert(ThumbStep(size));
  EXPECT_EQ(steps.size(), 5u);
}

TEST_F(Thumbs, SizesClampAndNeverEnlarge) {
  const auto wide = Picture("wide.jpg", "red", 4000, 1000);
  const auto tall = Picture("tall.png", "blue", 2000, 3000);
  const auto small = Picture("small.jpg", "0x00FF00", 100, 50);
  const auto huge = Picture("huge.jpg", "red", 6000, 4000);
  struct TCase {
    fs::path File;
    int Size, Width, Height;
    std::array<int, 3> Colour;
  };
  // The size is first raised to its step, which then becomes the longer side. Asking 500 of the
  // 6000 x 4000 picture gives 640 wide and 4000 * 640 / 6000 = 426.7, rounded to 427. The 100 x 50
  // picture keeps its size at any step.
  const std::vector<TCase> cases = {
      {wide, 320, 320, 80, kRed},   {wide, 10, 96, 24, kRed},      {wide, 5000, 1024, 256, kRed},
      {tall, 320, 213, 320, kBlue}, {small, 320, 100, 50, kGreen}, {small, 1024, 100, 50, kGreen},
      {huge, 320, 320, 213, kRed},  {huge, 48, 96, 64, kRed},      {huge, 1024, 1024, 683, kRed},
      {huge, 500, 640, 427, kRed},  {wide, 1000, 1024, 256, kRed}, {tall, 97, 128, 192, kBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File.filename().string() + " at " + std::to_string(c.Size));
    const std::string thumb = GetThumbnail(c.File.string(), c.Size);
    // Stops the test here, because the lines below read the file that the name points to.
    ASSERT_FALSE(thumb.empty());
    const TJpegInfo info = ReadJpeg(thumb);
    EXPECT_EQ(info.Width, c.Width);
    EXPECT_EQ(info.Height, c.Height);
    EXPECT_TRUE(Near(info.At(0.5, 0.5), c.Colour));
  }
}

TEST_F(Thumbs, EveryDecoderAndTransparencyOnWhite) {
  struct TCase {
    fs::path File;
    std::array<int, 3> Colour;
  };
  // Transparent parts are blended onto white: blue at half alpha gives 0.5 * 0 + 0.5 * 255, about
  // 128, for red and green, and 255 for blue. The GIF needs a palette with a reserved transparent
  // entry to come out clear. The name "100% p.bmp" takes a percent sign and a space through the
  // path handling.
  const std::vector<TCase> cases = {
      {Picture("p.png", "red", 300, 200), kRed},
      {Picture("clear.png", "red@0.0", 300, 200), kWhite},
      {Picture("half.png", "blue@0.5", 300, 200), {128, 128, 255}},
      {Ffmpeg("clear.gif",
              "-f lavfi -i color=c=red@0.0:size=300x200:d=0.1,format=rgba -filter_complex "
              "'split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128' "
              "-frames:v 1"),
       kWhite},
      {Picture("100% p.bmp", "0x00FF00", 300, 200), kGreen},
      {Picture("p.ico", "red", 64, 64), kRed},
      {Picture("p.gif", "blue", 300, 200), kBlue},
      {Picture("p.webp", "0x00FF00", 300, 200), kGreen},
      {Picture("full.jpg", "red", 300, 200, "-pix_fmt yuvj444p"), kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File.filename().string());
    const std::string thumb = GetThumbnail(c.File.string(), 150);
    ASSERT_FALSE(thumb.empty());
    const TJpegInfo info = ReadJpeg(thumb);
    // 150 is raised to the step 192. This is an upper bound because the 64 x 64 icon is not
    // enlarged.
    EXPECT_LE(std::max(info.Width, info.Height), 192);
    EXPECT_TRUE(Near(info.At(0.5, 0.5), c.Colour));
  }
  // TIFF is of the image class through the system's MIME database, so the route reaches its decoder.
  EXPECT_NE(GetThumbnail(Picture("p.tif", "blue", 30, 20, "-pix_fmt rgb24").string(), 150), "");
  // The first file was made by the check just above. These go to LoadPictureBitmap directly, so
  // size and blending are checked without JPEG loss or scaling.
  const std::vector<std::pair<fs::path, std::array<int, 3>>> tiffs = {
      {FBox.Path("p.tif"), kBlue},
      {Picture("clear.tiff", "blue@0.0", 30, 20, "-pix_fmt rgba"), kWhite},
      {Picture("half.tiff", "red@0.5", 30, 20, "-pix_fmt rgba"), {255, 128, 128}},
  };
  for (const auto& [file, colour] : tiffs) {
    SCOPED_TRACE(file.filename().string());
    const auto bitmap = LoadPictureBitmap(file.string());
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->Width, 30);
    ASSERT_EQ(bitmap->Height, 20);
    // The centre pixel, row 10 and column 15 of 30, starts at byte (10 * 30 + 15) * 3 = 945.
    const auto* p = &bitmap->Pixels[(10 * 30 + 15) * 3];
    EXPECT_TRUE(Near({p[0], p[1], p[2]}, colour));
  }
  // Goes by the extension with its dot and ignores case, so the bare name "jpg" does not count. A
  // GIF is not in this class, although it gets a thumbnail above.
  EXPECT_TRUE(IsPictureFormat("/a/B.JPEG"));
  EXPECT_TRUE(IsPictureFormat("x.wmf"));
  EXPECT_FALSE(IsPictureFormat("x.gif"));
  EXPECT_FALSE(IsPictureFormat("jpg"));
}

TEST_F(Thumbs, CacheNameFollowsPathCaseAndVersion) {
  const auto file = Picture("pic.jpg", "red", 200, 100);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The key holds the modification time as local wall-clock time read as if it were UTC. In a zone
  // two hours ahead, a stamp of 1000 goes into the key as 8200.
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  std::string key = file.string();
  // Lowers only the bytes A to Z, so letters of several UTF-8 bytes stay as they are. The last
  // check of this test depends on that.
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  key += "|320|" + std::to_string(timegm(&local)) + "|" + std::to_string(st.st_size);
  // SHA-256 gives 32 bytes, so the file name is 64 hex digits and the extension.
  unsigned char digest[32];
  unsigned length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  const std::string first = GetThumbnail(file.string(), 320);
  EXPECT_EQ(first, (FBox.Path("data") / "thumbs" / (hex + ".jpg")).string());
  EXPECT_EQ(GetThumbnail(file.string(), 320), first);
  // The size is part of the key, so 321 leads to another name.
  EXPECT_NE(ThumbCacheFile(file.string(), 321), first);

  // The key counts whole seconds, so a shift of less than a second could leave the name unchanged.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  const std::string second = GetThumbnail(file.string(), 320);
  EXPECT_NE(second, first);
  // A changed source gets a new file beside the old one; the old thumbnail is not removed by the
  // change itself.
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // A default-made iterator is the end, so this checks that the folder is not empty. Otherwise the
  // loop below could pass without looking at anything.
  EXPECT_EQ(fs::directory_iterator(FBox.Path("data") / "thumbs") == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(FBox.Path("data") / "thumbs"))
    EXPECT_EQ(e.path().extension(), ".jpg") << "left-over temporary file " << e.path();

  // None of these paths exists, so a name can be worked out without the source. ASCII case is
  // folded, while the two Cyrillic letters stay distinct.
  EXPECT_EQ(ThumbCacheFile("/none/Dir/PIC.JPG", 320), ThumbCacheFile("/none/dir/pic.jpg", 320));
  EXPECT_NE(ThumbCacheFile("/none/Я.jpg", 320), ThumbCacheFile("/none/я.jpg", 320));
}

TEST_F(Thumbs, ConcurrentMakersShareOneRender) {
  // Large enough that the askers overlap: each would decode it on its own.
  const auto file = Picture("pic.png", "red", 4000, 3000);
  // Counts are compared as differences from here, so whatever was counted before this point does
  // not matter.
  const TThumbCacheStats before = ThumbCache(kThumbCacheDefaultMB).Stats();
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // Each thread counts itself in and yields until all eight have arrived, so that the calls start
  // close together.
  std::atomic<int> ready{0};
  for (auto& result : results)
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < static_cast<int>(results.size())) std::this_thread::yield();
      // Each thread writes its own element of a vector that is not resized, so no lock is needed.
      // The results are read after the joins.
      result = GetThumbnail(file.string(), 200);
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  const TJpegInfo info = ReadJpeg(results[0]);
  // 200 is raised to the step 320, and 4000 x 3000 then becomes 320 x 240.
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 240);
  const TThumbCacheStats after = ThumbCache(kThumbCacheDefaultMB).Stats();
  // One of the eight callers renders, and the other seven are counted as hits.
  EXPECT_EQ(after.Renders - before.Renders, 1u);
  EXPECT_EQ(after.Hits - before.Hits, results.size() - 1);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(FBox.Path("data") / "thumbs")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Thumbs, RendersAtOnceNeverExceedCores) {
  // hardware_concurrency() may return 0 when the number is unknown, so at least one core is
  // assumed.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<fs::path> files;
  // Twice the cores and two more gives more askers than may render at once: 10 files for 4 cores.
  // The files differ, so the callers cannot share one render.
  for (int i = 0; i < cores * 2 + 2; ++i)
    files.push_back(Picture(std::to_string(i) + ".png", "blue", 2000, 1500));
  std::vector<std::string> results(files.size());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (std::size_t i = 0; i < files.size(); ++i)
    threads.emplace_back([&, i] { results[i] = GetThumbnail(files[i].string(), 320); });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_FALSE(result.empty());
  const TThumbCacheStats stats = ThumbCache(kThumbCacheDefaultMB).Stats();
  EXPECT_GE(stats.PeakRenders, 1);
  EXPECT_LE(stats.PeakRenders, cores);
}

namespace {

// Counts whatever lies in the folder, temporary files included, so comparing it with the cache's
// own total also shows stray files. It does not go into subfolders.
std::uint64_t FolderBytes(const fs::path& ADir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(ADir)) total += e.file_size();
  return total;
}

}  // namespace

TEST_F(Thumbs, CacheKeepsItsBudgetByLastUse) {
  // Mid tones, so the noise never clips and every thumbnail is about as large.
  const char* colours[] = {"0x808080", "0x906060", "0x609060", "0x606090",
                           "0x707070", "0x907070", "0x709070", "0x707090"};
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i)
    files.push_back(Ffmpeg(std::to_string(i) + ".jpg", std::string("-f lavfi -i color=c=") + colours[i] +
                                                           ":size=640x480,noise=alls=40:allf=t -frames:v 1"));
  const fs::path dir = FBox.Path("cache");
  fs::create_directories(dir);
  // A separate cache object whose counts start at zero, so they can be checked as plain numbers
  // later. A budget of 1 GiB keeps the first three files from being evicted.
  TThumbCache cache(dir.string(), std::uint64_t(1) << 30);
  auto name = [](const fs::path& AFile) { return ThumbCacheName(AFile.string(), 640); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.Open(files[i].string(), 640).Valid());
  // Room for these three and half of another.
  const std::uint64_t one = cache.Stats().Bytes / 3;
  ASSERT_GT(one, 10'000u);
  // With three files of 100,000 bytes in all 300,000, the cap would be 350,000: the three stay,
  // and a fourth has to push one out.
  const std::uint64_t cap = cache.Stats().Bytes + one / 2;
  cache.SetByteCap(cap);
  EXPECT_EQ(cache.Stats().Files, 3u);
  // The first is used again, so the second is now the oldest.
  ASSERT_TRUE(cache.Open(files[0].string(), 640).Valid());
  for (int i = 3; i < 8; ++i) {
    SCOPED_TRACE(i);
    const TFd fd = cache.Open(files[i].string(), 640);
    ASSERT_TRUE(fd.Valid());
    EXPECT_LE(FolderBytes(dir), cap);
    EXPECT_EQ(cache.Stats().Bytes, FolderBytes(dir));
    // The fourth file is the first to need room. It has to displace files[1], because files[0] was
    // opened again after it.
    if (i == 3) {
      EXPECT_TRUE(fs::exists(dir / name(files[0])));
      EXPECT_FALSE(fs::exists(dir / name(files[1])));
    }
  }
  // Three renders before the cap and five in the loop make 8; the second opening of files[0] was
  // answered from the cache. With eight made and at most three left, at least five were evicted.
  EXPECT_EQ(cache.Stats().Renders, 8u);
  EXPECT_GE(cache.Stats().Evictions, 5u);
  EXPECT_LE(cache.Stats().Files, 3u);
  // An evicted file is made again when asked for.
  ASSERT_TRUE(cache.Open(files[1].string(), 640).Valid());
  EXPECT_TRUE(fs::exists(dir / name(files[1])));
  EXPECT_EQ(cache.Stats().Renders, 9u);

  // After a restart the files' times order them: with room for two, the two
  // used last stay, whatever order the folder lists them in.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir)) kept.push_back(e.path());
  // With fewer than three files, kept[0] would be one of the last two, and the checks below would
  // contradict each other.
  ASSERT_GE(kept.size(), 3u);
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Times rise by a minute in listing order, so the last two listed are the newest.
  for (std::size_t i = 0; i < kept.size(); ++i) fs::last_write_time(kept[i], base + std::chrono::minutes(i));
  // The budget is the exact sum of the two newest files, so both just fit and no older one does.
  const std::uint64_t lastTwo = fs::file_size(kept[kept.size() - 1]) + fs::file_size(kept[kept.size() - 2]);
  FBox.Write("cache/left.jpg.123-4.tmp", "half");
  // base is already an hour back, so the left-over is dated three hours ago.
  fs::last_write_time(FBox.Path("cache/left.jpg.123-4.tmp"), base - std::chrono::hours(2));
  // No file is opened before the checks below, so the constructor itself has to scan the folder,
  // drop the oldest files and remove the left-over.
  TThumbCache restarted(dir.string(), lastTwo);
  EXPECT_EQ(restarted.Stats().Files, 2u);
  EXPECT_TRUE(fs::exists(kept[kept.size() - 1]));
  EXPECT_TRUE(fs::exists(kept[kept.size() - 2]));
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_FALSE(fs::exists(FBox.Path("cache/left.jpg.123-4.tmp")));
  // A budget of nothing still answers, from a file that is already gone.
  restarted.SetByteCap(0);
  EXPECT_EQ(FolderBytes(dir), 0u);
  // A file that is unlinked while open keeps its data until the descriptor is closed. The
  // descriptor can therefore be read, as its size above 0 shows, while the folder stays empty.
  const TFd last = restarted.Open(files[5].string(), 640);
  ASSERT_TRUE(last.Valid());
  EXPECT_GT(::lseek(last.Get(), 0, SEEK_END), 0);
  EXPECT_EQ(FolderBytes(dir), 0u);
}

namespace {

std::uint32_t Crc32(const std::string& ABytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : ABytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
    // mixed in for set bits without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The highest byte comes first: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string BigEndian32(std::uint32_t AValue) {
  return {static_cast<char>(AValue >> 24), static_cast<char>(AValue >> 16), static_cast<char>(AValue >> 8),
          static_cast<char>(AValue)};
}

std::string PngChunk(const std::string& AType, const std::string& AData) {
  // The length counts the data alone, while the checksum covers the type and the data. An IEND
  // chunk therefore has length 0 but still carries a checksum.
  return BigEndian32(static_cast<std::uint32_t>(AData.size())) + AType + AData +
         BigEndian32(Crc32(AType + AData));
}

}  // namespace

TEST_F(Thumbs, PicturesOverThePixelCapAreRefusedBeforeTheirPixels) {
  // Headers that claim far more pixels than the file holds: 20000 x 20000
  // RGBA (1.6 GB decoded) and a JPEG of 65000 x 65000 (still 200 MB at an
  // eighth of the size).
  const std::string ihdr = BigEndian32(20000) + BigEndian32(20000) + std::string("\x08\x06\0\0\0", 5);
  // The chunks carry correct checksums, so a reader that verifies them still gets as far as the
  // claimed size.
  const fs::path png =
      FBox.Write("claims.png", std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
                                   PngChunk("IDAT", std::string(64, '\0')) + PngChunk("IEND", ""));
  std::string jpeg = ReadFileBytes(Picture("small.jpg", "red", 64, 48));
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The marker takes two bytes, the segment length two and the precision one, so height and width
  // start at offset 5 with two bytes each. FD E8 is 65000.
  jpeg.replace(sof + 5, 4, std::string("\xFD\xE8\xFD\xE8", 4));
  const fs::path bigJpeg = FBox.Write("claims.jpg", jpeg);
  // A small picture followed by 200 MB (a hole, so no disk is used) that a
  // decoder reading the file whole would hold in memory.
  const fs::path padded = FBox.Write("padded.jpg", ReadFileBytes(Picture("red.jpg", "red", 64, 48)));
  // Grows the file to 209,715,200 bytes, more than three times the refused size, so reading it
  // whole in one block would be noticed.
  fs::resize_file(padded, std::uintmax_t(200) << 20);
  // Under the cap the same header path still decodes.
  ASSERT_FALSE(GetThumbnail(Picture("fine.png", "red", 2000, 1000).string(), 320).empty());
  for (const fs::path& file : {png, bigJpeg, padded}) {
    SCOPED_TRACE(file.filename().string());
    gLargestNew = 0;
    gWatchNew = true;
    const std::optional<TBitmap> bitmap = LoadPictureBitmap(file.string(), 320);
    const std::string thumb = GetThumbnail(file.string(), 320);
    // Switched off before the checks, whose messages allocate through the same operator new.
    gWatchNew = false;
    // The padded file is refused as well, although its own picture is only 64 x 48.
    EXPECT_FALSE(bitmap);
    EXPECT_EQ(thumb, "");
    EXPECT_LT(gLargestNew.load(), kRefusedNew) << "a decoder asked for " << gLargestNew.load() << " bytes";
  }
}

TEST_F(Thumbs, RefusesWhatHasNoThumbnail) {
  fs::create_directories(FBox.Path("only-text"));
  // The files fail in different ways: a type without thumbnails, a folder without pictures, a
  // right name with wrong content, sound without a cover, and no file at all. Each gives an empty
  // name, not an exception.
  const std::vector<fs::path> refused = {
      FBox.Write("notes.txt", "text\n"),
      FBox.Write("only-text/readme.txt", "text\n"),
      FBox.Path("only-text"),
      FBox.Write("broken.jpg", std::string(3000, 'x')),
      FBox.Write("broken.png", "\x89PNG\r\n\x1a\n garbage"),
      FBox.Write("drawing.wmf", std::string(200, '\0')),
      FBox.Write("broken.pdf", "%PDF-1.4 nothing"),
      Ffmpeg("silence.mp3", "-f lavfi -i anullsrc=d=1 -c:a libmp3lame"),
      FBox.Path("missing.jpg"),
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(GetThumbnail(path.string(), 320), "");
  }
}

// What a listing promises is what /t/ draws: told from names and header
// bytes, and a source that failed once is not promised again.
TEST_F(Thumbs, DrawableIsWhatRendersAndNothingElse) {
  const auto cover = Picture("cover.png", "0x00FF00", 64, 64);
  // Input 0 is the sound and input 1 the cover. Both are mapped, and attached_pic marks the image
  // stream as cover art instead of video.
  const std::string attach =
      " -i " + ShellQuote(cover) + " -map 0 -map 1 -c:v png -disposition:v attached_pic";
  struct TCase {
    fs::path Path;
    bool Drawable;
  };
  const std::vector<TCase> cases = {
      {Picture("a.jpg", "red", 64, 48), true},
      {FBox.Write("doc.pdf", MakePdf(200)), true},
      {Ffmpeg("clip.webm", "-f lavfi -i color=c=red:size=64x48:rate=5:duration=1 -c:v libvpx"), true},
      {Ffmpeg("covered.mp3", "-f lavfi -i sine=duration=1" + attach + " -c:a libmp3lame"), true},
      {Ffmpeg("covered.flac", "-f lavfi -i sine=duration=1" + attach + " -c:a flac"), true},
      {Ffmpeg("covered.m4a", "-f lavfi -i sine=duration=1" + attach + " -c:a aac"), true},
      {Ffmpeg("plain.mp3", "-f lavfi -i sine=duration=1 -c:a libmp3lame"), false},
      {Ffmpeg("plain.flac", "-f lavfi -i sine=duration=1 -c:a flac"), false},
      {Ffmpeg("plain.wav", "-f lavfi -i sine=duration=1"), false},
      {FBox.Write("random.mkv", std::string(4096, '\x03')), false},
      {FBox.Write("random.mp4", std::string(4096, '\x03')), false},
      {FBox.Write("book.djvu", "AT&TFORM" + std::string(100, '\0')), false},
      {FBox.Write("drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"), false},
      {FBox.Write("notes.txt", "text"), false},
      {FBox.Path("missing.jpg"), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path.filename().string());
    // Asked before the thumbnail is made, so the answer cannot come from a failure remembered from
    // this file's own render.
    EXPECT_EQ(ThumbDrawable(c.Path.string()), c.Drawable);
    // Each promise holds: what is drawable gets its thumbnail, the rest none.
    EXPECT_EQ(!GetThumbnail(c.Path.string(), 96).empty(), c.Drawable);
  }

  // A picture that only looks like one fails once and is not promised again,
  // until the file changes.
  const fs::path broken = FBox.Write("broken.jpg", std::string(3000, 'x'));
  EXPECT_TRUE(ThumbDrawable(broken.string()));
  // This failure is what turns the next answer to false; before it, the name alone was enough for
  // a promise.
  EXPECT_EQ(GetThumbnail(broken.string(), 96), "");
  EXPECT_FALSE(ThumbDrawable(broken.string()));
  fs::copy_file(FBox.Path("a.jpg"), broken, fs::copy_options::overwrite_existing);
  // Moves the stamp ahead, so the file's time differs even if all of this ran within one second.
  fs::last_write_time(broken, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(ThumbDrawable(broken.string()));
  EXPECT_NE(GetThumbnail(broken.string(), 96), "");
}

TEST_F(Thumbs, FolderCardShowsItsPreviews) {
  // One picture lies in the folder and one in a subfolder, and both reach the card. The text file
  // takes no place on it.
  Picture("album/a.png", "red", 400, 300);
  Picture("album/sub/b.jpg", "blue", 300, 400);
  FBox.Write("album/c.txt", "not a picture");
  const std::string thumb = GetThumbnail(FBox.Path("album").string(), 320);
  ASSERT_FALSE(thumb.empty());
  const TJpegInfo info = ReadJpeg(thumb);
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 320);
  // Two previews side by side on the folder-coloured card.
  EXPECT_TRUE(Near(info.At(0.25, 0.5), kRed));
  EXPECT_TRUE(Near(info.At(0.75, 0.5), kBlue));
  // At a width of 320 this is pixel (3, 3), in the margin outside the previews.
  EXPECT_TRUE(Near(info.At(0.01, 0.01), {0xF2, 0xC2, 0x4E}));
}

TEST_F(Thumbs, FolderCardGridOfFour) {
  const char* colours[] = {"red", "blue", "0x00FF00", "white"};
  for (int i = 0; i < 5; ++i) Picture("many/" + std::to_string(i) + ".png", colours[i % 4], 200, 200);
  const TJpegInfo info = ReadJpeg(GetThumbnail(FBox.Path("many").string(), 192));
  ASSERT_EQ(info.Width, 192);
  // On a card of 192 the points fall at 48 and 144, one inside each quarter.
  std::vector<std::array<int, 3>> cells = {info.At(0.25, 0.25), info.At(0.75, 0.25), info.At(0.25, 0.75),
                                           info.At(0.75, 0.75)};
  // Enumeration order is the file system's: only the set of colours is fixed.
  for (const auto& want : {kRed, kBlue, kGreen, kWhite})
    EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), [&](auto c) { return bool(Near(c, want)); }));
}

TEST_F(Thumbs, VideoFrameAboutATenthIn) {
  // Black at the start (fade-in), red from 1.2 s, blue from 5 s: the frame
  // taken at a tenth of 10 s is black, the next bright one is red.
  const auto video = Ffmpeg("clip.mp4",
                            "-f lavfi -i color=c=black:size=320x240:rate=25:duration=1.2 "
                            "-f lavfi -i color=c=red:size=320x240:rate=25:duration=3.8 "
                            "-f lavfi -i color=c=blue:size=320x240:rate=25:duration=5 "
                            "-filter_complex '[0][1][2]concat=n=3:v=1:a=0' -c:v mpeg4 -g 250");
  const std::string thumb = GetThumbnail(video.string(), 160);
  ASSERT_FALSE(thumb.empty());
  const TJpegInfo info = ReadJpeg(thumb);
  // 160 is raised to the step 192, so 320 x 240 becomes 192 x 144.
  EXPECT_EQ(info.Width, 192);
  EXPECT_EQ(info.Height, 144);
  EXPECT_TRUE(Near(info.At(0.5, 0.5), kRed));
}

TEST_F(Thumbs, AudioCoverArt) {
  const auto cover = Picture("cover.png", "0x00FF00", 200, 200);
  const auto song =
      Ffmpeg("song.mp3", "-f lavfi -i sine=duration=2 -i " + ShellQuote(cover) +
                             " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic");
  const std::string thumb = GetThumbnail(song.string(), 96);
  ASSERT_FALSE(thumb.empty());
  const TJpegInfo info = ReadJpeg(thumb);
  EXPECT_EQ(info.Width, 96);
  EXPECT_EQ(info.Height, 96);
  EXPECT_TRUE(Near(info.At(0.5, 0.5), kGreen));
}

TEST_F(Thumbs, PdfFirstPage) {
  const auto pdf = FBox.Write("doc.pdf", MakePdf(200));
  const std::string thumb = GetThumbnail(pdf.string(), 320);
  ASSERT_FALSE(thumb.empty());
  const TJpegInfo info = ReadJpeg(thumb);
  // The page of 200 x 100 points is drawn at the full step, 320 x 160. Unlike a small picture, it
  // is not held to its own numbers.
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 160);
  EXPECT_TRUE(Near(info.At(0.25, 0.5), kRed));
  EXPECT_TRUE(Near(info.At(0.75, 0.5), kBlue));
}

namespace {

// The JPEG with an Exif segment holding only the orientation tag, right after SOI.
std::string WithOrientation(const std::string& AJpeg, int AOrientation) {
  // A big-endian TIFF header whose directory starts at byte 8, with one entry: tag 0x0112, type
  // short, count 1. The value sits in the first two bytes of its four-byte field, hence the two
  // zeros after it. Four more zeros say that no further directory follows.
  const std::string tiff = std::string("MM\0\x2A\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                           std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(AOrientation) +
                           std::string("\0\0", 2) + std::string(4, '\0');
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The length field counts its own two bytes but not the marker: 6 + 26 bytes of payload give 34,
  // written as 00 22.
  const std::size_t length = payload.size() + 2;
  const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                              static_cast<char>(length & 0xFF) + payload;
  return AJpeg.substr(0, 2) + segment + AJpeg.substr(2);
}

}  // namespace

TEST_F(Thumbs, ExifOrientationTurnsThePictureUpright) {
  // 120 x 80, blue with a red top-left corner as stored.
  const fs::path plain =
      Ffmpeg("plain.jpg",
             "-f lavfi -i color=c=blue:size=120x80,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill "
             "-frames:v 1 -q:v 2");
  const std::string bytes = ReadFileBytes(plain);
  struct TCase {
    int Orientation;
    bool Turned;  // width and height swap
    double X, Y;  // where the red corner shows, as fractions
  };
  // Orientations 1 and 5 both show the corner at the top left and differ in the swapped sides, so
  // position and size are both needed to tell the eight apart.
  const std::vector<TCase> cases = {
      {1, false, 0.1, 0.1}, {2, false, 0.9, 0.1}, {3, false, 0.9, 0.9}, {4, false, 0.1, 0.9},
      {5, true, 0.1, 0.1},  {6, true, 0.9, 0.1},  {7, true, 0.9, 0.9},  {8, true, 0.1, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.Orientation));
    const fs::path file =
        FBox.Write("turned" + std::to_string(c.Orientation) + ".jpg", WithOrientation(bytes, c.Orientation));
    const std::string thumb = GetThumbnail(file.string(), 60);
    ASSERT_FALSE(thumb.empty());
    const TJpegInfo info = ReadJpeg(thumb);
    // 60 is raised to the step 96, so 120 x 80 becomes 96 x 64, or 64 x 96 when turned.
    EXPECT_EQ(info.Width, c.Turned ? 64 : 96);
    EXPECT_EQ(info.Height, c.Turned ? 96 : 64);
    // The red box covers a third of the width and three eighths of the height, so a point 0.1 from
    // both edges is inside it and the opposite one is well outside.
    EXPECT_TRUE(Near(info.At(c.X, c.Y), kRed));
    EXPECT_TRUE(Near(info.At(1 - c.X, 1 - c.Y), kBlue));
  }
}

TEST_F(Thumbs, FolderCardTurnsItsPicturesUpright) {
  // 120 x 80 as stored, red top-left; Exif orientation 6 shows it 80 x 120
  // with the red corner at the top right.
  const fs::path plain =
      Ffmpeg("plain.jpg",
             "-f lavfi -i color=c=blue:size=120x80,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill "
             "-frames:v 1 -q:v 2");
  FBox.Write("album/turned.jpg", WithOrientation(ReadFileBytes(plain), 6));
  const std::string card = GetThumbnail(FBox.Path("album").string(), 320);
  ASSERT_FALSE(card.empty());
  const TJpegInfo info = ReadJpeg(card);
  // The points below are pixel positions divided by 320, so they hold for this card size alone.
  ASSERT_EQ(info.Width, 320);
  // One cell of 294 px with a 13 px margin: the upright 80 x 120 picture
  // sits at 120..200 across and 100..220 down.
  EXPECT_TRUE(Near(info.At(190.0 / 320, 110.0 / 320), kRed));
  // The stored 40 x 30 box stands 30 wide and 40 high once upright, covering 170..200 across and
  // 100..140 down. This point would be red if the picture had not been turned.
  EXPECT_TRUE(Near(info.At(130.0 / 320, 110.0 / 320), kBlue));
  EXPECT_TRUE(Near(info.At(160.0 / 320, 210.0 / 320), kBlue));
}
