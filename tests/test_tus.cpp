// Resumable uploads over real HTTP: the discovery answer, an upload cut off
// mid-piece and resumed from the offset the server reports, the edges of the
// protocol (offsets out of step, more bytes than declared, bad metadata,
// unknown, expired and other visitors' uploads), expiry of the parts, and the
// same rights and name rules as PUT.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DataFile.h"
#include "core/Storage.h"
#include "server/share/TusStore.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Differs from kBrowseUpload by the upload right alone, so a refusal that appears with this set
// and not with the other is due to that right.
constexpr TGroupRights kBrowse{TGroupRight::grBrowse, TGroupRight::grDownload};
constexpr TGroupRights kBrowseUpload{TGroupRight::grBrowse, TGroupRight::grDownload, TGroupRight::grUpload};
// Value of the QVVIS cookie. The server ties an upload to it, so a new client carrying the same
// value can go on with the upload, while any other value is a stranger.
constexpr const char* kVisitor = "visitor-aaaaaaaaaaaaaaaa";

// Packs three bytes into 24 bits and writes them as four digits of six bits, with = for the places
// a short last group does not fill. For "a" v is 0x610000, the first two digits are 24 and 16, and
// the result is "YQ==". Empty text gives an empty string.
std::string Base64(const std::string& AText) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < AText.size(); i += 3) {
    // The cast keeps bytes of 0x80 and above, which every Cyrillic letter has in UTF-8, from being
    // sign-extended over the other bits.
    unsigned v = static_cast<unsigned char>(AText[i]) << 16;
    if (i + 1 < AText.size()) v |= static_cast<unsigned char>(AText[i + 1]) << 8;
    if (i + 2 < AText.size()) v |= static_cast<unsigned char>(AText[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < AText.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < AText.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Test data in which a misplaced piece shows. The first term alone would repeat every 256 bytes;
// the second adds one more after each 977, so byte 0 is 0 but byte 1024 is 1. The whole repeats
// only after 977 * 256 = 250112 bytes, so a shift by exactly that much would go unnoticed.
std::string Pattern(std::size_t ASize) {
  std::string out(ASize, '\0');
  for (std::size_t i = 0; i < ASize; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return out;
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// when this returns. Old content is dropped, and binary mode keeps the bytes as given.
void WriteFile(const fs::path& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << AText;
}

// Names of files and subfolders, in whatever order the file system gives them; sort before
// comparing more than one. A missing folder gives an empty list.
std::vector<std::string> Entries(const fs::path& AFolder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(AFolder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Gives each test a server with uploads switched on, a sandbox folder "box" shared with a group
// that may upload, and a client that acts as one visitor. The helpers send single protocol
// requests and pass on the raw answer, so a test can also send steps that are wrong on purpose.
class TusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<test::TServerFixture>([](TSettings& s) { s.EnableUpload = true; });
    ASSERT_TRUE(FSrv->Running()) << FSrv->Server().LastError();
    FSrv->Server().FUploadFreeMargin = 0;
    // Creates the shared folder as well, and is the name that later uploads collide with.
    FSrv->Sandbox().Write("box/exists.txt", "old");
    FGroup = test::AddTestGroup("Гости с загрузкой", true, "", kBrowseUpload);
    FToken = test::AddTestShare(Box(), {FGroup});
    FClient = NewClient(kVisitor);
  }
  // Tests move the store's clock by replacing FClock. The store is reached through a global
  // function and not owned by the fixture, so the real clock has to be put back or the next test
  // could start in the future. TearDown also runs when a test stopped at a failed ASSERT.
  void TearDown() override {
    TusStore().FClock = [] { return std::time(nullptr); };
  }

  fs::path Box() const { return FSrv->Sandbox().Path("box"); }
  fs::path Staging() const { return TusStore().Folder(); }
  // What waits in the staging folder for unfinished uploads (the receipts aside).
  std::vector<std::string> Parts() const {
    std::vector<std::string> out = Entries(Staging());
    std::erase(out, "receipts.json");
    return out;
  }
  // An empty visitor means that no cookie is sent at all, which is a different case from a cookie
  // with another value.
  std::unique_ptr<test::THttpClient> NewClient(const std::string& AVisitor) {
    auto client = std::make_unique<test::THttpClient>(FSrv->BaseUrl());
    if (!AVisitor.empty()) client->SetCookie("QVVIS", AVisitor);
    return client;
  }

  // Starts an upload with a POST to the folder's address. ALength is what the client declares and
  // need not match ABody. The content type goes along only when the request carries first bytes,
  // as the creation-with-upload extension asks; the name travels in base64 inside the metadata.
  test::THttpResult Create(test::THttpClient& AClient, const std::string& AFolderUrl,
                           const std::string& AName, std::int64_t ALength, const std::string& ABody = "") {
    std::vector<std::string> headers = {"Tus-Resumable: 1.0.0", "Upload-Length: " + std::to_string(ALength),
                                        "Upload-Metadata: filename " + Base64(AName) + ",filetype dGV4dA=="};
    if (!ABody.empty()) headers.push_back("Content-Type: application/offset+octet-stream");
    return AClient.Request("POST", AFolderUrl, ABody, headers);
  }
  // AOffset is sent exactly as given and never checked here, so that tests can send offsets the
  // server has to refuse.
  test::THttpResult Patch(test::THttpClient& AClient, const std::string& AUrl, std::int64_t AOffset,
                          const std::string& ABody) {
    return AClient.Request("PATCH", AUrl, ABody,
                           {"Tus-Resumable: 1.0.0", "Upload-Offset: " + std::to_string(AOffset),
                            "Content-Type: application/offset+octet-stream"});
  }
  test::THttpResult Head(test::THttpClient& AClient, const std::string& AUrl) {
    return AClient.Request("HEAD", AUrl, "", {"Tus-Resumable: 1.0.0"});
  }
  // A new upload's address.
  std::string Started(const std::string& AName, std::int64_t ALength) {
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
    // address is "/tus/" followed by the id, and since that prefix has five characters, tests take
    // the id with substr(5).
    const auto r = Create(*FClient, "/tus/" + FToken, AName, ALength);
    EXPECT_EQ(r.Status, 201) << r.Body;
    return r.Header("location");
  }

  // Declared before the client, so it is destroyed after it and the server outlives the connection
  // to it.
  std::unique_ptr<test::TServerFixture> FSrv;
  std::unique_ptr<test::THttpClient> FClient;
  std::string FGroup;
  std::string FToken;
};

TEST_F(TusTest, DiscoveryNamesTheVersionExtensionsAndLimit) {
  // Changed on the running server, so the limit in the answer has to come from the current
  // settings and not from those at start.
  FSrv->UpdateSettings([](TSettings& s) { s.UploadMaxMB = 5; });
  const auto r = FClient->Request("OPTIONS", "/tus/" + FToken);
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Header("tus-resumable"), "1.0.0");
  EXPECT_EQ(r.Header("tus-version"), "1.0.0");
  // Commas are put around both the list and the name so that only whole entries match. Otherwise
  // "creation" would also be found inside "creation-with-upload".
  for (const char* extension : {"creation", "creation-with-upload", "termination", "expiration"})
    EXPECT_NE(("," + r.Header("tus-extension") + ",").find(std::string(",") + extension + ","),
              std::string::npos)
        << extension;
  EXPECT_EQ(r.Header("tus-max-size"), std::to_string(5 * 1024 * 1024));
}

// Follows one upload of 300000 bytes from creation to the finished file. The first 100000 bytes
// must stay out of the share, and the file may appear there only after the last piece.
TEST_F(TusTest, PiecesBecomeTheFileOnlyWhenComplete) {
  const std::string data = Pattern(300000);
  const std::string url = Started("отчёт.bin", static_cast<std::int64_t>(data.size()));
  ASSERT_EQ(url.rfind("/tus/", 0), 0u) << url;
  EXPECT_FALSE(Head(*FClient, url).Header("upload-expires").empty());

  auto r = Patch(*FClient, url, 0, data.substr(0, 100000));
  EXPECT_EQ(r.Status, 204) << r.Body;
  EXPECT_EQ(r.Header("upload-offset"), "100000");
  // Nothing of it is in the share yet.
  EXPECT_EQ(Entries(Box()), std::vector<std::string>{"exists.txt"});

  r = Head(*FClient, url);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("upload-offset"), "100000");
  EXPECT_EQ(r.Header("upload-length"), std::to_string(data.size()));
  EXPECT_EQ(r.Header("cache-control"), "no-store");

  // A piece sent again, or one that skips ahead, is out of step.
  for (const std::int64_t offset : {0, 50000, 200000}) {
    // With 100000 bytes stored, 0 and 50000 lie behind and 200000 lies ahead. Each answer repeats
    // the true offset, from which a client can resume.
    r = Patch(*FClient, url, offset, data.substr(static_cast<std::size_t>(offset), 1000));
    EXPECT_EQ(r.Status, 409) << offset;
    EXPECT_EQ(r.Header("upload-offset"), "100000");
  }
  // Succeeds at 100000 only if the refused pieces above stored nothing.
  r = Patch(*FClient, url, 100000, data.substr(100000));
  EXPECT_EQ(r.Status, 204) << r.Body;
  EXPECT_EQ(r.Header("upload-offset"), std::to_string(data.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary data.
  EXPECT_TRUE(test::TSandbox::ReadAll(Box() / "отчёт.bin") == data) << "the file differs from what was sent";
  EXPECT_TRUE(Parts().empty());
  // The address ends with the upload: once the file is in place, there is nothing left to ask
  // about.
  EXPECT_EQ(Head(*FClient, url).Status, 404);
}

// A name that is taken gets a number instead of replacing the file. The first upload uses the same
// name in a folder that does not exist yet, so the folder is made and no number is needed.
TEST_F(TusTest, CreationCarriesTheFirstBytesAndNeverReplacesAFile) {
  auto r = Create(*FClient, "/tus/" + FToken + "/новая/папка", "exists.txt", 5, "hello");
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(r.Header("upload-offset"), "5");
  r = Create(*FClient, "/tus/" + FToken, "exists.txt", 3, "new");
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "новая/папка/exists.txt"), "hello");
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "exists.txt"), "old");
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "exists (2).txt"), "new");
  // An empty file is complete at once.
  r = Create(*FClient, "/tus/" + FToken, "empty.txt", 0);
  // With a declared length of 0 there is no byte left to wait for, so the file must exist without
  // any PATCH.
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_TRUE(fs::exists(Box() / "empty.txt"));
}

