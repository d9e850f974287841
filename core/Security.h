#pragma once

// Random texts, password hashing, safe path resolution and client-address
// lists. Stateless free functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kRandomAlphabet = "abcdefghijkmnopqrstuvwxyz23456789ACDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr int kPasswordIterations = 60000;

std::string RandomBytes(size_t ACount);
std::string RandomString(size_t ALength);
std::string BytesToHex(const std::string& ABytes);
// Throws std::invalid_argument for a pair that is not hexadecimal.
std::string HexToBytes(const std::string& AHex);
std::string NewSalt();
// Frees what the TLS library keeps for the calling thread. A detached worker
// calls it before it reports its end, so the process can never exit (and clean
// the library up) while that thread still holds state in it.
void ReleaseThreadCryptoState();
// A random version-4 GUID in its braced upper-case text form, for unique
// temporary file names: "{0F8FAD5B-D9CB-469F-A165-70867728950E}".
std::string NewGuidText();
// PBKDF2-HMAC-SHA256; the salt is hex text. Result: 2*ALength hex digits.
std::string DeriveKey(const std::string& APassword, const std::string& ASaltHex, int AIterations,
                      size_t ALength);

struct TPasswordHash {
  std::string Salt;
  std::string Hash;
};
TPasswordHash HashPassword(const std::string& APassword);
bool VerifyPassword(const std::string& APassword, const std::string& ASalt, const std::string& AHash);
bool SecureEquals(const std::string& A, const std::string& B);

// Absolute, lexically normalised path without trailing separator; "" for an
// empty or invalid path.
std::string NormalizePath(const std::string& APath);
bool IsPathInside(const std::string& ARoot, const std::string& APath);
// Joins a request's relative path ("/" or "\" separated) to ARoot without ever
// leaving it; nullopt when refused.
std::optional<std::string> SafeResolvePath(const std::string& ARoot, const std::string& ARelative);

std::optional<std::uint32_t> ParseIPv4(const std::string& AText);
bool AddressAllowed(const std::string& AAddress, const std::vector<std::string>& AList);

}  // namespace qv
