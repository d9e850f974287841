/*
 * Keeps the program's settings in memory and in a JSON file, and builds the public address from
 * them. kFields ties plain keys to TSettings members, so Load and SettingsToJson walk the same
 * table. Load fills FSettings from the file, sends out-of-range numbers back to their defaults and
 * makes an administrator if there is none. Save goes the other way and ends in WriteFile, which
 * remembers the file's stamp so that ReloadIfChanged does not read back our own write. FLock must
 * be recursive, because Load, MakeAdminAccount and Save call one another while holding it.
 */
#include "core/Config.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <variant>

#include "core/Address.h"
#include "core/Catalogue.h"
#include "core/DataFile.h"
#include "core/Lang.h"
#include "core/Security.h"
#include "core/Text.h"
#include "core/Types.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr const char* kPasswordFileName = "admin-password.txt";
// Named because Load looks for this key to know when host, port and scheme have all been read.
constexpr const char* kKeyPublicHttps = "publicHttps";
constexpr const char* kKeyWebAdminPanel = "webAdminPanel";
// Kept after the members of kFields, so their order stays as it was.
constexpr const char* kKeyAddressServices = "addressServices";
constexpr const char* kKeyDefaultPortalUrl = "defaultPortalUrl";
constexpr const char* kKeyTrustedProxies = "trustedProxies";
constexpr size_t kInitialPasswordLength = 12;

using TMember = std::variant<std::int32_t TSettings::*, bool TSettings::*, std::string TSettings::*>;

// The pointer type held in Member also decides which JSON type ReadMember accepts. A new int, bool
// or string setting needs one entry in kFields to be both loaded and saved.
struct TField {
  const char* Key;
  TMember Member;
};

// The members of config.json in the order they are written.
const TField kFields[] = {
    {"port", &TSettings::Port},
    {"bind", &TSettings::BindAddress},
    {"tls", &TSettings::UseTLS},
    {"certFile", &TSettings::CertFile},
    {"keyFile", &TSettings::KeyFile},
    {"rootCertFile", &TSettings::RootCertFile},
    {"publicHost", &TSettings::PublicHost},
    {"publicPort", &TSettings::PublicPort},
    {kKeyPublicHttps, &TSettings::PublicHTTPS},
    {"upnp", &TSettings::UseUPnP},
    {"autoDetectPublic", &TSettings::AutoDetectPublic},
    {"detectedHost", &TSettings::DetectedHost},
    {"defaultLinkKind", &TSettings::DefaultLinkKind},
    {"maxConnections", &TSettings::MaxConnections},
    {"maxConnPerIP", &TSettings::MaxConnectionsPerIP},
    {"speedLimitKBps", &TSettings::SpeedLimitKBps},
    {"speedLimitPerConnKBps", &TSettings::SpeedLimitPerConnKBps},
    {"adminUser", &TSettings::AdminUser},
    {"adminHash", &TSettings::AdminHash},
    {"adminSalt", &TSettings::AdminSalt},
    {"adminLocalOnly", &TSettings::AdminLocalOnly},
    {"sessionTTL", &TSettings::SessionTTLMinutes},
    {"pageSize", &TSettings::PageSize},
    {"enableUpload", &TSettings::EnableUpload},
    {"uploadMaxMB", &TSettings::UploadMaxMB},
    {"logEnabled", &TSettings::LogEnabled},
    {"logDir", &TSettings::LogDir},
    {"autoStart", &TSettings::AutoStart},
    {"minimizeToTray", &TSettings::MinimizeToTray},
    {"setupDone", &TSettings::SetupDone},
    {"portalUrl", &TSettings::PortalUrl},
    {"portalToken", &TSettings::PortalToken},
    {"portalCert", &TSettings::PortalCert},
    {"certSerial", &TSettings::CertSerial},
    {"serverTitle", &TSettings::ServerTitle},
    {kKeyWebAdminPanel, &TSettings::WebAdminPanel},
    {"followSymlinks", &TSettings::FollowSymlinks},
    {"hideUnknownTypes", &TSettings::HideUnknownTypes},
    {"uiLanguage", &TSettings::UiLanguage},
    {"thumbCacheMB", &TSettings::ThumbCacheMB},
    {"maxWorkersPerAddress", &TSettings::MaxWorkersPerAddress},
    {"uploadExpiryHours", &TSettings::UploadExpiryHours},
    {"guestFixMinutes", &TSettings::GuestFixMinutes},
};

