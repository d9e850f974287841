/*
 * Turns rights, levels and errors into the forms other code exchanges, and decides whether a share
 * is available at the moment. That decision joins the enabled flag with the expiry time and the
 * download limit, where zero means unlimited. The text helpers change ASCII letters only, so UTF-8
 * bytes pass through unaltered.
 */
#include "core/Types.h"

namespace qv {

std::string RightsToString(TGroupRights ARights) {
  std::string s;
  if (ARights.Has(TGroupRight::grBrowse)) s += 'b';
  if (ARights.Has(TGroupRight::grDownload)) s += 'd';
  if (ARights.Has(TGroupRight::grUpload)) s += 'u';
  return s;
}

TGroupRights RightsFromString(const std::string& AText) {
  TGroupRights r;
  if (AText.find('b') != std::string::npos) r.Include(TGroupRight::grBrowse);
  if (AText.find('d') != std::string::npos) r.Include(TGroupRight::grDownload);
  if (AText.find('u') != std::string::npos) r.Include(TGroupRight::grUpload);
  return r;
}

std::string LevelName(int ALevel) {
  if (ALevel == 2) return "Авторизованный";
  if (ALevel == 3) return "Администратор";
  return "Гость";
}

// Compared before narrowing to eight bits, so 258 gives guest instead of wrapping round to 2;
// unknown values get the lowest level.
TGroupLevel LevelFromInt(long long AValue) {
  if (AValue == 2) return kLevelAuthorized;
  if (AValue == 3) return kLevelAdministrator;
  return kLevelGuest;
}

TGroup::TGroup() : FRights{TGroupRight::grBrowse, TGroupRight::grDownload}, FCreated(Now()) {}

TShare::TShare() : FCreated(Now()) {}

std::string TShare::GroupId() const {
  return FGroups.empty() ? std::string(kPublicGroupId) : FGroups.front();
}

void TShare::SetGroupId(const std::string& AValue) {
  FGroups.assign(1, AValue.empty() ? std::string(kPublicGroupId) : AValue);
}

bool TShare::IsExpired() const {
  return FExpires > 0 && Now() > FExpires;
}

// With a limit of 3, the third counted download already exhausts the share.
bool TShare::IsExhausted() const {
  return FMaxDownloads > 0 && FDownloads >= FMaxDownloads;
}

bool TShare::IsAvailable() const {
  return FEnabled && !IsExpired() && !IsExhausted();
}

bool TShare::InGroup(const std::string& AGroupId) const {
  for (const auto& g : FGroups)
    if (SameTextAscii(g, AGroupId)) return true;
  return false;
}

// The exact comparison lets "Team" and "team" both be stored, while InGroup matches either
// spelling.
void TShare::AddGroup(const std::string& AGroupId) {
  for (const auto& g : FGroups)
    if (g == AGroupId) return;
  FGroups.push_back(AGroupId);
}

std::string LowerAscii(std::string AText) {
  for (auto& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

bool SameTextAscii(const std::string& A, const std::string& B) {
  return A.size() == B.size() && LowerAscii(A) == LowerAscii(B);
}

// The unsigned casts keep bytes from 0x80 up from counting as negative and being cut as blanks.
// All-blank text gives "".
std::string Trim(const std::string& AText) {
  size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return AText.substr(b, e - b);
}

TMessage MessageOf(const std::exception& AError) {
  const auto* own = dynamic_cast<const EFileServerError*>(&AError);
  // An EFileServerError built from plain text has an empty code and takes the generic path below.
  if (own && !own->Message().Code.empty()) return own->Message();
  return {"request_failed", {{"message", AError.what()}}};
}

}  // namespace qv
