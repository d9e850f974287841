/*
 * Checks the random, hex, key-derivation, password, path and address functions of core/Security.h.
 * Most rules stand in tables: a loop feeds each row to the function under test, and SCOPED_TRACE
 * names the row when a check fails, so one bad row does not hide the rest. The password test
 * builds on the others: DeriveKey is first held against published vectors, then HashPassword and
 * VerifyPassword are held against DeriveKey. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "core/Security.h"
#include "tests/support/Sandbox.h"

using namespace qv;

namespace {

std::string Hex(const std::string& ABytes) {
  return BytesToHex(ABytes);
}

// Also true for an empty text, since nothing is found outside the allowed set. Callers therefore
// check the length as well.
bool AllOf(const std::string& AText, const std::string& AAllowed) {
  return AText.find_first_not_of(AAllowed) == std::string::npos;
}

}  // namespace

TEST(Security, RandomTextsUseTheAlphabetAndDoNotRepeat) {
  const std::string alphabet = kRandomAlphabet;
  ASSERT_EQ(alphabet.size(), 56u);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = RandomString(22);
    ASSERT_EQ(token.size(), 22u);
    EXPECT_TRUE(AllOf(token, alphabet)) << token;
    EXPECT_TRUE(seen.insert(token).second) << "repeated " << token;
  }
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
  // Two equal draws of 32 random bytes are practically impossible, so a match means the generator
  // repeats itself.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));

  // Over many draws every letter of the alphabet shows up.
  std::string many = RandomString(20000);
  // With 20000 draws over 56 letters each one is due about 357 times, so a missing letter points
  // to a wrong index range and not to bad luck.
  for (char c : alphabet) EXPECT_NE(many.find(c), std::string::npos) << c;

  std::string salt = NewSalt();
  // 32 hex digits, that is 16 bytes of salt.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(AllOf(salt, "0123456789abcdef")) << salt;
}

TEST(Security, HexRoundTripAndErrors) {
  std::string all;
  // Covers each byte value, including zero, which must not end the text early on either way of the
  // round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(HexToBytes(BytesToHex(all)), all);
  // Output is lower case and keeps the leading zero of small bytes; input, as the next check
  // shows, may be in either case.
  EXPECT_EQ(BytesToHex("\x01\xab\xff"), "01abff");
  EXPECT_EQ(HexToBytes("ABcd"), "\xab\xcd");
  EXPECT_EQ(HexToBytes("abc"), "\xab");  // trailing odd digit ignored
  EXPECT_EQ(HexToBytes(""), "");
  EXPECT_THROW(HexToBytes("zz"), std::invalid_argument);
  // The first pair is valid, yet the call throws: a bad digit further on gives no partial result.
  EXPECT_THROW(HexToBytes("00g0"), std::invalid_argument);
}

// Published PBKDF2-HMAC-SHA256 vectors (RFC 7914 section 11 and the widely
// used companions of RFC 6070), with the salt given as hex text.
TEST(Security, DeriveKeyMatchesPublishedVectors) {
  // Length counts bytes while Expected is hex text, so it has twice as many characters: Length 40
  // goes with 80 digits.
  struct TVector {
    std::string Password, Salt;
    int Iterations;
    size_t Length;
    std::string Expected;
  };
  // The lengths 40 and 64 exceed one 32-byte SHA-256 output, so they also cover the joining and
  // cutting of blocks. The row with zero bytes gives explicit lengths, 9 and 5, because a string
  // built from a bare literal would stop at the first zero.
  const TVector vectors[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.Password + " / " + std::to_string(v.Iterations));
    // DeriveKey takes its salt as hex text, so "salt" is passed as "73616c74".
    EXPECT_EQ(DeriveKey(v.Password, Hex(v.Salt), v.Iterations, v.Length), v.Expected);
  }
  // An iteration count of 1 or less is a single HMAC round.
  EXPECT_EQ(DeriveKey("password", Hex("salt"), 0, 32), vectors[0].Expected);
  EXPECT_EQ(DeriveKey("password", Hex("salt"), -5, 32), vectors[0].Expected);
  // An empty password and an empty salt are valid input and still give 32 bytes, written as 64
  // digits.
  EXPECT_EQ(DeriveKey("", "", 1, 32).size(), 64u);
  EXPECT_THROW(DeriveKey("x", "nothex!!", 1, 32), std::invalid_argument);
}

TEST(Security, HashAndVerifyPasswords) {
  for (const std::string password : {"секрет пароль", "", "a"}) {
    SCOPED_TRACE(password);
    TPasswordHash h = HashPassword(password);
    EXPECT_EQ(h.Salt.size(), 32u);
    EXPECT_EQ(h.Hash.size(), 64u);
    // VerifyPassword is given no iteration count, so it has to agree with HashPassword on
    // kPasswordIterations. Hashes made with a different count would no longer match.
    EXPECT_EQ(h.Hash, DeriveKey(password, h.Salt, kPasswordIterations, 32));
    EXPECT_TRUE(VerifyPassword(password, h.Salt, h.Hash));
    EXPECT_FALSE(VerifyPassword(password + "x", h.Salt, h.Hash));
    // An empty salt or hash is answered with false, unlike the malformed salt at the end of this
    // test, which throws.
    EXPECT_FALSE(VerifyPassword(password, "", h.Hash));
    EXPECT_FALSE(VerifyPassword(password, h.Salt, ""));
  }
  TPasswordHash h = HashPassword("pw");
  std::string upper = h.Hash;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, h.Hash);  // 64 hex digits without a letter: practically never
  // The hash text is compared with its case, so a stored hash must stay in lower case.
  EXPECT_FALSE(VerifyPassword("pw", h.Salt, upper));
  EXPECT_NE(HashPassword("pw").Salt, h.Salt);
  // A salt that is not hex raises an exception instead of returning false, so callers have to be
  // ready for both.
  EXPECT_THROW(VerifyPassword("pw", "xyz0", h.Hash), std::invalid_argument);
}

TEST(Security, SecureEquals) {
  EXPECT_TRUE(SecureEquals("", ""));
  EXPECT_TRUE(SecureEquals("abc", "abc"));
  EXPECT_FALSE(SecureEquals("abc", "abcd"));
  EXPECT_FALSE(SecureEquals("abcd", "abc"));
  EXPECT_FALSE(SecureEquals("abc", "abd"));
  EXPECT_FALSE(SecureEquals("", "a"));
  // The explicit length keeps the zero byte. A comparison that stopped at the first zero would
  // call these two equal.
  EXPECT_FALSE(SecureEquals(std::string("a\0", 2), "a"));
}

TEST(Security, NormalizePathIsLexical) {
  struct TCase {
    std::string In, Out;
  };
  // Blank text and text with a zero byte give an empty result. A ".." at the root stays at the
  // root, so "/../../etc" becomes "/etc". Backslash and colon are ordinary characters here, unlike
  // the backslash in SafeResolvePath.
  const TCase cases[] = {
      {"", ""},
      {"   ", ""},
      {std::string("/a/\0b", 5), ""},
      {"/", "/"},
      {"//", "/"},
      {"/srv/share/", "/srv/share"},
      {"/srv//share///x", "/srv/share/x"},
      {"/srv/./share/../other", "/srv/other"},
      {"/../../etc", "/etc"},
      {"/srv/a b/Ünïcode/файл", "/srv/a b/Ünïcode/файл"},
      {"/srv/back\\slash", "/srv/back\\slash"},
      {"/srv/c:x", "/srv/c:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(NormalizePath(c.In), c.Out);
  }
  // Relative paths are made absolute from the working folder, without touching the disk.
  std::string cwd = std::filesystem::current_path().string();
  // The "." is dropped and "dir" is cancelled by "..", which leaves "no/such" below the working
  // folder. None of these folders has to exist.
  EXPECT_EQ(NormalizePath("no/such/./dir/.."), NormalizePath(cwd + "/no/such"));
}

TEST(Security, IsPathInside) {
  EXPECT_TRUE(IsPathInside("/srv/share", "/srv/share"));
  EXPECT_TRUE(IsPathInside("/srv/share/", "/srv/share/a/b"));
  EXPECT_TRUE(IsPathInside("/", "/anything"));
  // A shared text prefix is not enough; the match must end at a folder boundary.
  EXPECT_FALSE(IsPathInside("/srv/share", "/srv/shared"));
  EXPECT_FALSE(IsPathInside("/srv/share", "/srv/Share/a"));  // byte-exact on Linux
  // The path is normalized before the comparison: this one becomes "/srv/other", although its text
  // starts with the root.
  EXPECT_FALSE(IsPathInside("/srv/share", "/srv/share/../other"));
  EXPECT_FALSE(IsPathInside("", "/srv"));
  EXPECT_FALSE(IsPathInside("/srv", ""));
}

TEST(Security, SafeResolvePathTable) {
  const std::string root = "/srv/share";
  struct TCase {
    std::string Relative;
    std::optional<std::string> Expected;
  };
  // Both slashes separate parts here. One leading slash is dropped, while two, in any mix shown,
  // are refused. The depth may not fall below the root even for a moment: "a/b/../../../share/x"
  // goes 1, 2, 1, 0, -1 and is refused, although its end would lie inside. An empty optional means
  // refusal, while an empty path means the root itself.
  const TCase cases[] = {
      {"", root},
      {".", root},
      {"/", root},
      {"a/b/../c", root + "/a/c"},
      {"a\\b\\..\\c", root + "/a/c"},
      {"/a//b/./c/", root + "/a/b/c"},
      {"a/..", root},
      {"a:b", root + "/a:b"},    // ":" is an ordinary character here
      {"c:/x", root + "/c:/x"},  // no drive letters: stays inside
      {"файл с пробелом.txt", root + "/файл с пробелом.txt"},
      {".hidden/...", root + "/.hidden/..."},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/b/../../../share/x", std::nullopt},  // leaving and coming back is still refused
      {"//server/x", std::nullopt},
      {"\\\\server\\x", std::nullopt},
      {"/\\x", std::nullopt},
      {"a\\*", std::nullopt},
      {"a/b?c", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("relative '" + c.Relative + "'");
    EXPECT_EQ(SafeResolvePath(root, c.Relative), c.Expected);
    // A slash at the end of the root must not change the result or leave a double slash in it.
    EXPECT_EQ(SafeResolvePath(root + "/", c.Relative), c.Expected);
  }
  EXPECT_EQ(SafeResolvePath("/", "etc/passwd"), std::optional<std::string>("/etc/passwd"));
  EXPECT_EQ(SafeResolvePath("/", ""), std::optional<std::string>("/"));
  EXPECT_EQ(SafeResolvePath("", "a"), std::nullopt);
}

// The resolution is lexical; a real folder with a symlink-free tree resolves to
// paths that exist, and nothing outside the root is reachable.
TEST(Security, SafeResolvePathOnRealFolder) {
  qv::test::TSandbox box;
  box.Write("share/sub/file.txt", "x");
  // Lies beside "share", so the refusals below concern a file that really exists.
  box.Write("secret.txt", "s");
  const std::string root = box.Path("share").string();
  auto inside = SafeResolvePath(root, "sub\\file.txt");
  // ASSERT and not EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(inside);
  EXPECT_TRUE(std::filesystem::exists(*inside));
  EXPECT_FALSE(SafeResolvePath(root, "../secret.txt"));
  EXPECT_FALSE(SafeResolvePath(root, "sub/../../secret.txt"));
}

TEST(Security, ParseIPv4Table) {
  struct TCase {
    std::string Text;
    std::optional<std::uint32_t> Value;
  };
  const TCase cases[] = {
      {"0.0.0.0", 0u},
      {"1.2.3.4", 0x01020304u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"192.168.001.010", 0xC0A8010Au},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2..4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4444", std::nullopt},
      {"", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ParseIPv4(c.Text), c.Value);
  }
}

TEST(Security, AddressListTable) {
  struct TCase {
    std::vector<std::string> List;
    std::string Address;
    bool Allowed;
  };
  const TCase cases[] = {
      {{}, "8.8.8.8", true},
      {{"192.168.1.0/24"}, "192.168.1.77", true},
      {{"192.168.1.0/24"}, "192.168.2.1", false},
      {{"192.168.1.0/24"}, "::1", false},
      {{"10.0.0.0/0"}, "203.0.113.9", true},
      {{"10.0.0.0/-3"}, "203.0.113.9", true},
      {{"10.0.0.1/99"}, "10.0.0.1", true},  // above 32 counts as 32
      {{"10.0.0.1/99"}, "10.0.0.2", false},
      {{"10.0.0.0/x"}, "10.0.0.1", false},
      {{"10.0.0.0/8 "}, "10.0.0.1", false},  // the network rule works on the entry as stored
      {{"172.16.0.0/12"}, "172.31.255.255", true},
      {{"172.16.0.0/12"}, "172.32.0.0", false},
      {{"192.168.*"}, "192.168.5.5", true},
      {{"192.168.*"}, "192.169.5.5", false},
      {{"*"}, "anything", true},
      {{"FE80::*"}, "fe80::1", true},
      {{"  10.1.2.3  "}, "10.1.2.3", true},
      {{"10.1.2.3"}, "10.1.2.30", false},
      {{"", "   "}, "10.1.2.3", false},
      {{"1.1.1.1", "  ", "10.0.0.0/8"}, "10.9.9.9", true},
      {{"::1"}, "::1", true},
  };
  for (const auto& c : cases) {
    std::string list;
    // The brackets make blank entries and outer spaces visible in a failure message.
    for (const auto& e : c.List) list += "[" + e + "]";
    SCOPED_TRACE(list + " " + c.Address);
    EXPECT_EQ(AddressAllowed(c.Address, c.List), c.Allowed);
  }
}

TEST(Security, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The index is captured by value because the loop goes on changing it.
  std::vector<std::string> tokens(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Only the last token of each thread is kept; the earlier draws are there to make the calls
      // overlap.
      for (int k = 0; k < 50; ++k) tokens[i] = RandomString(32);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), tokens.size());
}