// [[noreturn]] lets ReadInt end in this call without a return value. The exception ends the
// reading in Load, so members later in kFields keep the values they had.
[[noreturn]] void ThrowWrongType(const char* AKey) {
  throw EDataFileError(std::string("Неверный тип значения \"") + AKey + "\" в config.json");
}

// Accepts any JSON number that is whole and fits int32: 8443 and 8443.0 both give 8443, while 1.5,
// 3000000000 and a quoted "8443" are refused.
std::int32_t ReadInt(const ordered_json& AValue, const char* AKey) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The library holds parsed non-negative whole numbers as unsigned, and is_number_integer() is
  // true for them too, so this test must come first. Read as signed, a value above the int64 range
  // could turn negative and slip past the upper bound.
  if (AValue.is_number_unsigned()) {
    auto v = AValue.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) ThrowWrongType(AKey);
    return static_cast<std::int32_t>(v);
  }
  if (AValue.is_number_integer()) {
    auto v = AValue.get<std::int64_t>();
    if (v < kMin || v > kMax) ThrowWrongType(AKey);
    return static_cast<std::int32_t>(v);
  }
  if (AValue.is_number_float()) {
    double v = AValue.get<double>();
    // The range is tested before the cast because casting a double outside int32 is undefined
    // behaviour. Written as !(...), the test also refuses NaN, for which both comparisons are
    // false.
    if (!(v >= kMin && v <= kMax) || v != static_cast<double>(static_cast<std::int32_t>(v)))
      ThrowWrongType(AKey);
    return static_cast<std::int32_t>(v);
  }
  ThrowWrongType(AKey);
}

// std::visit passes the stored member pointer to the lambda, and if constexpr keeps only the
// branch for its type. Nothing is converted: 1 is not taken for true, nor a number for text. Each
// check precedes the assignment, so a refused value leaves the member as it was.
void ReadMember(TSettings& ASettings, const TField& AField, const ordered_json& AValue) {
  std::visit(
      [&](auto AMember) {
        using T = std::remove_reference_t<decltype(ASettings.*AMember)>;
        if constexpr (std::is_same_v<T, std::int32_t>) {
          ASettings.*AMember = ReadInt(AValue, AField.Key);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!AValue.is_boolean()) ThrowWrongType(AField.Key);
          ASettings.*AMember = AValue.get<bool>();
        } else {
          if (!AValue.is_string()) ThrowWrongType(AField.Key);
          ASettings.*AMember = AValue.get<std::string>();
        }
      },
      AField.Member);
}

// Builds a separate list, so one item of the wrong type throws before the caller's setting is
// touched. An empty array is valid and replaces a default list with an empty one.
std::vector<std::string> ReadTextList(const ordered_json& AValue, const char* AKey) {
  if (!AValue.is_array()) ThrowWrongType(AKey);
  std::vector<std::string> items;
  for (const auto& item : AValue) {
    if (!item.is_string()) ThrowWrongType(AKey);
    items.push_back(item.get<std::string>());
  }
  return items;
}

// ordered_json keeps insertion order, so the file follows kFields and then the keys added below.
// DataDir has no entry in the table and so is not written.
ordered_json SettingsToJson(const TSettings& ASettings) {
  ordered_json doc = ordered_json::object();
  for (const auto& field : kFields)
    std::visit([&](auto AMember) { doc[field.Key] = ASettings.*AMember; }, field.Member);
  doc[kKeyTrustedProxies] = ASettings.TrustedProxies;
  doc[kKeyAddressServices] = ASettings.AddressServices;
  doc[kKeyDefaultPortalUrl] = ASettings.DefaultPortalUrl;
  return doc;
}

