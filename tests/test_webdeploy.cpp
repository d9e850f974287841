/*
 * Tests unpacking the web client's zip archive into a web folder beside the program, or into the
 * data directory when that folder cannot be made. A .version file holding the archive's digest
 * decides whether a later deployment writes anything, and an empty message means there was nothing
 * to do. Each test gets a fresh sandbox and steers Deploy by changing the fixture's paths, its
 * archive or the files on disk between calls.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "host/WebDeploy.h"
#include "tests/support/Sandbox.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// These serve both as zip entry names and as paths under the web folder, so a client file that is
// renamed must be renamed here too.
const char* const kClientFiles[] = {"portal.html",
                                    "share.html",
                                    "login.html",
                                    "admin.html",
                                    "adminlogin.html",
                                    "assets/app.js",
                                    "assets/admin.js",
                                    "assets/portal.js",
                                    "assets/upload.js",
                                    "assets/dialogs.js",
                                    "assets/viewer.js",
                                    "assets/player.js",
                                    "assets/filecard.js",
                                    "assets/links.js",
                                    "assets/login.js",
                                    "assets/adminlogin.js",
                                    "assets/kit/dom.js",
                                    "assets/kit/net.js",
                                    "assets/kit/format.js",
                                    "assets/kit/collection.js",
                                    "assets/admin/common.js",
                                    "assets/admin/shares.js",
                                    "assets/admin/groups.js",
                                    "assets/admin/settings.js",
                                    "assets/style.css",
                                    "assets/favicon.svg"};

// Works the digest out apart from WebArchiveDigest, so that comparing the two proves something.
// Each byte gives its high four bits first: 0xAF becomes "af". The result is 64 lower-case digits.
std::string Sha256Hex(const TWebArchive& A) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(A.Data, A.Size, d);
  std::string hex;
  for (unsigned char c : d) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Members are initialised in the order written: Box has to stay first, since Program, Data and Web
// are paths taken from it.
struct TDeployFixture : ::testing::Test {
  test::TSandbox Box;
  TWebArchive Archive = EmbeddedWebArchive();
  std::string Program = Box.Path("prog").string();
  std::string Data = Box.Path("data").string();
  fs::path Web = Box.Path("prog/web");

  // Reads the members at the time of the call, so a test that assigns Program, Data or Archive
  // changes the next deployment.
  TWebDeployResult Deploy() { return DeployWebRoot(Program, Data, Archive); }
};

}  // namespace

TEST_F(TDeployFixture, EmbeddedArchiveHoldsTheClientFiles) {
  ASSERT_TRUE(HasWebArchive(Archive));
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. Once the open succeeds the source belongs to z, and
  // zip_discard releases both.
  zip_source_t* src = zip_source_buffer_create(Archive.Data, Archive.Size, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  // A found name gives its index, and 0 is a valid one; a missing name gives -1.
  for (const char* name : kClientFiles) EXPECT_GE(zip_name_locate(z, name, 0), 0) << name;
  zip_discard(z);
  EXPECT_EQ(WebArchiveDigest(Archive), Sha256Hex(Archive));
}

TEST_F(TDeployFixture, FirstStartExtractsSecondStartDoesNothing) {
  const auto first = Deploy();
  EXPECT_EQ(first.Folder, Web.string());
  EXPECT_EQ(first.Message, "Веб-интерфейс развёрнут в " + Web.string());
  for (const char* name : kClientFiles) EXPECT_TRUE(fs::is_regular_file(Web / name)) << name;
  // The whole marker is a UTF-8 byte order mark and the digest, with no line end after it.
  EXPECT_EQ(test::TSandbox::ReadAll(Web / ".version"), "\xEF\xBB\xBF" + Sha256Hex(Archive));

  // A hand edit survives because the marker still matches.
  Box.Write("prog/web/assets/style.css", "body{}");
  const auto second = Deploy();
  EXPECT_EQ(second.Folder, Web.string());
  EXPECT_EQ(second.Message, "");
  EXPECT_EQ(test::TSandbox::ReadAll(Web / "assets/style.css"), "body{}");
}

TEST_F(TDeployFixture, MissingPortalOrVersionOrStaleDigestExtractsAgain) {
  struct TCase {
    const char* What;
    std::function<void(const fs::path&)> Damage;
  };
  const TCase cases[] = {
      {"portal.html deleted", [](const fs::path& w) { fs::remove(w / "portal.html"); }},
      {".version deleted", [](const fs::path& w) { fs::remove(w / ".version"); }},
      {"other digest", [&](const fs::path&) { Box.Write("prog/web/.version", std::string(64, '0')); }},
  };
  ASSERT_EQ(Deploy().Folder, Web.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // This edit alone would survive a deployment; it shows afterwards whether the files were
    // really written again. Each round starts from the folder the previous one restored.
    Box.Write("prog/web/assets/style.css", "edited");
    c.Damage(Web);
    const auto r = Deploy();
    EXPECT_EQ(r.Message, "Веб-интерфейс развёрнут в " + Web.string());
    EXPECT_TRUE(fs::is_regular_file(Web / "portal.html"));
    EXPECT_NE(test::TSandbox::ReadAll(Web / "assets/style.css"), "edited");
    EXPECT_TRUE(IsWebRootCurrent(Web.string(), Archive));
  }
}

// The marker still matches with its digest in capitals and with blanks and a line end around it,
// so nothing is extracted again.
TEST_F(TDeployFixture, UpperCaseDigestWithBlanksCountsAsCurrent) {
  ASSERT_EQ(Deploy().Folder, Web.string());
  std::string upper = Sha256Hex(Archive);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  Box.Write("prog/web/.version", "\xEF\xBB\xBF " + upper + "\r\n");
  EXPECT_TRUE(IsWebRootCurrent(Web.string(), Archive));
  EXPECT_EQ(Deploy().Message, "");
}

TEST_F(TDeployFixture, UnwritableProgramFolderFallsBackToDataDirectory) {
  // A regular file in the way stops even root from creating the folder.
  Box.Write("blocker", "x");
  Program = Box.Path("blocker/prog").string();
  const fs::path dataWeb = Box.Path("data/web");
  const auto first = Deploy();
  EXPECT_EQ(first.Folder, dataWeb.string());
  EXPECT_EQ(first.Message, "Веб-интерфейс развёрнут в " + dataWeb.string());
  EXPECT_TRUE(fs::is_regular_file(dataWeb / "portal.html"));
  const auto second = Deploy();
  EXPECT_EQ(second.Folder, dataWeb.string());
  EXPECT_EQ(second.Message, "");

  Data = Box.Path("blocker/data").string();
  const auto failed = Deploy();
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // reason after the colon open.
  EXPECT_EQ(failed.Message.rfind("Не удалось развернуть веб-интерфейс: ", 0), 0u) << failed.Message;
}

// An empty archive has no digest to compare. A folder without portal.html is reported as not
// found; with it the folder is used, but does not count as current until a .version exists, and
// then even the text "anything" passes.
TEST_F(TDeployFixture, WithoutArchiveTheProgramFolderIsUsedAsItIs) {
  Archive = TWebArchive{};
  std::string error;
  EXPECT_FALSE(ExtractWebArchive(Web.string(), error, Archive));
  EXPECT_EQ(error, "В программе нет встроенного веб-интерфейса");
  EXPECT_EQ(Deploy().Message, "Не найдены файлы веб-интерфейса");
  EXPECT_FALSE(IsWebRootCurrent(Web.string(), Archive));
  Box.Write("prog/web/portal.html", "<p>");
  EXPECT_EQ(Deploy().Message, "Веб-интерфейс взят из папки " + Web.string());
  EXPECT_FALSE(IsWebRootCurrent(Web.string(), Archive));  // no .version yet
  Box.Write("prog/web/.version", "anything");
  EXPECT_TRUE(IsWebRootCurrent(Web.string(), Archive));
  EXPECT_EQ(Deploy().Message, "");
}
