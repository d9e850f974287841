/*
 * Supplies random values, password hashes and the checks on share paths and client addresses.
 * Salts, GUIDs and random strings all draw on RandomBytes, and HashPassword and VerifyPassword
 * share DeriveKey with the same parameters, so a stored hash can be reproduced. The path functions
 * work on text alone: NormalizePath gives the canonical form that IsPathInside and SafeResolvePath
 * compare. AddressAllowed matches a client against a list of single addresses, networks and "*"
 * prefixes.
 */
#include "core/Security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/Address.h"
#include "core/Text.h"
#include "core/Types.h"

namespace qv {

namespace {

// RandomString reduces each byte modulo this number to index kRandomAlphabet, so the alphabet must
// hold at least this many characters.
constexpr size_t kAlphabetSize = 56;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// getrandom blocks only until the kernel pool is first seeded, which is what
// a secret wants; it is the fallback when OpenSSL's generator reports failure.
void FillFromKernel(unsigned char* AOut, size_t ACount) {
  size_t done = 0;
  while (done < ACount) {
    // One call may deliver fewer bytes than asked, so the loop continues from where it stopped; a
    // call interrupted by a signal is repeated.
    ssize_t n = ::getrandom(AOut + done, ACount - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

int HexValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// ParseIPv4 relies on this to refuse "1..2.3", while the path functions skip the empty parts
// themselves.
std::vector<std::string> SplitAt(const std::string& AText, char ASep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = AText.find(ASep, start);
    parts.push_back(AText.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

bool IsBlank(const std::string& AText) {
  // Read as unsigned so that UTF-8 bytes above 127 count as visible; as signed chars they would be
  // negative and pass for blanks.
  for (unsigned char c : AText)
    if (c > ' ') return false;
  return true;
}

std::string WithTrailingSlash(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

}  // namespace

std::string RandomBytes(size_t ACount) {
  std::string out(ACount, '\0');
  if (ACount == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Only a return of 1 means success. Otherwise the kernel refills the whole buffer, and an
  // exception leaves here if that fails too.
  if (RAND_bytes(p, static_cast<int>(ACount)) != 1) FillFromKernel(p, ACount);
  return out;
}

std::string RandomString(size_t ALength) {
  std::string bytes = RandomBytes(ALength);
  std::string out(ALength, ' ');
  for (size_t i = 0; i < ALength; ++i)
    out[i] = kRandomAlphabet[static_cast<unsigned char>(bytes[i]) % kAlphabetSize];
  return out;
}

std::string BytesToHex(const std::string& ABytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(ABytes.size() * 2);
  for (unsigned char c : ABytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string HexToBytes(const std::string& AHex) {
  std::string out;
  out.reserve(AHex.size() / 2);
  for (size_t i = 0; i + 1 < AHex.size(); i += 2) {
    int hi = HexValue(AHex[i]);
    int lo = HexValue(AHex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("'" + AHex.substr(i, 2) + "' is not hexadecimal");
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

void ReleaseThreadCryptoState() {
  // Acts on the calling thread only, so each thread has to call it for itself once its OpenSSL
  // work is done.
  OPENSSL_thread_stop();
}

std::string NewSalt() {
  return BytesToHex(RandomBytes(kSaltBytes));
}

std::string NewGuidText() {
  std::string b = RandomBytes(16);
  // Sets the marks of a version 4 UUID: the high half of byte 6 becomes 4 (0xAB turns into 0x4B),
  // and the top two bits of byte 8 become 10 (0xFF turns into 0xBF). The other 122 bits stay
  // random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = BytesToHex(b);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20) + "}";
}

std::string DeriveKey(const std::string& APassword, const std::string& ASaltHex, int AIterations,
                      size_t ALength) {
  // Decoded before the length check, so a salt that is not hexadecimal throws even when no key is
  // wanted.
  const std::string salt = HexToBytes(ASaltHex);
  if (ALength == 0) return "";
  std::string key(ALength, '\0');
  const int iterations = AIterations < 1 ? 1 : AIterations;
  if (PKCS5_PBKDF2_HMAC(APassword.data(), static_cast<int>(APassword.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(ALength),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  // Hex doubles the length: 32 key bytes become 64 lower-case digits.
  return BytesToHex(key);
}

TPasswordHash HashPassword(const std::string& APassword) {
  TPasswordHash result;
  result.Salt = NewSalt();
  result.Hash = DeriveKey(APassword, result.Salt, kPasswordIterations, kHashBytes);
  return result;
}

bool VerifyPassword(const std::string& APassword, const std::string& ASalt, const std::string& AHash) {
  // A record without a salt or hash matches no password, not even an empty one.
  if (ASalt.empty() || AHash.empty()) return false;
  // The stored hash is compared as text, so it must be lower-case hex. Changing
  // kPasswordIterations or kHashBytes makes every hash stored before the change fail here.
  return SecureEquals(DeriveKey(APassword, ASalt, kPasswordIterations, kHashBytes), AHash);
}

bool SecureEquals(const std::string& A, const std::string& B) {
  // A difference in length already makes d non-zero. The loop then gathers differences without
  // stopping early, so its running time does not reveal where the first mismatch is.
  size_t d = A.size() ^ B.size();
  const size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) d |= static_cast<unsigned char>(A[i]) ^ static_cast<unsigned char>(B[i]);
  return d == 0;
}

// Lexical only: symlinks are not followed, so the answer never depends on
// what the disk holds at the moment.
namespace {

// Absolute, no empty, "." or ".." segment, no trailing "/": NormalizePath
// would give it back unchanged (the common case, asked several times a request).
bool IsNormalAbsolute(const std::string& APath) {
  if (APath.empty() || APath[0] != '/') return false;
  if (APath.size() == 1) return true;
  if (APath.back() == '/') return false;
  const std::size_t n = APath.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (APath[i] != '/') continue;
    // Always a valid index, because a path ending in "/" was turned away above.
    const std::size_t j = i + 1;
    if (APath[j] == '/') return false;
    if (APath[j] == '.' && (j + 1 == n || APath[j + 1] == '/')) return false;
    if (APath[j] == '.' && j + 1 < n && APath[j + 1] == '.' && (j + 2 == n || APath[j + 2] == '/'))
      return false;
  }
  return true;
}

}  // namespace

std::string NormalizePath(const std::string& APath) {
  // An embedded NUL is refused because system calls would stop reading the path there.
  if (APath.empty() || IsBlank(APath) || APath.find('\0') != std::string::npos) return "";
  if (IsNormalAbsolute(APath)) return APath;
  std::string full = APath;
  if (full.front() != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "";
    full = std::string(buf) + "/" + full;
  }
  std::vector<std::string> kept;
  for (auto& seg : SplitAt(full, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the top there is nothing left to drop, so "/../a" becomes "/a" instead of failing.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(seg));
  }
  if (kept.empty()) return "/";
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  return out;
}

bool IsPathInside(const std::string& ARoot, const std::string& APath) {
  std::string root = NormalizePath(ARoot);
  std::string path = NormalizePath(APath);
  if (root.empty() || path.empty()) return false;
  // With a slash added to both sides, "/srv/a" contains itself and "/srv/a/b" but not "/srv/ab".
  return WithTrailingSlash(path).rfind(WithTrailingSlash(root), 0) == 0;
}

// Unlike NormalizePath, this refuses a path that climbs above its start: under "/srv", "a/../b"
// gives "/srv/b", but "a/../../b" gives nullopt because nothing is kept when the second ".."
// comes. The result is built on ARoot as given, so a relative root yields a relative path.
std::optional<std::string> SafeResolvePath(const std::string& ARoot, const std::string& ARelative) {
  std::string rel = ARelative;
  for (auto& c : rel)
    if (c == '\\') c = '/';
  // Tested after the backslashes are turned, so two leading backslashes are refused as well. A
  // single leading slash is accepted and ignored.
  if (rel.rfind("//", 0) == 0) return std::nullopt;

  std::vector<std::string> kept;
  for (auto& seg : SplitAt(rel, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    // The explicit length 3 puts the NUL into the set; without it the literal would end after "?".
    if (seg.find_first_of(std::string("*?\0", 3)) != std::string::npos) return std::nullopt;
    kept.push_back(std::move(seg));
  }

  std::string full = ARoot;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  for (const auto& seg : kept) {
    if (full.empty() || full.back() != '/') full += '/';
    full += seg;
  }

  // A root that cannot be normalized, such as an empty one, refuses every request.
  std::string normRoot = NormalizePath(ARoot);
  if (normRoot.empty()) return std::nullopt;
  if (NormalizePath(full) == normRoot) return full;
  if (IsPathInside(ARoot, full)) return full;
  return std::nullopt;
}

std::optional<std::uint32_t> ParseIPv4(const std::string& AText) {
  auto parts = SplitAt(AText, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t result = 0;
  for (const auto& part : parts) {
    // Three digits at most keep value at 999 or less, so it cannot overflow before the range
    // check.
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    result = (result << 8) | value;
  }
  return result;
}

namespace {

// The entry as stored: a length below 0 takes in the whole family, one
// beyond the family's size counts as the size.
bool MatchesNetwork(const std::optional<TIpAddress>& AAddress, const std::string& AEntry) {
  size_t slash = AEntry.find('/');
  std::string lenText = AEntry.substr(slash + 1);
  int prefix = 0;
  auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), prefix);
  // The whole text after the slash must be a number; "/24x" or a bare "/" matches nothing.
  if (ec != std::errc() || end != lenText.data() + lenText.size() || lenText.empty()) return false;
  auto network = ParseIpAddress(AEntry.substr(0, slash));
  // Checked before the length, so even a zero-length IPv4 entry never takes in an IPv6 client.
  if (!network || !AAddress || network->IsV4() != AAddress->IsV4()) return false;
  if (prefix <= 0) return true;
  const int size = network->IsV4() ? 32 : 128;
  const auto net = ParseIpNetwork(network->Text() + "/" + std::to_string(std::min(prefix, size)));
  return net && net->Contains(*AAddress);
}

}  // namespace

bool AddressAllowed(const std::string& AAddress, const std::vector<std::string>& AList) {
  // No list means no restriction, whereas a list holding only blank entries admits nobody.
  if (AList.empty()) return true;
  const auto address = ParseIpAddress(AAddress);
  // An address that does not parse can still match an entry as plain text.
  const std::string canonical = address ? address->Text() : AAddress;
  for (const auto& entry : AList) {
    std::string trimmed = Trim(entry);
    if (trimmed.empty()) continue;
    if (SameTextAscii(trimmed, AAddress) || (address && CanonicalAddress(trimmed) == canonical)) return true;
    if (entry.find('/') != std::string::npos) {
      if (MatchesNetwork(address, entry)) return true;
    } else if (entry.find('*') != std::string::npos) {
      // "192.168.*" leaves the prefix "192.168.", tried against the address both as received and
      // in canonical form.
      std::string prefix;
      for (char c : entry)
        if (c != '*') prefix += c;
      if (StartsWithNoCase(AAddress, prefix) || StartsWithNoCase(canonical, prefix)) return true;
    }
  }
  return false;
}

}  // namespace qv
