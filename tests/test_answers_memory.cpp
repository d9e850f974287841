// Every kind of answer through the request loop and writer on a connection in
// memory: files with ranges and HEAD, the folder archive as a generated body
// (read back by libzip), and uploads into their sink. The same cases over
// TCP are in test_delivery, test_zip and test_upload.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Storage.h"
#include "tests/support/Drive.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// Each test sends requests straight into the server fixture and checks the parsed answer: status,
// headers, body and, for uploads, what is left on disk. SetUp builds a fresh sandbox folder and a
// share over it, and the token it stores goes into the path of every request. Expected contents
// are made by calling RandomBytes again with the same arguments, so the tests rely on it returning
// the same bytes each time. Archives are unpacked in memory and compared entry by entry.
std::string Field(const THttpResponse& AResp, http::field AName) {
  const auto it = AResp.find(AName);
  return it == AResp.end() ? "" : std::string(it->value());
}

// Entry name -> content of an archive held in memory, read by libzip.
std::map<std::string, std::string> Unzip(const std::string& AArchive, std::string& AError) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads AArchive in place, so the string has to
  // stay alive until zip_close.
  zip_source_t* source = zip_source_buffer_create(AArchive.data(), AArchive.size(), 0, &error);
  // ZIP_CHECKCONS makes the open fail when the archive's directory and its local headers disagree,
  // so a badly generated archive is reported here. If the source is null, the reason is already in
  // error.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    AError = zip_error_strerror(&error);
    // A failed open leaves the source with the caller. After a successful open the archive owns it
    // and zip_close releases it, so it is freed only on this path.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // Sized to the uncompressed length up front, so both a short read and the -1 of a failed read
    // differ from st.size and set AError.
    std::string content(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file || zip_fread(file, content.data(), st.size) != static_cast<zip_int64_t>(st.size))
      AError = std::string("cannot read ") + st.name;
    if (file) zip_fclose(file);
    // The entry is stored even when its read failed, so callers check AError as well as the map.
    out[st.name] = content;
  }
  zip_close(archive);
  zip_error_fini(&error);
  return out;
}

class AnswersInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<test::TServerFixture>([](TSettings& s) { s.EnableUpload = true; }, false);
    FSrv->Server().FUploadFreeMargin = 0;
    // The range table and the Content-Length checks spell out 40000, so this size can't change
    // alone.
    FData = test::RandomBytes(40000, 3);
    FSrv->Sandbox().Write("box/data.bin", FData);
    // The archive test expects photos to be stored and notes to be deflated, so the file types in
    // these two folders matter.
    FSrv->Sandbox().Write("box/photos/a.jpg", test::RandomBytes(3000, 4));
    FSrv->Sandbox().Write("box/photos/b.png", test::RandomBytes(5000, 5));
    FSrv->Sandbox().Write("box/notes/read me.txt", std::string(20000, 'x'));
    FSrv->Sandbox().Write("box/notes/Отчёт.txt", "строка\n");
    const std::string group = test::AddTestGroup(
        "Все", true, "", {TGroupRight::grBrowse, TGroupRight::grDownload, TGroupRight::grUpload});
    FToken = test::AddTestShare(FSrv->Sandbox().Path("box"), {group});
  }

  // ARel is pasted into the target unescaped, which is what lets callers append a query such as
  // "photos?zip=1".
  THttpResponse Drive(const std::string& AMethod, const std::string& ARel, const std::string& ABody = "",
                      const std::vector<std::string>& AHeaders = {}) {
    return test::Drive(FSrv->Server(), AMethod, "/f/" + FToken + "/" + ARel, ABody, AHeaders);
  }

  std::unique_ptr<test::TServerFixture> FSrv;
  std::string FData;
  std::string FToken;
};

}  // namespace