// Sets APort only when it returns true. A sign, a space or an empty text fails. The port range is
// not checked here: 70000 passes and is left to kRefusedRanges.
bool ReadPort(const std::string& AText, std::int32_t& APort) {
  // Ten digits give at most 9999999999, which fits long long, so the loop cannot overflow before
  // the int32 test below.
  if (AText.empty() || AText.size() > 10) return false;
  long long v = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  APort = static_cast<std::int32_t>(v);
  return true;
}

void ApplyEndpoint(TSettings& ASettings, const std::string& AValue) {
  std::string text = Trim(AValue);
  if (text.empty()) {
    ASettings.PublicHost.clear();
    return;
  }
  if (StartsWithNoCase(text, "https://")) {
    ASettings.PublicHTTPS = true;
    text.erase(0, 8);
  } else if (StartsWithNoCase(text, "http://")) {
    ASettings.PublicHTTPS = false;
    text.erase(0, 7);
  }
  // The path goes before the port is looked for, or "9443/x" would fail ReadPort and stay in the
  // host.
  if (size_t slash = text.find('/'); slash != std::string::npos) text.erase(slash);
  if (!text.empty() && text.front() != '[') {
    size_t colon = text.rfind(':');
    std::int32_t port = 0;
    if (colon != std::string::npos && colon > 0 && ReadPort(text.substr(colon + 1), port)) {
      ASettings.PublicHost = text.substr(0, colon);
      ASettings.PublicPort = port;
      return;
    }
  }
  ASettings.PublicHost = text;
}

// An explicit PublicPort wins. With it at 0, PublicHTTPS means 443 whatever Port the server
// listens on, and otherwise visitors use Port itself, 8443 by default.
int EffectivePort(const TSettings& ASettings) {
  if (ASettings.PublicPort > 0) return ASettings.PublicPort;
  if (ASettings.PublicHTTPS) return 443;
  return ASettings.Port;
}

// UseTLS alone gives https but does not move the port to 443, since EffectivePort looks only at
// PublicHTTPS. With PublicPort 0 and Port 8443 the address then reads https on 8443.
std::string Scheme(const TSettings& ASettings) {
  return ASettings.PublicHTTPS || ASettings.UseTLS ? "https" : "http";
}

std::string PasswordFileText(const std::string& AUser, const std::string& APassword) {
  return std::string(kUtf8Bom) + "Quenvale — учётные данные администратора\r\n" + "Логин:  " + AUser +
         "\r\n" + "Пароль: " + APassword + "\r\n" + "\r\n" +
         "Смените пароль на вкладке «Настройки» и удалите этот файл.\r\n";
}

// One numeric limit with two lower bounds: SettingsError checks Min..Max, ResetRefusedSettings
// checks LoadMin..Max. They differ only for port, where 0 is refused on a save but kept on a load.
struct TRangeRule {
  const char* Key;
  std::int32_t TSettings::*Member;
  std::int32_t Min;
  std::int32_t Max;
  // A load keeps values from here up (below Min only the save refuses).
  std::int32_t LoadMin;
};

// The largest int32, so the upper comparison always holds; RangeReason also takes it as the sign
// that there is no upper limit to print.
constexpr std::int32_t kNoMax = std::numeric_limits<std::int32_t>::max();

