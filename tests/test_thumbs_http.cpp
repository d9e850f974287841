#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "core/Hidden.h"
#include "core/Storage.h"
#include "tests/support/Http.h"
#include "tests/support/MediaTools.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
using qv::test::ShellQuote;
namespace fs = std::filesystem;

namespace {

std::pair<int, int> JpegSize(const std::string& ABytes) {
  tjhandle h = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(ABytes.data()), ABytes.size(), &width,
                      &height, &subsampling, &colorspace);
  tjDestroy(h);
  return {width, height};
}

}  // namespace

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
  const std::vector<TCase> cases = {
      {t + "/wide.jpg", 200, 320, 80},
      {t + "/wide.jpg?s=10", 200, 48, 12},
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
