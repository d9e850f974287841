// Uploads claim the free space they declare before their first byte: a length
// no disk can hold, or one that the free space less the margin and the claims
// of running uploads cannot take, is refused with 507 before anything is
// stored; a claim is given back when its upload ends. A negative size limit in
// the settings never means "no limit".

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Config.h"
#include "server/share/UploadBudget.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::test::TRawClient;
using qv::test::WaitFor;

namespace {

constexpr TGroupRights kUpload{TGroupRight::grBrowse, TGroupRight::grDownload, TGroupRight::grUpload};

std::vector<std::string> Names(const fs::path& AFolder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(AFolder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t FreeBytes(const fs::path& APath) {
  struct statvfs st {};
  if (::statvfs(APath.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

class UploadBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<test::TServerFixture>([](TSettings& s) { s.EnableUpload = true; });
    ASSERT_TRUE(FSrv->Running()) << FSrv->Server().LastError();
    FSrv->Server().FUploadFreeMargin = 0;
    FSrv->Sandbox().Write("box/old.txt", "old");
    FToken = test::AddTestShare(Box(), {test::AddTestGroup("Загрузка", true, "", kUpload)});
  }
  fs::path Box() const { return FSrv->Sandbox().Path("box"); }
  // The answer's status line, for a PUT whose headers alone are sent.
  std::string PutHeaders(TRawClient& AClient, const std::string& ARel, const std::string& AHeaders) {
    AClient.Send("PUT /f/" + FToken + "/" + ARel + " HTTP/1.1\r\nHost: x\r\n" + AHeaders + "\r\n");
    const std::string answer = AClient.ReadUntil("\r\n", 5s);
    return answer.substr(0, answer.find("\r\n"));
  }

  std::unique_ptr<test::TServerFixture> FSrv;
  std::string FToken;
};

}  // namespace

TEST_F(UploadBudgetTest, LengthsNoDiskCanHoldAreRefusedBeforeAnythingIsStored) {
  const std::vector<std::string> before = Names(Box());
  for (const std::string length : {"18446744073709551615", "9223372036854775808", "9223372036854775807"}) {
    SCOPED_TRACE(length);
    TRawClient raw(FSrv->Port());
    EXPECT_EQ(
        PutHeaders(raw, "new/deeper/huge.bin", "Content-Length: " + length + "\r\nExpect: 100-continue\r\n"),
        "HTTP/1.1 507 Insufficient Storage");
  }
  EXPECT_EQ(Names(Box()), before) << "no file, no temporary file, no folder";
  EXPECT_EQ(UploadBudget().Outstanding(), 0);
}

TEST_F(UploadBudgetTest, ConcurrentUploadsClaimOneBudget) {
  // Room for one 150 MB upload and not for two, whatever else the disk does meanwhile.
  const std::int64_t free = FreeBytes(Box());
  if (free < (std::int64_t(1) << 30)) GTEST_SKIP() << "the disk is nearly full";
  FSrv->Server().FUploadFreeMargin = free - 220 * 1024 * 1024;
  const std::string length = "Content-Length: " + std::to_string(150 * 1024 * 1024) + "\r\n";
  {
    TRawClient first(FSrv->Port());
    ASSERT_TRUE(first.Send("PUT /f/" + FToken + "/one.bin HTTP/1.1\r\nHost: x\r\n" + length + "\r\n" +
                           std::string(64 * 1024, 'a')));
    ASSERT_TRUE(WaitFor([] { return UploadBudget().Outstanding() > 0; }, 5s));
    const auto temps = [&] {
      int n = 0;
      for (const std::string& name : Names(Box())) n += name.rfind(".quenvale-upload-", 0) == 0;
      return n;
    };
    ASSERT_TRUE(WaitFor([&] { return temps() == 1; }, 5s));

    TRawClient second(FSrv->Port());
    EXPECT_EQ(PutHeaders(second, "two.bin", length + "Expect: 100-continue\r\n"),
              "HTTP/1.1 507 Insufficient Storage");
    EXPECT_EQ(temps(), 1) << "the second upload stored nothing";
    // A small one still fits beside the first.
    test::THttpClient client(FSrv->BaseUrl());
    EXPECT_EQ(client.Request("PUT", "/f/" + FToken + "/small.txt", "small").Status, 201);
  }
  // The first one broke off: its claim is given back.
  ASSERT_TRUE(WaitFor([] { return UploadBudget().Outstanding() == 0; }, 10s));
  TRawClient third(FSrv->Port());
  EXPECT_EQ(PutHeaders(third, "three.bin", length + "Expect: 100-continue\r\n"), "HTTP/1.1 100 Continue");
  third.Close();
  EXPECT_FALSE(fs::exists(Box() / "one.bin"));
  EXPECT_FALSE(fs::exists(Box() / "two.bin"));
}

TEST_F(UploadBudgetTest, NegativeSizeLimitIsNeverNoLimit) {
  struct TCase {
    std::int32_t MaxMB;
    long Status;
  };
  for (const TCase c : {TCase{-3, 413}, TCase{-1, 413}, TCase{0, 201}, TCase{1, 201}}) {
    SCOPED_TRACE(c.MaxMB);
    FSrv->UpdateSettings([&](TSettings& s) { s.UploadMaxMB = c.MaxMB; });
    // Where loading the settings still replaces a negative value, it never comes this far.
    if (Config().Snapshot()->UploadMaxMB != c.MaxMB) continue;
    test::THttpClient client(FSrv->BaseUrl());
    const std::string name = "limit" + std::to_string(c.MaxMB + 10) + ".txt";
    const auto r = client.Request("PUT", "/f/" + FToken + "/" + name, "some bytes");
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    EXPECT_EQ(fs::exists(Box() / name), c.Status == 201);
  }
  EXPECT_EQ(UploadLimitBytes(-3), std::optional<std::int64_t>(0));
  EXPECT_EQ(UploadLimitBytes(0), std::nullopt);
  EXPECT_EQ(UploadLimitBytes(2), std::optional<std::int64_t>(2 * 1024 * 1024));
}
