#pragma once

// Registration with the central portal (name, public address, port, TLS
// flag, number of shares) and installation of the TLS certificate it issues
// for the public host name. Network and portal failures end in info texts
// and LastError, never in exceptions.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/DateTime.h"

namespace qv {

inline constexpr long kPortalConnectTimeoutMs = 7000;
inline constexpr long kPortalResponseTimeoutMs = 15000;
inline constexpr std::size_t kPortalTokenLength = 32;

// ABaseUrl trimmed, trailing "/" removed; "?action=" after a .php address,
// else "/api/quenvale.php?action=".
std::string PortalActionUrl(const std::string& ABaseUrl, const std::string& AAction);

class TPortalClient {
 public:
  using TDoneHandler = std::function<void(bool AChanged, const std::string& AInfo)>;

  TPortalClient() = default;
  // Waits for the syncs SyncAsync started.
  ~TPortalClient();
  // The same before the process ends: a worker still inside the HTTP client
  // during exit would use the TLS library after its clean-up.
  void WaitForWorkers();
  TPortalClient(const TPortalClient&) = delete;
  TPortalClient& operator=(const TPortalClient&) = delete;

  // A portal address is set and config.json could be read.
  bool Enabled() const;
  std::string ActionUrl(const std::string& AAction) const;
  std::string EnsureToken();
  // Empty AUrl: keeps the portal address, or takes the default one.
  void Enable(const std::string& AUrl);
  // True only when a new certificate was installed. Raises only for errors
  // while writing the certificate or the settings.
  bool Sync(std::string& AInfo);
  // Sync on a thread of its own; AOnDone runs on the main thread.
  void SyncAsync(TDoneHandler AOnDone);
  // Writes cert/server.crt and cert/server.key and points the settings at
  // them; false when there is nothing new to install.
  bool InstallCertificate(const std::string& ASerial, const std::string& ACert, const std::string& AKey);

  std::string LastError() const;
  TDateTime LastSuccess() const;
  std::string CertSerial() const;
  bool Busy() const;

 private:
  bool Register(const std::string& AToken);
  void FetchCertificate(const std::string& AToken, const std::string& AHost, std::string& AInfo,
                        bool& AInstalled);
  void SetLastError(const std::string& AText);

  mutable std::mutex FLock;
  std::string FLastError;
  TDateTime FLastSuccess = 0;
  std::string FCertSerial;
  bool FBusy = false;

  std::mutex FWorkersLock;
  std::condition_variable FWorkersDone;
  int FWorkers = 0;
};

// The process's client, made on first use.
TPortalClient& PortalClient();

}  // namespace qv
