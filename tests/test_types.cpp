/*
 * Checks the value rules that the rest of the program builds on: when a share can be used, how
 * rights, levels and dates turn into text, and how data files are written and read back. The type
 * and date tests work on plain values in memory. Just the last test touches the disk, inside its
 * own sandbox folder.
 */
#include <gtest/gtest.h>

#include "core/DataFile.h"
#include "core/DateTime.h"
#include "core/Text.h"
#include "core/Types.h"
#include "tests/support/Sandbox.h"

using namespace qv;

// One share is changed step by step, so each check also depends on the values set before it.
TEST(Types, AvailabilityRules) {
  TShare s;
  EXPECT_TRUE(s.IsAvailable());
  s.FMaxDownloads = -1;
  s.FDownloads = 100;
  EXPECT_FALSE(s.IsExhausted());
  s.FMaxDownloads = 3;
  s.FDownloads = 3;
  EXPECT_TRUE(s.IsExhausted());
  EXPECT_FALSE(s.IsAvailable());
  // FDownloads is still 3 here. The share counts as available again below, so a limit of 0 means
  // no limit, just as -1 does.
  s.FMaxDownloads = 0;
  // Dates count in days, so 1.0 / 24 is one hour ago.
  s.FExpires = Now() - 1.0 / 24;
  EXPECT_TRUE(s.IsExpired());
  s.FExpires = Now() + 1;
  EXPECT_TRUE(s.IsAvailable());
  s.FEnabled = false;
  EXPECT_FALSE(s.IsAvailable());
}

TEST(Types, GroupIdAndMembership) {
  TShare s;
  EXPECT_EQ(s.GroupId(), "public");
  s.SetGroupId("");
  EXPECT_EQ(s.FGroups, std::vector<std::string>{"public"});
  s.FGroups = {"AbC", "x"};
  // Ids match without regard to case, but as a whole: "ab" is not in "AbC".
  EXPECT_TRUE(s.InGroup("abc"));
  EXPECT_FALSE(s.InGroup("ab"));
  s.AddGroup("x");
  s.AddGroup("y");
  // AbC, x and y: adding x a second time changed nothing.
  EXPECT_EQ(s.FGroups.size(), 3u);
}

TEST(Types, RightsAndLevels) {
  // The output order is fixed, whatever the input order. Upper-case and unknown letters are
  // dropped without an error.
  EXPECT_EQ(RightsToString(RightsFromString("db")), "bd");
  EXPECT_TRUE(RightsFromString("BD").Empty());
  EXPECT_EQ(RightsToString(RightsFromString("u?bd")), "bdu");
  // 0, 4 and -1 lie outside 1 to 3 and fall back to the lowest level, guest.
  for (int v : {0, 4, -1, 1}) EXPECT_EQ(LevelFromInt(v), 1) << v;
  EXPECT_EQ(LevelFromInt(3), 3);
  EXPECT_EQ(LevelName(1), "Гость");
  EXPECT_EQ(LevelName(2), "Авторизованный");
  EXPECT_EQ(LevelName(3), "Администратор");
  TGroup g;
  EXPECT_EQ(RightsToString(g.FRights), "bd");
  EXPECT_TRUE(g.FIsPublic);
  EXPECT_EQ(g.FLevel, 1);
}

TEST(DateTime, RoundTripAndFormat) {
  std::time_t t = 1700000000;
  TDateTime d = ToDateTime(t);
  EXPECT_EQ(FromDateTime(d), t);
  EXPECT_EQ(FormatJsonDateTime(0), "");
  EXPECT_EQ(FormatJsonDateTime(-1), "");
  // 1899-12-30 + 2 days, 06:00
  EXPECT_EQ(FormatJsonDateTime(2.25), "1900-01-01T06:00:00");
  EXPECT_EQ(FormatJsonDateTime(45000.5), "2023-03-15T12:00:00");
}

// Counted from the calendar, checked against the C library's own conversion:
// leap days, the years 2000 and 2100, before 1970 and the last second of 9999.
TEST(DateTime, HttpDateMatchesTheCLibrary) {
  auto expected = [](std::time_t AWhen) {
    std::tm tm{};
    gmtime_r(&AWhen, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  std::vector<std::time_t> moments = {0,          -1,         951782400,   951868799,    978307199,
                                      4107542399, 4107542400, -2208988800, 253402300799, 1767225600};
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift with a fixed seed gives the same 20000 moments on every run, so a failure can be
    // repeated.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    moments.push_back(static_cast<std::time_t>(x % 253402300800ull) - 2208988800);
  }
  for (std::time_t t : moments) ASSERT_EQ(HttpDate(t), expected(t)) << t;
  EXPECT_EQ(HttpDate(1767225600), "Thu, 01 Jan 2026 00:00:00 GMT");
}

TEST(DataFile, AsciiJsonEscapesEverythingOutsidePrintableAscii) {
  ordered_json j;
  j["b"] = "Привет\n\"x\"\\😀";
  j["a"] = 1;
  EXPECT_EQ(
      AsciiJson(j),
      "{\"b\":\"\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442\\u000a\\\"x\\\"\\\\\\ud83d\\ude00\",\"a\":1}");
  // A lone 0xFF is not valid UTF-8. It becomes U+FFFD instead of making the call throw.
  EXPECT_EQ(AsciiJson(ordered_json(std::string("\xff"))), "\"\\ufffd\"");
}

TEST(DataFile, ReplaceKeepsBomAndMode) {
  test::TSandbox box;
  auto target = box.Path("sub/x.json");
  ordered_json j;
  j["k"] = "значение";
  ReplaceDataFile(target, target.string() + ".tmp", DataFileText(j), true);
  auto text = ReadFileBytes(target);
  EXPECT_EQ(text.substr(0, 3), kUtf8Bom);
  EXPECT_EQ(ParseDataFileText(text)["k"], "значение");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  EXPECT_TRUE(ParseDataFileText("not json").is_discarded());
}
