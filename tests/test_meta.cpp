/*
 * Checks how text files are decoded and how media tags are listed, using real files on disk. The
 * decoding tests write raw bytes, read them back as UTF-8 together with the name of the detected
 * encoding, and then exercise the two helpers that judge bytes as UTF-8 or as Cyrillic text in a
 * given code page. The tag tests share a fixture that has ffmpeg build short clips and flattens
 * the tags read from them into name and value pairs, so that content, order and absent rows can be
 * compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/Meta.h"
#include "tests/support/MediaTools.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::ShellQuote;

namespace {

// "Привет, мир" in the two Cyrillic code pages.
const std::string kHello = "Привет, мир";
const std::string kHello1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";
const std::string kHello866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0";

// Takes big-endian code units and swaps each pair for little-endian: 04 1F becomes 1F 04. The i +
// 1 bound drops an unpaired last byte, so the odd-byte case appends its own after the call.
std::string Utf16(const std::string& AUnits, bool ABigEndian) {
  std::string out;
  for (std::size_t i = 0; i + 1 < AUnits.size(); i += 2)
    out += ABigEndian ? AUnits.substr(i, 2) : std::string{AUnits[i + 1], AUnits[i]};
  return out;
}
// "Привет" as big-endian UTF-16 code units.
const std::string kPrivetBe = std::string("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42", 12);

struct TTextCase {
  const char* Label;
  std::string Bytes;
  // Most bytes to read from the file; 0 reads all of it.
  long long Limit;
  std::string Encoding;
  std::string Text;
};

std::string Repeat(const std::string& AUnit, std::size_t ACount) {
  std::string out;
  out.reserve(AUnit.size() * ACount);
  for (std::size_t i = 0; i < ACount; ++i) out += AUnit;
  return out;
}

}  // namespace

TEST(TextDecoding, DetectsEncodingAndDecodes) {
  // 'a' first, so a 2 MiB cut of two-byte letters ends after a lead byte.
  const std::string big = "a" + Repeat("я", 3 * 1024 * 1024 / 2);
  // (2097152 - 1) / 2 is 1048575 letters, so 'a' and the letters fill 2097151 bytes. The last byte
  // inside the limit is a lone lead byte, which decodes to U+FFFD, written here as its three UTF-8
  // bytes.
  const std::string bigCut = "a" + Repeat("я", (2097152 - 1) / 2) + "\xEF\xBF\xBD";
  // A BOM settles the encoding, and a bad byte after it becomes U+FFFD. Without one, bytes that
  // are not valid UTF-8 go to a code page: E0 E1 E2 EF are letters in both, a tie that 1251 wins.
  // The literal with FF is split because the hex escape would otherwise swallow the b.
  const std::vector<TTextCase> cases = {
      {"ascii", "plain text\r\n", 0, "UTF-8", "plain text\r\n"},
      {"utf8", kHello, 0, "UTF-8", kHello},
      {"utf8 bom", "\xEF\xBB\xBF" + kHello, 0, "UTF-8", kHello},
      {"utf16le bom", "\xFF\xFE" + Utf16(kPrivetBe, false), 0, "UTF-16LE", "Привет"},
      {"utf16be bom", "\xFE\xFF" + kPrivetBe, 0, "UTF-16BE", "Привет"},
      {"utf16le odd byte", "\xFF\xFE" + Utf16(kPrivetBe, false) + "x", 0, "UTF-16LE", "Привет\uFFFD"},
      {"cp1251", kHello1251, 0, "Windows-1251", kHello},
      {"cp866", kHello866, 0, "CP866 (DOS)", kHello},
      {"cp1251 yo", "\xA8\xB8", 0, "Windows-1251", "Ёё"},
      {"cp866 yo", "\x80\xF0\xF1", 0, "CP866 (DOS)", "АЁё"},
      {"tie goes to 1251", "\xE0\xE1\xE2\xEF", 0, "Windows-1251", "абвп"},
      {"limit", "hello world", 5, "UTF-8", "hello"},
      {"bom utf8 bad byte",
       "\xEF\xBB\xBF"
       "a\xFF"
       "b",
       0, "UTF-8", "a\uFFFDb"},
      {"2 MiB cut inside a letter", big, 2097152, "UTF-8", bigCut},
      {"empty", "", 0, "", ""},
  };
  qv::test::TSandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const auto file = box.Write("t.txt", c.Bytes);
    // The leftover value shows whether the reader sets the name each time, also for the empty
    // file, where it has to be cleared.
    std::string encoding = "stale";
    const std::string text = ReadTextFile(file.string(), c.Limit, encoding);
    EXPECT_EQ(encoding, c.Encoding);
    // Compared with == so that a mismatch in the 2 MiB case prints two sizes and not megabytes of
    // text.
    EXPECT_TRUE(text == c.Text) << "got " << text.size() << " bytes, want " << c.Text.size();
  }
}

TEST(TextDecoding, MissingFileAndFolderGiveNothing) {
  qv::test::TSandbox box;
  std::string encoding = "stale";
  EXPECT_EQ(ReadTextFile(box.Path("none.txt").string(), 0, encoding), "");
  EXPECT_EQ(encoding, "");
  // The folder exists, so a check for existence alone would not give this result.
  EXPECT_EQ(ReadTextFile(box.Root().string(), 0, encoding), "");
}

TEST(TextDecoding, Utf8AndCyrillicTests) {
  struct TCase {
    std::string Bytes;
    bool Valid;
  };
  // A sequence cut short by the end of the data passes, since a size limit may split a letter;
  // without that, the 2 MiB case above would be taken for a code page. A lead byte followed by a
  // byte that does not continue it fails, as D1 41 does.
  const std::vector<TCase> utf8 = {
      {"", true},
      {"abc", true},
      {"я€😀", true},
      {"\xD1", true},  // cut at the end
      {"\xE2\x82", true},
      {"\xC0\x80", true},  // over-long form is not rejected
      {"\x80", false},
      {"\xFF", false},
      {"\xF8\x80\x80\x80\x80", false},
      {"\xD1\x41x", false},
      {"a\xE2\x82\x41", false},
  };
  for (const auto& c : utf8) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(IsValidUtf8(reinterpret_cast<const unsigned char*>(c.Bytes.data()), c.Bytes.size()), c.Valid);
  }
  const auto score = [](const std::string& AText, int ACodePage) {
    return CyrillicScore(reinterpret_cast<const unsigned char*>(AText.data()), AText.size(), ACodePage);
  };
  EXPECT_EQ(score("abc", 866), 0);
  EXPECT_EQ(score(kHello1251, 1251), 9);
  // A letter adds one and another high byte takes one away: seven letters less two give 5. The
  // comma and space are ASCII and count nothing.
  EXPECT_EQ(score(kHello1251, 866), 5);  // CF and F2 are not letters there
  EXPECT_EQ(score(kHello866, 866), 9);
  // In CP866 B0 and C0 are box-drawing signs and A8 is a letter: -1 - 1 + 1. In 1251 only B0, the
  // degree sign, is no letter, hence 1 below.
  EXPECT_EQ(score("\xB0\xC0\xA8", 866), -1);
  EXPECT_EQ(score("\xB0\xC0\xA8", 1251), 1);
}

namespace {

class MediaTags : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test fails just because the tool is
  // absent.
  void SetUp() override {
    if (!qv::test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // The 3-second tone is input 0; AArgs may add further inputs before the output options. EXPECT
  // is used because ASSERT needs a function returning void, so the path is returned even when
  // ffmpeg fails. The -y lets a test build the same name again.
  std::filesystem::path Make(const std::string& AName, const std::string& AArgs) {
    const auto out = FBox.Path(AName);
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=3 " +
                            AArgs + " " + ShellQuote(out);
    EXPECT_TRUE(qv::test::RunQuiet(cmd)) << cmd;
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<TMediaTag>& ATags) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : ATags) out.emplace_back(t.Name, t.Value);
    return out;
  }
  qv::test::TSandbox FBox;
};

}  // namespace

TEST_F(MediaTags, Mp3TagsInTableOrder) {
  const auto mp3 = Make("song.mp3",
                        "-c:a libmp3lame -b:a 128k -metadata title='Зимняя песня' -metadata artist='Хор' "
                        "-metadata album=Album -metadata album_artist='Various' -metadata genre=Folk "
                        "-metadata track=3/12 -metadata date=2021 -metadata comment='  spaced  '");
  // Comparing whole vectors pins the order and the number of rows, which do not follow the command
  // line: length and bitrate stand before the comment. Values are tidied too: track 3/12 gives 3,
  // and the comment loses its outer spaces.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Название", "Зимняя песня"},
      {"Исполнитель", "Хор"},
      {"Альбом", "Album"},
      {"Исполнитель альбома", "Various"},
      {"Жанр", "Folk"},
      {"Дорожка", "3"},
      {"Год", "2021"},
      {"Длительность", "0:00:03"},
      {"Битрейт", "128 кбит/с"},
      {"Комментарий", "spaced"},
  };
  EXPECT_EQ(Pairs(ReadMediaTags(mp3.string())), want);
}

TEST_F(MediaTags, Mp4WithVideoAndSomeTags) {
  const auto mp4 =
      Make("clip.mp4",
           "-f lavfi -i testsrc=size=160x120:rate=10:duration=3 -c:v mpeg4 -c:a aac -b:a 96k -shortest "
           "-metadata title='Клип' -metadata artist=Someone -metadata date=2019-05-04");
  const auto tags = Pairs(ReadMediaTags(mp4.string()));
  // Fatal on a mismatch, because the lines below index up to tags[4].
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], std::make_pair(std::string("Название"), std::string("Клип")));
  EXPECT_EQ(tags[1], std::make_pair(std::string("Исполнитель"), std::string("Someone")));
  EXPECT_EQ(tags[2], std::make_pair(std::string("Год"), std::string("2019")));
  EXPECT_EQ(tags[3], std::make_pair(std::string("Длительность"), std::string("0:00:03")));
  EXPECT_EQ(tags[4].first, "Битрейт");
  // The exact rate depends on the encoders, so just the unit is checked.
  EXPECT_NE(tags[4].second.find(" кбит/с"), std::string::npos);
}

TEST_F(MediaTags, UntaggedAndNonMediaFiles) {
  const auto mp3 = Make("bare.mp3", "-c:a libmp3lame -b:a 64k -map_metadata -1 -write_xing 1");
  const auto tags = Pairs(ReadMediaTags(mp3.string()));
  ASSERT_EQ(tags.size(), 2u);  // only what the stream itself tells
  EXPECT_EQ(tags[0].first, "Длительность");
  EXPECT_EQ(tags[1], std::make_pair(std::string("Битрейт"), std::string("64 кбит/с")));

  EXPECT_TRUE(ReadMediaTags(FBox.Write("notes.txt", "just some words\n").string()).empty());
  // The .mp3 name must not be enough: the content decides, and these bytes hold no audio.
  EXPECT_TRUE(ReadMediaTags(FBox.Write("junk.mp3", std::string(4096, '\x01')).string()).empty());
  EXPECT_TRUE(ReadMediaTags(FBox.Path("missing.mp3").string()).empty());
  EXPECT_TRUE(ReadMediaTags(FBox.Root().string()).empty());
}

// A cover picture's own tags (its kind is kept as the picture stream's
// "comment") are not the file's.
TEST_F(MediaTags, CoverPictureIsNoComment) {
  const auto cover = FBox.Path("cover.png");
  ASSERT_TRUE(qv::test::RunQuiet(
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 " + ShellQuote(cover)));
  struct TCoverCase {
    const char* Label;
    std::string Args;
    std::string Comment;  // "" : no comment row at all
  };
  // Maps the tone and the picture explicitly and marks the picture as attached. The trailing space
  // lets each case append options: -metadata:s:v tags the picture stream, plain -metadata the
  // file.
  const std::string withCover =
      "-i " + ShellQuote(cover) +
      " -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v png -disposition:v attached_pic "
      "-id3v2_version 3 -metadata title=Covered ";
  const std::vector<TCoverCase> cases = {
      {"cover, no comment", withCover + "-metadata:s:v comment='Cover (front)'", ""},
      {"cover of type Other", withCover, ""},
      {"cover and a comment", withCover + "-metadata comment='real words'", "real words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const auto mp3 = Make("covered.mp3", c.Args);
    std::string comment;
    // Guards the cases that expect no comment: if no tags were read at all, the comment would be
    // empty as well and the check would pass for the wrong reason.
    bool titled = false;
    for (const auto& [name, value] : Pairs(ReadMediaTags(mp3.string()))) {
      if (name == "Комментарий") comment = value;
      if (name == "Название") titled = value == "Covered";
    }
    EXPECT_TRUE(titled);
    EXPECT_EQ(comment, c.Comment);
  }
}