// Values a save refuses. Only what would keep the server from running or turn
// a limit into its opposite: every other value is taken as given. Their
// captions (those of the settings forms) are the catalogue's
// "settings.caption.<key>".
const TRangeRule kRefusedRanges[] = {
    {"port", &TSettings::Port, 1, 65535, 0},
    {"publicPort", &TSettings::PublicPort, 0, 65535, 0},
    {"speedLimitKBps", &TSettings::SpeedLimitKBps, 0, kNoMax, 0},
    {"speedLimitPerConnKBps", &TSettings::SpeedLimitPerConnKBps, 0, kNoMax, 0},
    {"maxConnections", &TSettings::MaxConnections, 0, kNoMax, 0},
    {"maxConnPerIP", &TSettings::MaxConnectionsPerIP, 0, kNoMax, 0},
    {"sessionTTL", &TSettings::SessionTTLMinutes, 1, kNoMax, 1},
    {"uploadMaxMB", &TSettings::UploadMaxMB, 0, kNoMax, 0},
    {"uploadExpiryHours", &TSettings::UploadExpiryHours, 1, kNoMax, 1},
    {"guestFixMinutes", &TSettings::GuestFixMinutes, 0, kNoMax, 0},
};

// A rule with an upper limit names both ends, as 1 and 65535 for port. The others say only that
// the value must be above zero (Min 1) or not negative (Min 0).
std::string RangeReason(const TRangeRule& ARule, std::string_view ALang) {
  if (ARule.Max != kNoMax)
    return Text(ALang, "settings.range",
                {{"min", std::to_string(ARule.Min)}, {"max", std::to_string(ARule.Max)}});
  return Text(ALang, ARule.Min > 0 ? "settings.above_zero" : "settings.not_negative");
}

}  // namespace

std::string SettingsErrorText(const char* AKey, const std::string& AValue, const std::string& AReason,
                              std::string_view ALang) {
  const std::string captionKey = std::string("settings.caption.") + AKey;
  // The default language decides whether a caption exists; a key without one is shown as the key
  // itself.
  const std::string caption = HasText(kDefaultLanguage, captionKey) ? Text(ALang, captionKey) : AKey;
  return Text(ALang, "bad_settings_value",
              {{"caption", caption},
               {"field", AKey},
               {"value", AValue.empty() ? Text(ALang, "settings.empty_value") : AValue},
               {"reason", AReason}});
}

// Stops at the first problem: the ranges in table order, then the language, then the proxy list.
// AKey is written only when a message is returned, so callers must test the returned text and not
// the key.
std::string SettingsError(const TSettings& ASettings, std::string* AKey, std::string_view ALang) {
  for (const TRangeRule& rule : kRefusedRanges) {
    const std::int32_t value = ASettings.*rule.Member;
    if (value >= rule.Min && value <= rule.Max) continue;
    if (AKey) *AKey = rule.Key;
    return SettingsErrorText(rule.Key, std::to_string(value), RangeReason(rule, ALang), ALang);
  }
  if (ASettings.UiLanguage != "auto" && !IsLanguage(ASettings.UiLanguage)) {
    if (AKey) *AKey = "uiLanguage";
    std::string known = "auto";
    for (const std::string& code : Languages()) known += ", " + code;
    return SettingsErrorText("uiLanguage", ASettings.UiLanguage,
                             Text(ALang, "settings.allowed_list", {{"list", known}}), ALang);
  }
  // bad receives the entry that could not be parsed, so the message shows that entry and not the
  // whole list.
  if (std::string bad; !ParseNetworkList(ASettings.TrustedProxies, &bad)) {
    if (AKey) *AKey = kKeyTrustedProxies;
    return SettingsErrorText(kKeyTrustedProxies, bad, Text(ALang, "settings.not_network"), ALang);
  }
  return "";
}

// Changes only ASettings, not the file. For example, a publicPort of 70000 becomes 0, while a port
// of 0 stays because its LoadMin is 0. Each returned text holds the old value, the reason and the
// default.
std::vector<std::string> ResetRefusedSettings(TSettings& ASettings) {
  // A default-built TSettings supplies the defaults, so the initialisers in the struct are the one
  // place where they are set.
  static const TSettings kDefaults;
  std::vector<std::string> changes;
  for (const TRangeRule& rule : kRefusedRanges) {
    std::int32_t& value = ASettings.*rule.Member;
    if (value >= rule.LoadMin && value <= rule.Max) continue;
    changes.push_back(std::string(rule.Key) + " = " + std::to_string(value) + ": " +
                      RangeReason(rule, kDefaultLanguage) + ", взято значение по умолчанию " +
                      std::to_string(kDefaults.*rule.Member));
    value = kDefaults.*rule.Member;
  }
  return changes;
}

