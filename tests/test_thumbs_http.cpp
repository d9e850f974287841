/*
 * Drives the /t/ thumbnail route of a running server over HTTP and checks the answers, and watches
 * the thumbnail cache behind it. Each test starts its own server fixture, has ffmpeg paint source
 * pictures in a sandbox folder, shares that folder with a group and then asks for pictures by
 * share token and path. The cache is observed from two sides: the files in the thumbs folder of
 * the data directory, and the render counter in its statistics. Neither is taken to start empty or
 * at zero where exact numbers matter, so those tests take a reading first and compare the
 * difference afterwards.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "media/ThumbCache.h"
#include "media/Thumbs.h"
#include "tests/support/Http.h"
#include "tests/support/MediaTools.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
using qv::test::ShellQuote;
namespace fs = std::filesystem;

namespace {

// Reads only the JPEG header, which is enough to compare sizes without decoding any pixels. Width
// and height start at zero, so an empty body gives 0 by 0 and fails the size comparison instead of
// comparing leftover memory.
std::pair<int, int> JpegSize(const std::string& ABytes) {
  tjhandle h = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(ABytes.data()), ABytes.size(), &width,
                      &height, &subsampling, &colorspace);
  tjDestroy(h);
  return {width, height};
}

}  // namespace

// One folder is shared twice, through an open group and through a closed one, so the 401 of the
// locked share can only come from its group. The table then mixes sizes, odd paths and refusals
// against the same server.
TEST(ThumbRoute, SizesRefusalsAndAccess) {
  if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  qv::test::TServerFixture srv;
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  auto& box = srv.Sandbox();
  const auto folder = box.Path("shared");
  fs::create_directories(folder / "secret");
  const std::string pictures[] = {"wide.jpg", "secret/hid.jpg"};
  for (const std::string& name : pictures)
    ASSERT_TRUE(
        qv::test::RunQuiet("ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=red:size=4000x1000 "
                           "-frames:v 1 " +
                           ShellQuote(folder / name)));
  box.Write("shared/notes.txt", "text");
  // Lies beside the shared folder, exactly where /../outside.jpg would lead. The expected 404
  // therefore cannot be explained by the file being absent.
  box.Write("outside.jpg", "x");
  const std::string open = qv::test::AddTestGroup("open", true, "", {TGroupRight::grBrowse});
  const std::string closed = qv::test::AddTestGroup("closed", false, "secret", {TGroupRight::grBrowse});
  const std::string t = "/t/" + qv::test::AddTestShare(folder, {open});
  const std::string locked = "/t/" + qv::test::AddTestShare(folder, {closed});
  HiddenList().SetHidden((folder / "secret").string(), true);

  qv::test::THttpClient client(srv.BaseUrl());
  struct TCase {
    std::string Path;
    long Status;
    int Width, Height;  // of a 200 answer
  };
  // The source is 4000 by 1000, so each expected height is a quarter of the width: 320 gives 80
  // and 1024 gives 256. A size that is no number is answered like no size at all. The text file
  // exists and gets 415, which keeps it apart from the 404 of a missing name.
  const std::vector<TCase> cases = {
      {t + "/wide.jpg", 200, 320, 80},
      {t + "/wide.jpg?s=10", 200, 96, 24},  // the smallest step
      {t + "/wide.jpg?s=5000", 200, 1024, 256},
      {t + "/wide.jpg?s=x", 200, 320, 80},
      {t + "//wide.jpg/", 200, 320, 80},  // empty parts are dropped
      {t + "/", 200, 320, 320},           // the folder's card
      {t + "/notes.txt", 415, 0, 0},
      {t + "/missing.jpg", 404, 0, 0},
      {t + "/../outside.jpg", 404, 0, 0},
      {t + "/secret/hid.jpg", 404, 0, 0},
      {"/t/", 403, 0, 0},
      {"/t/nosuchtoken/wide.jpg", 403, 0, 0},
      {locked + "/wide.jpg", 401, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const auto r = client.Get(c.Path);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status == 200) {
      EXPECT_EQ(r.Header("content-type"), "image/jpeg");
      EXPECT_EQ(r.Header("cache-control"), "private, max-age=86400");
      EXPECT_EQ(JpegSize(r.Body), std::make_pair(c.Width, c.Height));
    } else {
      EXPECT_NE(r.Body.find("\"ok\":false"), std::string::npos);
    }
  }
  EXPECT_NE(client.Get(t + "/notes.txt")
                .Body.find("\\u041c\\u0438\\u043d\\u0438\\u0430\\u0442\\u044e\\u0440\\u0430"),
            std::string::npos);  // "Миниатюра ..."
}

namespace {

// The error_code overload turns a missing thumbs folder into an empty set instead of an exception,
// so this can be called before anything has been cached.
std::set<std::string> CacheFiles() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(qv::test::TServerFixture::DataDir()) / "thumbs", ec))
    names.insert(e.path().filename().string());
  return names;
}

// Adds up every entry of the folder, not just those of the current test, because the budget
// applies to the cache as a whole.
std::uint64_t CacheBytes() {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(qv::test::TServerFixture::DataDir()) / "thumbs", ec))
    total += e.file_size();
  return total;
}

// A failed ASSERT leaves only this helper; the calling test runs on and fails later at its
// request. AFilter goes into the shell command unquoted, so it must hold no spaces or shell
// characters, while the file name is quoted.
void MakePicture(const fs::path& AFile, const std::string& AFilter) {
  ASSERT_TRUE(qv::test::RunQuiet("ffmpeg -nostdin -y -loglevel error -f lavfi -i " + AFilter +
                                 " -frames:v 1 " + ShellQuote(AFile)));
}

}  // namespace

// Counts the files that sixty different sizes leave behind. ThumbStep, the server's own rounding,
// supplies the expected width, and the 2000 by 1500 source makes the height three quarters of it.
TEST(ThumbRoute, SixtySizesLeaveAHandfulOfFiles) {
  if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  qv::test::TServerFixture srv;
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  const auto folder = srv.Sandbox().Path("shared");
  fs::create_directories(folder);
  MakePicture(folder / "big.jpg", "color=c=red:size=2000x1500");
  const std::string open = qv::test::AddTestGroup("open", true, "", {TGroupRight::grBrowse});
  const std::string t = "/t/" + qv::test::AddTestShare(folder, {open});
  const std::set<std::string> before = CacheFiles();
  qv::test::THttpClient client(srv.BaseUrl());
  for (int i = 0; i < 60; ++i) {
    const int size = 48 + i * 16;  // 48 .. 1002
    SCOPED_TRACE(size);
    const auto r = client.Get(t + "/big.jpg?s=" + std::to_string(size));
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Served at the next step up; the page scales it down.
    const int step = ThumbStep(size);
    EXPECT_EQ(JpegSize(r.Body), std::make_pair(step, step * 3 / 4));
  }
  // Only names that were not there before are counted, so thumbnails left by other tests do not
  // matter. The sizes asked for fall on five steps; adding or removing a step within that range
  // changes the number expected here.
  std::set<std::string> made;
  for (const std::string& name : CacheFiles())
    if (!before.count(name)) made.insert(name);
  EXPECT_EQ(made.size(), 5u);
}

TEST(ThumbRoute, ParallelAsksForOneThumbnailRenderItOnce) {
  if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  qv::test::TServerFixture srv;
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  const auto folder = srv.Sandbox().Path("shared");
  fs::create_directories(folder);
  // A PNG this large takes long enough to decode that the askers overlap.
  MakePicture(folder / "large.png", "color=c=blue:size=5000x4000");
  const std::string open = qv::test::AddTestGroup("open", true, "", {TGroupRight::grBrowse});
  const std::string t = "/t/" + qv::test::AddTestShare(folder, {open});
  // The argument is the default budget, matching a server started without changed settings.
  // Renders is compared as a difference, since earlier tests may have raised it.
  const TThumbCacheStats before = ThumbCache(TSettings{}.ThumbCacheMB).Stats();
  // Sized before the threads start, so each one writes its own element and no lock is needed. A
  // refused request leaves its element empty, which the size check below catches.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      qv::test::THttpClient client(srv.BaseUrl());
      // Different sizes of one step are one thumbnail.
      const auto r = client.Get(t + "/large.png?s=" + std::to_string(330 + i));
      if (r.Status == 200) bodies[i] = r.Body;
    });
  // All threads must be done before the counter and the bodies are read.
  for (auto& thread : threads) thread.join();
  const TThumbCacheStats after = ThumbCache(TSettings{}.ThumbCacheMB).Stats();
  for (const std::string& body : bodies) {
    // Sizes 330 to 337 all round up to 640, and the 5:4 source makes that 640 by 512.
    EXPECT_EQ(JpegSize(body), std::make_pair(640, 512));
    EXPECT_EQ(body, bodies[0]);
  }
  EXPECT_EQ(after.Renders - before.Renders, 1u);
}

TEST(ThumbRoute, CacheStaysWithinItsSetting) {
  if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  qv::test::TServerFixture srv([](TSettings& s) { s.ThumbCacheMB = 1; });
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  const auto folder = srv.Sandbox().Path("shared");
  fs::create_directories(folder);
  // Noise compresses badly: a few of these fill a MiB.
  const int count = 12;
  // Each picture gets its own colour and name. The number put into the colour runs from 50 to 83
  // and has to keep two digits for a six-digit colour, which holds up to i = 16 (98); i = 17 would
  // give 101.
  for (int i = 0; i < count; ++i)
    MakePicture(folder / (std::to_string(i) + ".jpg"),
                "color=c=0x" + std::to_string(50 + i * 3) + "7070:size=1024x768,noise=alls=40:allf=t");
  const std::string open = qv::test::AddTestGroup("open", true, "", {TGroupRight::grBrowse});
  const std::string t = "/t/" + qv::test::AddTestShare(folder, {open});
  qv::test::THttpClient client(srv.BaseUrl());
  std::uint64_t served = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const auto r = client.Get(t + "/" + std::to_string(i) + ".jpg?s=1024");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(JpegSize(r.Body), std::make_pair(1024, 768));
    served += r.Body.size();
    // Checked after every answer, not once at the end, so the folder may not outgrow the budget
    // even between two requests.
    EXPECT_LE(CacheBytes(), 1024u * 1024u);
  }
  EXPECT_GT(served, 2u * 1024u * 1024u);  // the budget was really exceeded
  // The last one stays and is served again without a render.
  const TThumbCacheStats before = ThumbCache(1).Stats();
  EXPECT_EQ(client.Get(t + "/" + std::to_string(count - 1) + ".jpg?s=1024").Status, 200);
  // An unchanged counter shows that the repeated request was answered from the cache, so making
  // room has not thrown out the newest thumbnail.
  EXPECT_EQ(ThumbCache(1).Stats().Renders, before.Renders);
}