TEST_F(TusTest, ACutPieceResumesFromTheDurableOffset) {
  const std::string data = Pattern(2 * 1024 * 1024);
  const std::string url = Started("cut.bin", static_cast<std::int64_t>(data.size()));
  {
    // Written by hand, because the request has to promise all 2097152 bytes, deliver 1200000 and
    // then break off.
    test::TRawClient raw(FSrv->Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send("PATCH " + url + " HTTP/1.1\r\nHost: x\r\nCookie: QVVIS=" + kVisitor +
             "\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
             "Content-Type: application/offset+octet-stream\r\nContent-Length: " +
             std::to_string(data.size()) + "\r\n\r\n" + data.substr(0, 1200000));
    // Gives the server time to take in some of the data before the connection goes away.
    std::this_thread::sleep_for(200ms);
    raw.Close();
  }
  std::int64_t offset = -1;
  // The server may need a moment to notice the cut and record what it has. This asks up to 100
  // times with 50 ms between, about five seconds, and accepts any offset above zero.
  for (int i = 0; i < 100 && offset <= 0; ++i) {
    const auto r = Head(*FClient, url);
    if (r.Status == 200) offset = std::stoll(r.Header("upload-offset"));
    if (offset <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(offset, 0);
  // How much arrived before the cut is not fixed, so only the upper bound is known: never more
  // than was sent.
  EXPECT_LE(offset, 1200000);
  // The reported offset must match the part file byte for byte, or the resumed piece would leave a
  // gap or an overlap.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(TusStore().PartPath(url.substr(5)))), offset);
  // Continues from what the server reported, not from the 1200000 bytes sent, since the two may
  // differ.
  const auto r = Patch(*FClient, url, offset, data.substr(static_cast<std::size_t>(offset)));
  EXPECT_EQ(r.Status, 204) << r.Body;
  EXPECT_TRUE(test::TSandbox::ReadAll(Box() / "cut.bin") == data) << "the file differs from what was sent";
}

// Sends malformed requests first for creation and then for a running upload, and afterwards tries
// to reach that upload by wrong ids and as other visitors. The limit is set to 1 MiB, so the
// declared length of 1048577 is one byte too many.
TEST_F(TusTest, ProtocolEdgesAreRefused) {
  FSrv->UpdateSettings([](TSettings& s) { s.UploadMaxMB = 1; });
  const std::string folder = "/tus/" + FToken;
  const std::string base = "Upload-Metadata: filename " + Base64("a.txt");
  struct TCase {
    const char* Name;
    std::vector<std::string> Headers;
    int Status;
  };
  const TCase creations[] = {
      {"no version", {"Upload-Length: 3", base}, 412},
      {"old version", {"Tus-Resumable: 0.2.2", "Upload-Length: 3", base}, 412},
      {"no length", {"Tus-Resumable: 1.0.0", base}, 400},
      {"deferred length", {"Tus-Resumable: 1.0.0", "Upload-Defer-Length: 1", base}, 400},
      {"length not a number", {"Tus-Resumable: 1.0.0", "Upload-Length: -3", base}, 400},
      {"over the limit", {"Tus-Resumable: 1.0.0", "Upload-Length: 1048577", base}, 413},
      {"metadata not base64",
       {"Tus-Resumable: 1.0.0", "Upload-Length: 3", "Upload-Metadata: filename a*b"},
       400},
      {"metadata key twice",
       {"Tus-Resumable: 1.0.0", "Upload-Length: 3", base + ",filename " + Base64("b.txt")},
       400},
      {"no file name",
       {"Tus-Resumable: 1.0.0", "Upload-Length: 3", "Upload-Metadata: filetype dGV4dA=="},
       400},
      {"dot file",
       {"Tus-Resumable: 1.0.0", "Upload-Length: 3", "Upload-Metadata: filename " + Base64(".x")},
       400},
      {"slash in name",
       {"Tus-Resumable: 1.0.0", "Upload-Length: 3", "Upload-Metadata: filename " + Base64("a/b")},
       400},
  };
  for (const TCase& c : creations) {
    const auto r = FClient->Request("POST", folder, "", c.Headers);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    // A refusal carries the version header too, even when the request named an old version or
    // none.
    EXPECT_EQ(r.Header("tus-resumable"), "1.0.0") << c.Name;
  }
  // None of the refused creations may leave anything in the staging folder.
  EXPECT_EQ(Parts().size(), 0u);

  const std::string url = Started("b.txt", 10);
  auto r = FClient->Request("PATCH", url, "abc", {"Tus-Resumable: 1.0.0", "Upload-Offset: 0"});
  EXPECT_EQ(r.Status, 415) << "no content type";
  r = FClient->Request("PATCH", url, "abc",
                       {"Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream"});
  EXPECT_EQ(r.Status, 400) << "no offset";
  // 19 bytes for a declared length of 10. The next piece is accepted at offset 0 again, so nothing
  // of this one was kept.
  r = Patch(*FClient, url, 0, "more than ten bytes");
  EXPECT_EQ(r.Status, 413) << "length exceeded";
  r = Patch(*FClient, url, 0, "12345");
  EXPECT_EQ(r.Status, 204) << r.Body;

  // Unknown, malformed and another visitor's ids look alike.
  const std::string unknown = "/tus/" + std::string(32, 'a');
  EXPECT_EQ(Head(*FClient, unknown).Status, 404);
  EXPECT_EQ(Patch(*FClient, "/tus/../" + url.substr(5), 5, "x").Status, 404);
  // One stranger with another cookie and one with none. Both get the same 404 as for an unknown
  // id, so the answer does not reveal that the upload exists.
  for (const std::string& other : {std::string("visitor-bbbbbbbbbbbbbbbb"), std::string()}) {
    auto stranger = NewClient(other);
    EXPECT_EQ(Head(*stranger, url).Status, 404) << other;
    EXPECT_EQ(Patch(*stranger, url, 5, "67890").Status, 404) << other;
    EXPECT_EQ(stranger->Request("DELETE", url, "", {"Tus-Resumable: 1.0.0"}).Status, 404) << other;
  }
  // Still 5: a stranger's PATCH would have completed the upload and the DELETE would have removed
  // it.
  EXPECT_EQ(Head(*FClient, url).Header("upload-offset"), "5");
}

// Each case runs once as a resumable creation and once as a PUT with the same token, and both must
// give the same status. This keeps the two ways of uploading from drifting apart in what they
// allow.
TEST_F(TusTest, RightsAreThoseOfPut) {
  const std::string noRight = test::AddTestGroup("без загрузки", true, "", kBrowse);
  fs::create_directories(FSrv->Sandbox().Path("other"));
  const std::string readOnly = test::AddTestShare(FSrv->Sandbox().Path("other"), {noRight});
  const std::string fileShare = test::AddTestShare(FSrv->Sandbox().Write("f.txt", "x"), {FGroup});
  struct TCase {
    const char* Name;
    bool Enabled;
    std::string Token;
    int Status;
  };
  const TCase cases[] = {
      {"allowed", true, FToken, 201},         {"uploads off", false, FToken, 403},
      {"no right", true, readOnly, 403},      {"file share", true, fileShare, 403},
      {"no share", true, "nosuchtoken", 404},
  };
  for (const TCase& c : cases) {
    // Set anew for every case, because the "uploads off" case would otherwise spoil those after
    // it.
    FSrv->UpdateSettings([&](TSettings& s) { s.EnableUpload = c.Enabled; });
    const auto r = Create(*FClient, "/tus/" + c.Token, "r.txt", 1);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    const auto put = FClient->Request("PUT", "/f/" + c.Token + "/p.txt", "x");
    EXPECT_EQ(put.Status, c.Status) << c.Name << " (PUT): " << put.Body;
  }
  // A share turned off between two pieces stops the upload.
  FSrv->UpdateSettings([](TSettings& s) { s.EnableUpload = true; });
  const std::string url = Started("later.txt", 4);
  FSrv->UpdateSettings([](TSettings& s) { s.EnableUpload = false; });
  // The right is checked again for each piece and not only at creation. These four bytes would
  // have completed the file, so its absence shows that they were refused in time.
  EXPECT_EQ(Patch(*FClient, url, 0, "data").Status, 403);
  EXPECT_FALSE(fs::exists(Box() / "later.txt"));
}

// The two ways an unfinished upload ends: the visitor deletes it, or it expires. Both must remove
// the part file and not just make the address unknown.
TEST_F(TusTest, TerminationAndExpiryRemoveTheParts) {
  const std::string ended = Started("ended.txt", 10);
  ASSERT_EQ(Patch(*FClient, ended, 0, "12345").Status, 204);
  EXPECT_TRUE(fs::exists(TusStore().PartPath(ended.substr(5))));
  auto r = FClient->Request("DELETE", ended, "", {"Tus-Resumable: 1.0.0"});
  EXPECT_EQ(r.Status, 204);
  EXPECT_FALSE(fs::exists(TusStore().PartPath(ended.substr(5))));
  EXPECT_EQ(Head(*FClient, ended).Status, 404);

  const std::string stale = Started("stale.txt", 10);
  ASSERT_EQ(Patch(*FClient, stale, 0, "12345").Status, 204);
  // Taken after the last piece, so the times below count from no earlier than that piece.
  const std::time_t start = std::time(nullptr);
  // Each piece moves the expiry on; a day after the last one the upload is gone.
  TusStore().FClock = [start] { return start + 23 * 3600; };
  // One hour before expiry a sweep must leave the upload alone.
  TusStore().Sweep();
  EXPECT_EQ(Head(*FClient, stale).Status, 200);
  TusStore().FClock = [start] { return start + 24 * 3600 + 60; };
  // Asked before the sweep: an expired upload is refused from the moment it expires, not only once
  // its files have been cleared away. The sweep then reports at least one removal.
  EXPECT_EQ(Head(*FClient, stale).Status, 404);
  EXPECT_GE(TusStore().Sweep(), 1);
  EXPECT_FALSE(fs::exists(TusStore().PartPath(stale.substr(5))));
  EXPECT_TRUE(Parts().empty());
}

// Prepares the staging folder as a crash might leave it: a live upload with extra bytes, an
// expired one, and a part without a record. Then the server is stopped and started, and only the
// live upload may survive.
TEST_F(TusTest, ARestartKeepsLiveUploadsAndDropsExpiredOnes) {
  const std::string live = Started("live.txt", 10);
  ASSERT_EQ(Patch(*FClient, live, 0, "12345").Status, 204);
  const std::string stale = Started("stale.txt", 10);
  // Bytes past the recorded offset may be torn: a restart cuts them off.
  WriteFile(TusStore().PartPath(live.substr(5)), "12345torn");
  // Each upload has a JSON record beside its part, named by its id. The expiry is moved one second
  // into the past on disk, where the starting server finds it.
  const fs::path record = fs::path(Staging()) / (stale.substr(5) + ".json");
  ordered_json doc = ParseDataFileText(ReadFileBytes(record));
  doc["expires"] = static_cast<std::int64_t>(std::time(nullptr) - 1);
  ReplaceDataFile(record, record.string() + ".tmp", DataFileText(doc));
  // A part with no JSON record next to it. Nobody can resume it, so the start has to remove it.
  WriteFile(fs::path(Staging()) / "orphan.part", "x");

  FSrv->Server().Stop();
  ASSERT_TRUE(FSrv->Server().Start());
  // A new connection with the old cookie value, since the visitor and not the connection owns the
  // upload.
  FClient = NewClient(kVisitor);
  EXPECT_EQ(Head(*FClient, stale).Status, 404);
  EXPECT_FALSE(fs::exists(TusStore().PartPath(stale.substr(5))));
  EXPECT_FALSE(fs::exists(fs::path(Staging()) / "orphan.part"));
  EXPECT_EQ(Head(*FClient, live).Header("upload-offset"), "5");
  EXPECT_EQ(Patch(*FClient, live, 5, "67890").Status, 204);
  // The text "torn" is missing from the result, so the part was cut back to 5 bytes before the
  // second piece was added.
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "live.txt"), "1234567890");
}

}  // namespace