// Reads nothing yet; Load must follow. DataDir and the default LogDir come from the data directory
// even when AFileName points elsewhere, and a logDir in the file later replaces the default.
TServerConfig::TServerConfig(const std::string& AFileName) {
  FSettings.DataDir = DataDirectory();
  FFileName = AFileName.empty() ? (fs::path(FSettings.DataDir) / kConfigFileName).string() : AFileName;
  FSettings.LogDir = (fs::path(FSettings.DataDir) / "logs").string();
}

// A missing file counts as the first start. Text that is not a JSON object is reported and Load
// returns normally, while a member of the wrong type is reported and thrown on. In that second
// case the members read before it have already been replaced.
void TServerConfig::Load() {
  std::lock_guard lock(FLock);
  std::error_code ec;
  if (!fs::exists(FFileName, ec)) {
    FirstRun();
    return;
  }
  // The stamp is taken before reading, so a change made while we read is
  // picked up by the next ReloadIfChanged instead of being lost.
  struct stat st {};
  const bool stamped = ::stat(FFileName.c_str(), &st) == 0;
  std::string error;
  ordered_json doc = ParseDataFileText(ReadFileBytes(FFileName), &error);
  if (!doc.is_object()) {
    // The settings keep their values; the next change of the file is tried again.
    ReportBadFile(error.empty() ? "файл не содержит объект JSON" : error);
    return;
  }
  try {
    for (const auto& field : kFields) {
      auto it = doc.find(field.Key);
      // A missing or null member keeps its current value, which is the default on the first load
      // but the last known value on a reload.
      if (it != doc.end() && !it->is_null()) ReadMember(FSettings, field, *it);
      // kFields puts publicHost and publicPort before publicHttps, so at this point all three have
      // been read. Splitting a full address any earlier would let the file's publicPort and
      // publicHttps overwrite the parts taken from it. The key is compared as std::string because
      // comparing two const char* would compare pointers.
      if (field.Key == std::string(kKeyPublicHttps) && FSettings.PublicHost.find("://") != std::string::npos)
        ApplyEndpoint(FSettings, FSettings.PublicHost);
    }
    if (auto it = doc.find(kKeyAddressServices); it != doc.end() && !it->is_null())
      FSettings.AddressServices = ReadTextList(*it, kKeyAddressServices);
    if (auto it = doc.find(kKeyDefaultPortalUrl); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) ThrowWrongType(kKeyDefaultPortalUrl);
      FSettings.DefaultPortalUrl = it->get<std::string>();
    }
    if (auto it = doc.find(kKeyTrustedProxies); it != doc.end() && !it->is_null())
      FSettings.TrustedProxies = ReadTextList(*it, kKeyTrustedProxies);
  } catch (const std::exception& e) {
    ReportBadFile(e.what());
    throw;
  }
  for (const std::string& change : ResetRefusedSettings(FSettings))
    ReportDataFileProblem(FFileName + ": " + change);
  FUnreadable = false;
  // The stamp is stored only after a successful read. After a failure the old one stays, so
  // StampChanged keeps returning true and the next ReloadIfChanged tries again.
  if (stamped) {
    FLastFileWriteTime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    FLastFileId = st.st_ino;
  }
  // A hand-written file without administrator: made as on the first start,
  // or nobody could ever open the panel.
  if (FSettings.AdminHash.empty() || FSettings.AdminSalt.empty()) {
    MakeAdminAccount();
    ReportDataFileProblem("В " + FFileName + " не было администратора: создан новый пароль, он записан в " +
                          kPasswordFileName);
  }
}