TEST_F(AnswersInMemory, FileRangesAndHead) {
  struct TCase {
    std::string Method, Range;
    unsigned Status;
    std::size_t First, Length;  // expected body bytes of FData
    std::string ContentRange;
  };
  // Range ends are inclusive: 10-19 is 10 bytes, and the suffix -100 of 40000 bytes starts at
  // 39900. A start past the end gives 416 with only the total size. HEAD rows have Length 0
  // because no body is sent, whatever the status.
  const TCase cases[] = {
      {"GET", "", 200, 0, 40000, ""},
      {"GET", "bytes=10-19", 206, 10, 10, "bytes 10-19/40000"},
      {"GET", "bytes=-100", 206, 39900, 100, "bytes 39900-39999/40000"},
      {"GET", "bytes=39990-", 206, 39990, 10, "bytes 39990-39999/40000"},
      {"GET", "bytes=50000-", 416, 0, 0, "bytes */40000"},
      {"HEAD", "", 200, 0, 0, ""},
      {"HEAD", "bytes=0-99", 206, 0, 0, "bytes 0-99/40000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Range);
    std::vector<std::string> headers;
    if (!c.Range.empty()) headers.push_back("Range: " + c.Range);
    const THttpResponse r = Drive(c.Method, "data.bin", "", headers);
    EXPECT_EQ(r.result_int(), c.Status);
    EXPECT_EQ(r.body(), FData.substr(c.First, c.Length));
    EXPECT_EQ(Field(r, http::field::content_range), c.ContentRange);
    // A 416 carries no part of the file, so the file headers below are not expected on it.
    if (c.Status == 416) continue;
    EXPECT_EQ(Field(r, http::field::accept_ranges), "bytes");
    EXPECT_EQ(Field(r, http::field::content_disposition), "attachment; filename*=UTF-8''data.bin");
    EXPECT_FALSE(Field(r, http::field::last_modified).empty());
    if (c.Method == "HEAD") {
      // HEAD announces the length GET would send: the whole file, or 100 bytes for 0-99, though
      // the body is empty.
      EXPECT_EQ(Field(r, http::field::content_length), c.Range.empty() ? "40000" : "100");
    }
  }
  // One client's answers of one file are one download; HEAD counts nothing.
  EXPECT_EQ(Storage().GetShare(FToken)->FDownloads, 1);
}

TEST_F(AnswersInMemory, FolderArchiveStoredWithLengthAndDeflatedChunked) {
  {
    SCOPED_TRACE("all stored: a length, and ranges that join up");
    const THttpResponse whole = Drive("GET", "photos?zip=1");
    ASSERT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(Field(whole, http::field::content_length), std::to_string(whole.body().size()));
    EXPECT_EQ(Field(whole, http::field::content_disposition), "attachment; filename*=UTF-8''photos.zip");
    std::string error;
    const auto entries = Unzip(whole.body(), error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("photos/a.jpg"), test::RandomBytes(3000, 4));
    EXPECT_EQ(entries.at("photos/b.png"), test::RandomBytes(5000, 5));

    // The first part ends at cut - 1 and the second starts at cut, so they meet without overlap:
    // 9000 bytes would split into 0-2999 and 3000 onwards. They join up only if each request
    // generates the same archive bytes.
    const std::size_t cut = whole.body().size() / 3;
    const THttpResponse head =
        Drive("GET", "photos?zip=1", "", {"Range: bytes=0-" + std::to_string(cut - 1)});
    const THttpResponse tail =
        Drive("GET", "photos?zip=1", "", {"Range: bytes=" + std::to_string(cut) + "-"});
    EXPECT_EQ(head.result_int(), 206u);
    EXPECT_EQ(tail.result_int(), 206u);
    EXPECT_EQ(head.body() + tail.body(), whole.body());
  }
  {
    SCOPED_TRACE("deflated: chunked, a Range ignored");
    // The ignored Range must give 200 with the whole archive, since Unzip could not open a
    // ten-byte piece.
    const THttpResponse r = Drive("GET", "notes?zip=1", "", {"Range: bytes=0-9"});
    ASSERT_EQ(r.result_int(), 200u);
    EXPECT_TRUE(r.chunked());
    std::string error;
    const auto entries = Unzip(r.body(), error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("notes/read me.txt"), std::string(20000, 'x'));
    EXPECT_EQ(entries.at("notes/Отчёт.txt"), "строка\n");
  }
}

TEST_F(AnswersInMemory, UploadSinkTakesTheBodyOrLeavesNothing) {
  const fs::path box = FSrv->Sandbox().Path("box");
  const std::string body = test::RandomBytes(300000, 9);
  {
    SCOPED_TRACE("known length, into a new folder");
    // SetUp creates no "new" folder, so the upload has to create the parent as well.
    const THttpResponse r = Drive("PUT", "new/up.bin", body);
    EXPECT_EQ(r.result_int(), 201u) << r.body();
    EXPECT_EQ(Field(r, http::field::location), "/f/" + FToken + "/new/up.bin");
    EXPECT_EQ(test::TSandbox::ReadAll(box / "new" / "up.bin"), body);
  }
  {
    SCOPED_TRACE("chunked");
    // Chunk sizes are hexadecimal and the zero-size chunk ends the body. The 6 counts the leading
    // space of " world", and only the 11 payload bytes may reach the file.
    const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const THttpResponse r = Drive("PUT", "chunked.txt", chunked, {"Transfer-Encoding: chunked"});
    EXPECT_EQ(r.result_int(), 201u) << r.body();
    EXPECT_EQ(test::TSandbox::ReadAll(box / "chunked.txt"), "hello world");
  }
  {
    SCOPED_TRACE("over the size limit while it streams");
    FSrv->UpdateSettings([](TSettings& s) { s.UploadMaxMB = 1; });
    // A chunked body declares no total, so the excess shows only as bytes are counted. The payload
    // is 4 + 1048576 bytes, four over 1 MiB, and the first small chunk is within the limit.
    const std::string big = "4\r\nabcd\r\n" + [] {
      const std::string piece(1024 * 1024, 'z');
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      return std::string(size) + "\r\n" + piece + "\r\n0\r\n\r\n";
    }();
    const THttpResponse r = Drive("PUT", "big.bin", big, {"Transfer-Encoding: chunked"});
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_FALSE(fs::exists(box / "big.bin"));
    FSrv->UpdateSettings([](TSettings& s) { s.UploadMaxMB = 0; });
  }
  {
    SCOPED_TRACE("the body ends before its length");
    // Announces 1000 bytes but carries 9, then the input ends.
    const std::string request =
        "PUT /f/" + FToken + "/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nonly this";
    const THttpResponse r = test::ParseAnswer(FSrv->Server().ServeInMemory(request), false);
    EXPECT_EQ(r.result_int(), 400u);
    // With the rest of the body missing, the start of a next request can't be found, so the
    // connection must not be reused.
    EXPECT_FALSE(r.keep_alive());
    EXPECT_FALSE(fs::exists(box / "cut.bin"));
  }
}