namespace {

// Percent-encodes a single path segment byte by byte; "ч" is the bytes D1 87 and becomes "%D1%87".
// A slash is encoded as well, so a path with folders must be encoded part by part.
std::string Encoded(const std::string& AText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AText) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives the share members of shares.json as the owner would write them.
void SetShareMembers(const std::string& AToken, const ordered_json& AMembers) {
  // Saving first makes sure the file holds shares that were just added in memory, and loading
  // afterwards brings the edit back to the running server. Members not named in AMembers keep
  // their values.
  Storage().Save();
  const std::string file = Storage().FileName();
  ordered_json doc = ParseDataFileText(ReadFileBytes(file));
  for (auto& share : doc["shares"])
    if (share["token"] == AToken)
      for (auto it = AMembers.begin(); it != AMembers.end(); ++it) share[it.key()] = it.value();
  ReplaceDataFile(file, file + ".tmp", DataFileText(doc));
  Storage().Load();
}

// Adds a second share whose only group may upload but not browse or download. The folder already
// holds a file from someone else, which no visitor may see or delete.
class DropBoxTest : public TusTest {
 protected:
  void SetUp() override {
    TusTest::SetUp();
    FSrv->Sandbox().Write("inbox/чужое.jpg", "someone else's");
    const std::string sendOnly = test::AddTestGroup("Только приём", true, "", {TGroupRight::grUpload});
    FInbox = test::AddTestShare(FSrv->Sandbox().Path("inbox"), {sendOnly});
  }
  fs::path Inbox() const { return FSrv->Sandbox().Path("inbox"); }
  // Uploads a whole file in one creation; the answer of the POST.
  test::THttpResult Send(test::THttpClient& AClient, const std::string& AName, const std::string& AData) {
    return Create(AClient, "/tus/" + FInbox, AName, static_cast<std::int64_t>(AData.size()), AData);
  }
  // Asks for the visitor's receipt of this share. With exceptions turned off, an answer that is no
  // JSON gives a discarded value instead of throwing.
  ordered_json Info(test::THttpClient& AClient) {
    return ordered_json::parse(AClient.Get("/tus/" + FInbox).Body, nullptr, false);
  }
  std::string FInbox;
};

TEST_F(DropBoxTest, AVisitorSendsButNeverSeesInside) {
  // The listing, a single file and the zip of the folder are three separate ways in, and each has
  // to refuse.
  EXPECT_EQ(FClient->Get("/api/list?t=" + FInbox).Status, 403);
  EXPECT_EQ(FClient->Get("/f/" + FInbox + "/" + Encoded("чужое.jpg")).Status, 403);
  EXPECT_EQ(FClient->Get("/f/" + FInbox + "/?zip=1").Status, 403);
  // Nor is the link listed where anyone could find it (with its pictures).
  EXPECT_EQ(FClient->Get("/api/portal/list").Body.find(FInbox), std::string::npos);
  auto r = Send(*FClient, "мой.jpg", "mine");
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(FClient->Request("PUT", "/f/" + FInbox + "/put.jpg", "by put").Status, 201);
  EXPECT_EQ(test::TSandbox::ReadAll(Inbox() / "мой.jpg"), "mine");
  // The receipt names this visitor's files only.
  auto other = NewClient("visitor-cccccccccccccccc");
  ASSERT_EQ(Send(*other, "их.jpg", "theirs").Status, 201);
  std::vector<std::string> mine;
  const ordered_json info = Info(*FClient);
  for (const auto& item : info["received"]) mine.push_back(item["rel"]);
  // The order matters here: files are listed as they were received, and one sent by PUT appears
  // beside one sent as a resumable upload.
  EXPECT_EQ(mine, (std::vector<std::string>{"мой.jpg", "put.jpg"})) << info.dump();
  EXPECT_EQ(Info(*other)["received"].size(), 1u);
  // A group that may also look makes it an ordinary share again.
  const std::string viewers = test::AddTestGroup("Смотрят", true, "", kBrowse);
  // The upload-only group stays in the list. The listing opens because one of the visitor's groups
  // allows it, even though the other does not.
  test::ForceShareGroups(FInbox, {viewers, Storage().GetShare(FInbox)->FGroups.front()});
  EXPECT_EQ(FClient->Get("/api/list?t=" + FInbox).Status, 200);
}

TEST_F(DropBoxTest, TheShareLimitsNameWhatWasExceeded) {
  SetShareMembers(FInbox, {{"uploadMaxFiles", 3}, {"uploadMaxMB", 1}, {"uploadExtensions", {"JPG", ".png"}}});
  const auto share = Storage().GetShare(FInbox);
  // Extensions are kept in lower case and without a leading dot, so "JPG" and ".png" in the file
  // become "jpg" and "png".
  EXPECT_EQ(share->FUploadExtensions, (std::vector<std::string>{"jpg", "png"}));
  struct TCase {
    const char* Name;
    std::string File;
    std::size_t Size;
    int Status;
    const char* Code;
  };
  // The order counts, since accepted files add up. After two files of 1000 bytes, d.jpg with
  // 1048576 bytes is over the total only because of those 2000; alone it would just fit in 1 MiB.
  // The third file is then accepted, which shows that refused ones are not counted, and the fourth
  // meets the limit of 3.
  const TCase cases[] = {
      {"allowed", "a.jpg", 1000, 201, ""},
      {"upper-case extension", "b.PNG", 1000, 201, ""},
      {"another type", "c.exe", 10, 415, "upload_ext_not_allowed"},
      {"no extension", "README", 10, 415, "upload_ext_not_allowed"},
      {"over the total", "d.jpg", 1024 * 1024, 413, "upload_max_total"},
      {"third file", "e.jpg", 10, 201, ""},
      {"fourth file", "f.jpg", 10, 403, "upload_max_files"},
  };
  for (const TCase& c : cases) {
    const auto r = Send(*FClient, c.File, std::string(c.Size, 'x'));
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    // Accepted cases skip the PUT below, because a second stored file would use up the limits that
    // later cases rely on.
    if (c.Status == 201) continue;
    EXPECT_EQ(ordered_json::parse(r.Body, nullptr, false).value("code", ""), c.Code) << c.Name;
    // PUT is held to the same limits.
    const auto put = FClient->Request("PUT", "/f/" + FInbox + "/put-" + c.File, std::string(c.Size, 'x'));
    EXPECT_EQ(put.Status, c.Status) << c.Name << " (PUT)";
  }
  // The administrator is not held to them.
  auto admin = NewClient("");
  // The session is created directly in the server, without a login request. The file sent next
  // breaks two limits at once, its type and the number of files.
  admin->SetCookie(kAdminCookie,
                   FSrv->Server().Sessions().Create("127.0.0.1", true, "", kLevelAdministrator, "admin"));
  EXPECT_EQ(Send(*admin, "owner.exe", "x").Status, 201);
  // Old files and shares without limits keep their members unchanged.
  Storage().Save();
  const ordered_json doc = ParseDataFileText(ReadFileBytes(Storage().FileName()));
  for (const auto& s : doc["shares"]) {
    // This share never had limits, so saving must not write such members into its entry.
    if (s["token"] == FToken) {
      EXPECT_FALSE(s.contains("uploadMaxFiles") || s.contains("uploadExtensions"));
    }
  }
}

// Taking a file back depends on the receipt: the name must have been sent by the same visitor, and
// not too long ago. Every refusal is checked against the disk as well, so a 403 that still deleted
// the file would be caught.
TEST_F(DropBoxTest, AVisitorTakesBackOwnFilesOnlyAndOnlyForAWhile) {
  ASSERT_EQ(Send(*FClient, "ошибка.jpg", "oops").Status, 201);
  ASSERT_EQ(Send(*FClient, "поздно.jpg", "late").Status, 201);
  auto takeBack = [&](test::THttpClient& AClient, const std::string& AName) {
    return AClient.Request("DELETE", "/tus/" + FInbox + "/" + Encoded(AName));
  };
  auto other = NewClient("visitor-dddddddddddddddd");
  auto noCookie = NewClient("");
  // Another visitor and one without a cookie are refused alike, while the file is still recent
  // enough for its sender to remove.
  for (test::THttpClient* stranger : {other.get(), noCookie.get()}) {
    const auto r = takeBack(*stranger, "ошибка.jpg");
    EXPECT_EQ(r.Status, 403) << r.Body;
  }
  // A file that was there before is nobody's to take back.
  EXPECT_EQ(takeBack(*FClient, "чужое.jpg").Status, 403);
  EXPECT_TRUE(fs::exists(Inbox() / "ошибка.jpg"));
  EXPECT_TRUE(fs::exists(Inbox() / "чужое.jpg"));

  auto r = takeBack(*FClient, "ошибка.jpg");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(fs::exists(Inbox() / "ошибка.jpg"));
  // Two files were sent, so the one taken back has left the receipt and the other is still listed.
  EXPECT_EQ(Info(*FClient)["received"].size(), 1u);

  // Moves the store's clock 31 minutes ahead instead of waiting. The file stays on the receipt,
  // but its flag now says it can no longer be taken back.
  const std::time_t later = std::time(nullptr) + 31 * 60;
  TusStore().FClock = [later] { return later; };
  EXPECT_FALSE(Info(*FClient)["received"][0]["canFix"].get<bool>());
  // The DELETE itself has to refuse too, since a client may send it without looking at the flag.
  r = takeBack(*FClient, "поздно.jpg");
  EXPECT_EQ(r.Status, 403) << r.Body;
  EXPECT_TRUE(fs::exists(Inbox() / "поздно.jpg"));
}

}  // namespace