void TServerConfig::ReportBadFile(const std::string& AError) {
  // Empty when this version of the file was copied before or the copy failed; the message then
  // leaves the copy out.
  const std::string copy = KeepBadCopy(FFileName);
  std::string text = "Не удалось прочитать " + FFileName + ": " + AError;
  if (!copy.empty()) text += " (копия файла сохранена как " + copy + ")";
  ReportDataFileProblem(text);
  // Settings the owner never saw must not reach out to the internet on his behalf.
  FUnreadable = true;
}

void TServerConfig::FirstRun() {
  MakeAdminAccount();
}

// Called with FLock held, by Load (through FirstRun or directly) and by ResetAdminPassword. Save
// writes every setting, so on a first start this is also what creates config.json with the
// defaults.
void TServerConfig::MakeAdminAccount() {
  FInitialPassword = RandomString(kInitialPasswordLength);
  SetAdminPassword(FInitialPassword);
  // Saved before the password file is written: if this throws, no file is left behind naming a
  // password that config.json does not hold.
  Save();
  try {
    fs::path file = fs::path(FFileName).parent_path() / kPasswordFileName;
    ReplaceDataFile(file, file.string() + ".tmp", PasswordFileText(FSettings.AdminUser, FInitialPassword),
                    true);
  } catch (const std::exception&) {
    // The credentials are still shown once by the desktop window.
  }
}

std::string TServerConfig::ResetAdminPassword() {
  std::lock_guard lock(FLock);
  MakeAdminAccount();
  return FInitialPassword;
}

// Lets no exception out, so it can be called at any time. The lock is held from the stamp check to
// the end of Load, so no other thread can save in between.
void TServerConfig::ReloadIfChanged() {
  try {
    std::lock_guard lock(FLock);
    std::error_code ec;
    // A deleted file is left alone here, because Load would take its absence for a first start and
    // make a new administrator password.
    if (fs::exists(FFileName, ec) && StampChanged()) Load();
  } catch (...) {
    // A half-edited file is tried again on the next call.
  }
}

void TServerConfig::Save() {
  std::lock_guard lock(FLock);
  WriteFile(DataFileText(SettingsToJson(FSettings)));
  FUnreadable = false;
}

// Changes one member in the JSON that is on disk, not in a dump of FSettings, so other settings
// changed in memory but not yet saved stay unsaved.
void TServerConfig::SaveWebAdminPanel(bool AValue) {
  std::lock_guard lock(FLock);
  std::error_code ec;
  if (!fs::exists(FFileName, ec)) {
    FSettings.WebAdminPanel = AValue;
    Save();
    return;
  }
  ordered_json doc = ParseDataFileText(ReadFileBytes(FFileName));
  if (!doc.is_object()) throw EDataFileError("Некорректный файл config.json");
  // Assigning to an existing key would keep its place; after the erase, ordered_json appends it,
  // so the member ends up last in the file.
  doc.erase(kKeyWebAdminPanel);
  doc[kKeyWebAdminPanel] = AValue;
  WriteFile(DataFileText(doc));
  // Set after the write, so a failed write throws with the value in memory unchanged.
  FSettings.WebAdminPanel = AValue;
}

// The file holds the administrator's hash, so only its owner may read it.
void TServerConfig::WriteFile(const std::string& AText) {
  // The new GUID gives each write its own temporary file, so two processes saving at once do not
  // write into the same one. The ".json." and ".tmp" in the name are what RemoveStaleSideFiles
  // looks for.
  ReplaceDataFile(FFileName, FFileName + "." + NewGuidText() + ".tmp", AText, true);
  RememberStamp();
}

// Must use the same formula as Load and StampChanged: whole seconds times 1000000000 plus
// nanoseconds, so 5 s and 20 ns give 5000000020. With any difference, each check would see a
// change.
void TServerConfig::RememberStamp() {
  struct stat st {};
  if (::stat(FFileName.c_str(), &st) != 0) return;
  FLastFileWriteTime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  FLastFileId = st.st_ino;
}

