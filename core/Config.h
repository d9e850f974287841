#pragma once

// Every setting of the server and the desktop program, kept in config.json in
// the data directory. One instance per process, reached through Config().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Lang.h"

namespace qv {

// Every setting, in the order of config.json. DataDir is not stored.
struct TSettings {
  std::int32_t Port = 8443;
  std::string BindAddress = "0.0.0.0";
  bool UseTLS = false;
  std::string CertFile;
  std::string KeyFile;
  std::string RootCertFile;
  std::string PublicHost;
  std::int32_t PublicPort = 0;
  bool PublicHTTPS = false;
  bool UseUPnP = false;
  bool AutoDetectPublic = true;
  std::string DetectedHost;
  std::int32_t DefaultLinkKind = 0;
  std::int32_t MaxConnections = 200;
  std::int32_t MaxConnectionsPerIP = 16;
  // Workers one client address may hold at once; 0: an eighth of
  // MaxConnections, at least 4 (no cap while MaxConnections is 0).
  std::int32_t MaxWorkersPerAddress = 0;
  std::int32_t SpeedLimitKBps = 0;
  std::int32_t SpeedLimitPerConnKBps = 0;
  std::string AdminUser = "admin";
  std::string AdminHash;
  std::string AdminSalt;
  bool AdminLocalOnly = false;
  std::int32_t SessionTTLMinutes = 240;
  std::int32_t PageSize = 50;
  bool EnableUpload = false;
  // Largest upload in MiB; 0: no limit.
  std::int32_t UploadMaxMB = 0;
  bool LogEnabled = true;
  std::string LogDir;
  std::string DataDir;  // not stored
  bool AutoStart = true;
  bool MinimizeToTray = true;
  bool SetupDone = false;
  std::string PortalUrl;
  std::string PortalToken;
  bool PortalCert = true;
  std::string CertSerial;
  std::string ServerTitle;
  bool WebAdminPanel = true;
  // Serve symbolic links whose target lies outside the share's folder.
  bool FollowSymlinks = false;
  // Leave files of a type the server does not know out of listings (a
  // direct link and the folder ZIP still carry them).
  bool HideUnknownTypes = false;
  // The owner's language (desktop, log, one-shot commands): "auto" follows
  // the system locale, or a language code with catalogues.
  std::string UiLanguage = "auto";
  // Budget of the thumbnail cache in MiB; the least recently used go first.
  std::int32_t ThumbCacheMB = 256;
  // Plain-HTTP services that answer the caller's address, asked in order.
  std::vector<std::string> AddressServices = {"http://api.ipify.org", "http://ipv4.icanhazip.com",
                                              "http://checkip.amazonaws.com"};
  // The portal Enable switches on when it is given no address.
  std::string DefaultPortalUrl = "https://portal.quenvale.net";
  // Reverse proxies (addresses or networks such as 2001:db8::/48) whose
  // forwarded client address, scheme and host are believed; empty: nobody's.
  std::vector<std::string> TrustedProxies;
  // Hours an unfinished resumable upload waits for its next piece.
  std::int32_t UploadExpiryHours = 24;
  // Minutes a visitor may still delete or rename a file they uploaded.
  std::int32_t GuestFixMinutes = 30;

  bool operator==(const TSettings&) const = default;
};

// The value rules of a settings save: "" when ASettings may be saved,
// otherwise a message in ALang naming the first field whose value would keep
// the server from running or turn a limit into its opposite (a port outside
// 1..65535, a negative limit, a session that ends at once); AKey receives
// that field's key. Whether the bind address and the TLS files fit this
// computer is the caller's part (they need the network and the TLS layer).
std::string SettingsError(const TSettings& ASettings, std::string* AKey = nullptr,
                          std::string_view ALang = kDefaultLanguage);
// The message of SettingsError for a field with AValue and the reason (a
// text in ALang).
std::string SettingsErrorText(const char* AKey, const std::string& AValue, const std::string& AReason,
                              std::string_view ALang = kDefaultLanguage);
// What a load does with such values in a hand-edited file: each goes back to
// its default (port 0, the system's pick, is kept); the texts of the changes.
std::vector<std::string> ResetRefusedSettings(TSettings& ASettings);

// Request threads read settings while a reload from disk may replace them, so
// callers work on copies: Get() hands out a snapshot, Update() changes the
// live values under the lock.
class TServerConfig {
 public:
  // AFileName empty: the data directory joined with config.json.
  explicit TServerConfig(const std::string& AFileName = "");

  void Load();
  void ReloadIfChanged();
  void Save();
  void SaveWebAdminPanel(bool AValue);
  // Sets salt and hash; does not save.
  void SetAdminPassword(const std::string& APassword);
  // Makes, saves and writes out a new administrator password (as on the first
  // start) and returns it; administrator sessions of the old one end.
  std::string ResetAdminPassword();
  bool CheckAdminPassword(const std::string& AUser, const std::string& APassword) const;
  std::string PublicScheme() const;
  int EffectivePublicPort() const;
  void ApplyPublicEndpoint(const std::string& AValue);
  std::string PublicBaseUrl();
  std::string ShareUrl(const std::string& AToken);

  TSettings Get() const;
  // The same values, shared: a new copy only after they changed (requests ask
  // for them once each, and copying every field each time showed in profiles).
  std::shared_ptr<const TSettings> Snapshot() const;
  template <class F>
  void Update(F&& AChange) {
    std::lock_guard lock(FLock);
    AChange(FSettings);
  }

  const std::string& FileName() const { return FFileName; }
  // The last load found config.json unreadable (kept aside as a copy): until
  // the settings are saved again, nothing is asked of the outside world
  // (address services, the router, the portal).
  bool FileUnreadable() const { return FUnreadable; }
  // The administrator password generated by this process's first start.
  std::string InitialPassword() const;

 private:
  mutable std::recursive_mutex FLock;
  TSettings FSettings;
  // Compared with FSettings when asked for, so no way of changing them is missed.
  mutable std::shared_ptr<const TSettings> FSnapshot;
  std::string FFileName;
  std::string FInitialPassword;
  std::atomic<bool> FUnreadable{false};
  long long FLastFileWriteTime = 0;
  // A replacement gives the file a new inode, so a change by another process
  // within the same time-stamp tick is still seen.
  unsigned long long FLastFileId = 0;

  void FirstRun();
  // A new administrator password, saved and written to admin-password.txt.
  void MakeAdminAccount();
  void ReportBadFile(const std::string& AError);
  void WriteFile(const std::string& AText);
  void RememberStamp();
  bool StampChanged() const;
};

// The process's instance, created and loaded on first use.
TServerConfig& Config();

// The data directory: the program's folder when writable, else
// $XDG_DATA_HOME/Quenvale (~/.local/share/Quenvale). Computed once.
std::string DataDirectory();
// Folder of the running executable, without trailing separator.
std::string ProgramFolder();
// Tests and tools point the process at another data directory before first use.
void SetDataDirectoryOverride(const std::string& AFolder);
bool IsDirectoryWritable(const std::string& AFolder);
// The rule behind DataDirectory for a program living in AProgramFolder.
std::string ChooseDataDirectory(const std::string& AProgramFolder);

}  // namespace qv
