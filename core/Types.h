#pragma once

// Shares, access groups and the records the statistics hand out. Plain values:
// the share store owns the live objects and hands out copies.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Catalogue.h"
#include "core/DateTime.h"
#include "core/Lang.h"

namespace qv {

enum class TShareKind : int { skFile = 0, skFolder = 1 };

enum class TGroupRight : std::uint8_t { grBrowse = 0, grDownload = 1, grUpload = 2 };

// A set of TGroupRight.
class TGroupRights {
 public:
  constexpr TGroupRights() = default;
  constexpr TGroupRights(std::initializer_list<TGroupRight> ARights) {
    for (auto r : ARights) FBits |= Bit(r);
  }
  constexpr bool Has(TGroupRight ARight) const { return (FBits & Bit(ARight)) != 0; }
  constexpr void Include(TGroupRight ARight) { FBits |= Bit(ARight); }
  constexpr void Exclude(TGroupRight ARight) { FBits &= static_cast<std::uint8_t>(~Bit(ARight)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TGroupRights&) const = default;

 private:
  static constexpr std::uint8_t Bit(TGroupRight ARight) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(ARight));
  }
  std::uint8_t FBits = 0;
};

using TGroupLevel = std::uint8_t;
inline constexpr TGroupLevel kLevelGuest = 1;
inline constexpr TGroupLevel kLevelAuthorized = 2;
inline constexpr TGroupLevel kLevelAdministrator = 3;

// "b", "d", "u" for the rights present, always in that order.
std::string RightsToString(TGroupRights ARights);
// Case-sensitive letters in any order; other characters ignored.
TGroupRights RightsFromString(const std::string& AText);
std::string LevelName(int ALevel);
TGroupLevel LevelFromInt(long long AValue);

inline constexpr const char* kPublicGroupId = "public";

class TGroup {
 public:
  TGroup();
  TGroup Clone() const { return *this; }

  std::string FId;
  std::string FName;
  std::string FLogin;
  TGroupLevel FLevel = kLevelGuest;
  bool FIsPublic = true;
  std::string FPasswordHash;
  std::string FPasswordSalt;
  TGroupRights FRights;
  std::vector<std::string> FIPWhitelist;
  TDateTime FCreated = 0;
};

class TShare {
 public:
  TShare();
  TShare Clone() const { return *this; }

  // First entry of FGroups, or "public" when the list is empty.
  std::string GroupId() const;
  // Replaces the list by the one value ("public" when it is empty).
  void SetGroupId(const std::string& AValue);

  bool IsExpired() const;
  bool IsExhausted() const;
  bool IsAvailable() const;
  // Some entry equals the id, ASCII case ignored.
  bool InGroup(const std::string& AGroupId) const;
  // Appends the id unless the list already has it (exactly).
  void AddGroup(const std::string& AGroupId);

  std::string FToken;
  TShareKind FKind = TShareKind::skFile;
  std::string FPath;
  std::string FTitle;
  std::string FDescription;
  std::vector<std::string> FGroups;
  TDateTime FCreated = 0;
  TDateTime FExpires = 0;
  std::int32_t FMaxDownloads = 0;
  std::int32_t FDownloads = 0;
  std::int64_t FBytesSent = 0;
  bool FEnabled = true;
  std::int32_t FFileCount = 0;
  std::int32_t FFolderCount = 0;
  std::int32_t FImageCount = 0;
  std::int32_t FVideoCount = 0;
  std::int32_t FAudioCount = 0;
  std::int64_t FTotalSize = 0;
  std::vector<std::string> FPreviews;
  // What visitors may send into a folder share (0 or empty: no limit of the share's own).
  std::int32_t FUploadMaxFiles = 0;
  std::int32_t FUploadMaxMB = 0;
  // Allowed file extensions, lower case without the dot.
  std::vector<std::string> FUploadExtensions;
};

// One live transfer.
struct TConnectionInfo {
  std::int64_t Id = 0;
  std::string PeerIP;
  TDateTime Started = 0;
  std::string Resource;
  std::string Token;
  std::int64_t BytesSent = 0;
  std::int64_t TotalSize = 0;
  double SpeedBps = 0;
  // An upload: BytesSent counts the bytes received.
  bool IsUpload = false;
  // Seconds since the last byte moved; a stalled transfer keeps its place.
  double IdleSeconds = 0;
};

// One row of per-share statistics.
struct TStatRow {
  std::string Token;
  std::string Title;
  std::int32_t Downloads = 0;
  std::int64_t BytesSent = 0;
  TDateTime LastAccess = 0;
};

// The server's own errors: a message and nothing else.
class EFileServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A catalogue text: what() is the default language's, the answer's language
  // comes from the code.
  explicit EFileServerError(TMessage AMessage)
      : std::runtime_error(MessageText(kDefaultLanguage, AMessage)), FMessage(std::move(AMessage)) {}
  // Code "" for a plain text.
  const TMessage& Message() const { return FMessage; }

 private:
  TMessage FMessage;
};

// What a caller shows of an error: the catalogue message of an
// EFileServerError that has one, otherwise the plain text ("request_failed").
TMessage MessageOf(const std::exception& AError);

// ASCII-only case-insensitive comparison (the system's "ignoring the case of ASCII letters").
bool SameTextAscii(const std::string& A, const std::string& B);
std::string LowerAscii(std::string AText);
std::string Trim(const std::string& AText);

}  // namespace qv