// Either a new time or a new inode counts as a change. A file that cannot be examined counts as
// unchanged, so the settings in memory stay.
bool TServerConfig::StampChanged() const {
  struct stat st {};
  if (::stat(FFileName.c_str(), &st) != 0) return false;
  long long stamp = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return stamp != FLastFileWriteTime || st.st_ino != FLastFileId;
}

// Hashes before taking the lock, so a direct caller does not hold up other threads meanwhile. Salt
// and hash are set under one lock, so no reader sees a new salt with an old hash.
void TServerConfig::SetAdminPassword(const std::string& APassword) {
  TPasswordHash hash = HashPassword(APassword);
  std::lock_guard lock(FLock);
  FSettings.AdminSalt = hash.Salt;
  FSettings.AdminHash = hash.Hash;
}

// Works on a copy from Get(), so the password is verified without holding FLock.
bool TServerConfig::CheckAdminPassword(const std::string& AUser, const std::string& APassword) const {
  TSettings s = Get();
  if (!SameTextAscii(AUser, s.AdminUser)) return false;
  try {
    return VerifyPassword(APassword, s.AdminSalt, s.AdminHash);
  } catch (const std::invalid_argument&) {
    return false;  // a hand-edited salt that is not hex never matches
  }
}

std::string TServerConfig::PublicScheme() const {
  return Scheme(Get());
}

int TServerConfig::EffectivePublicPort() const {
  return EffectivePort(Get());
}

void TServerConfig::ApplyPublicEndpoint(const std::string& AValue) {
  std::lock_guard lock(FLock);
  ApplyEndpoint(FSettings, AValue);
}

std::string TServerConfig::PublicBaseUrl() {
  std::lock_guard lock(FLock);
  std::string host = Trim(FSettings.PublicHost);
  if (host.empty()) host = Trim(FSettings.DetectedHost);
  if (host.empty()) host = "localhost";
  if (host.find("://") != std::string::npos) {
    ApplyEndpoint(FSettings, host);
    host = Trim(FSettings.PublicHost);
    if (host.empty()) host = "localhost";
  }
  const int port = EffectivePort(FSettings);
  const std::string scheme = Scheme(FSettings);
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return scheme + "://" + host;
  return scheme + "://" + host + ":" + std::to_string(port);
}

std::string TServerConfig::ShareUrl(const std::string& AToken) {
  return PublicBaseUrl() + "/s/" + AToken;
}

TSettings TServerConfig::Get() const {
  std::lock_guard lock(FLock);
  return FSettings;
}

// A change leads to a new object and the old one is not written to, so a thread holding an earlier
// snapshot can go on reading it without the lock.
std::shared_ptr<const TSettings> TServerConfig::Snapshot() const {
  std::lock_guard lock(FLock);
  if (!FSnapshot || !(*FSnapshot == FSettings)) FSnapshot = std::make_shared<const TSettings>(FSettings);
  return FSnapshot;
}

std::string TServerConfig::InitialPassword() const {
  std::lock_guard lock(FLock);
  return FInitialPassword;
}

namespace {
std::mutex GConfigLock;
std::atomic<TServerConfig*> GConfig{nullptr};
}  // namespace

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the loaded settings, without taking the mutex. Nothing that runs inside this first Load may call
// Config(), as GConfigLock is held and is not recursive.
TServerConfig& Config() {
  if (TServerConfig* existing = GConfig.load(std::memory_order_acquire)) return *existing;
  std::lock_guard lock(GConfigLock);
  // Another thread may have finished while this one waited. Relaxed order is enough, since the
  // mutex already orders the two.
  if (TServerConfig* existing = GConfig.load(std::memory_order_relaxed)) return *existing;
  // Lives until the process ends: request threads may still read it during exit.
  auto* config = new TServerConfig();
  try {
    config->Load();
  } catch (...) {
    // Later calls get the instance with what could be loaded, as after any failed Load.
    GConfig.store(config, std::memory_order_release);
    throw;
  }
  GConfig.store(config, std::memory_order_release);
  return *config;
}

}  // namespace qv
