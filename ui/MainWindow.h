#pragma once

// The desktop program's main window: header with the server state, the
// shares, settings and service tabs, the status line and the tray icon.

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/PaintedButton.h"
#include "ui/ShareList.h"

class QMenu;

namespace qv::ui {

// Tabs painted with PaintTab, 190 x 40 each, wider for a longer caption.
class TPaintedTabBar : public QTabBar {
  Q_OBJECT

 public:
  explicit TPaintedTabBar(QWidget* AParent);
  int HotTab() const { return FHotTab; }
  // 14, or smaller for a caption that would not fit the tab.
  int CaptionPixelSize(int AIndex) const;

 protected:
  QSize tabSizeHint(int AIndex) const override;
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;

 private:
  int FHotTab = -1;
  void SetHotTab(int AIndex);
};

class TPaintedTabs : public QTabWidget {
  Q_OBJECT

 public:
  explicit TPaintedTabs(QWidget* AParent);
  TPaintedTabBar* Bar() const { return FBar; }

 private:
  TPaintedTabBar* FBar;
};

// Per-run choices the program entry makes; tests turn off what needs the network.
struct TFormOptions {
  bool StartServer = true;
  bool RefreshAddresses = true;
  bool ShowInitialPassword = true;
};

class TFormMain : public QWidget {
  Q_OBJECT

 public:
  explicit TFormMain(const TFormOptions& AOptions = TFormOptions(), QWidget* AParent = nullptr);
  ~TFormMain() override;

  // Publishes a path handed over by the file manager or a second instance.
  void AddPathFromShell(const QString& APath);
  void ShowInfo(const QString& AText);
  // Restores the window from the tray and brings it to the front.
  void miShowClick();

  // Read by tests and the screenshot tool.
  QString StatusText() const { return FStatus->text(); }
  QString LastLink() const { return FLastLink; }
  const std::vector<TRowInfo>& Rows() const { return FRows; }
  QStringList CheckedTokens() const { return FChecked; }
  TShareListView* List() const { return lvShares; }
  TPaintedTabs* Tabs() const { return FTabs; }
  QMenu* TrayMenu() const { return FTrayMenu; }
  QSystemTrayIcon* Tray() const { return FTray; }
  int PortalTick() const { return FPortalTick; }

  // The shares tab's handlers.
  void btnAddFileClick();
  void btnAddFolderClick();
  void btnCopyClick();
  void btnOpenClick();
  void btnDescribeClick();
  void btnGroupsClick();
  void btnDeleteClick();
  void btnEditGroupsClick();
  void cbGroupChange();
  void cbLinkKindChange();
  void PublishPath(const QString& APath);
  void RefreshShares();
  void ToggleTick(int ARow);
  // Said in a link's place when this computer has no global IPv6 address.
  static QString NoIPv6Note();

  // The settings and service tabs, header and tray.
  void LoadSettingsToForm();
  void btnSaveSettingsClick();
  void btnDetectIPClick();
  void btnPortalClick();
  void btnStartStopClick();
  void btnSvcInstallClick();
  void btnSvcRemoveClick();
  void btnSvcStartClick();
  void btnSvcStopClick();
  void btnFirewallClick();
  void chkShellMenuClick();
  void chkAutoRunClick();
  void chkWebAdminClick();
  void tmrRefreshTimer();
  void miOpenWebClick();
  void miExitClick();
  void RefreshServiceTab();
  void UpdateHeader();
  // The header and tray with the service state UpdateHeader last saw: asking
  // systemd again costs a process, too slow for every completion.
  void ShowServerState();
  bool Restarting() const { return FRestarting; }

  // Settings tab fields, reached by name from tests.
  QLineEdit *edPort, *edBind, *edHost, *edPubPort, *edLimit, *edLimitConn, *edMaxConn, *edMaxIP, *edPageSize,
      *edSessionTTL, *edCert, *edKey, *edAdminPwd;
  QCheckBox *chkPublicHTTPS, *chkTLS, *chkUPnP, *chkAutoDetect, *chkAdminLocal, *chkFollowLinks, *chkUpload;
  QCheckBox *chkShellMenu, *chkAutoRun, *chkWebAdmin;
  QComboBox *cbLinkKind, *cbGroup, *cbUiLanguage;
  QLabel *lblState, *lblSvcState, *lblReach;
  TPaintedButton *btnStartStop, *btnAddFile, *btnAddFolder, *btnCopy, *btnOpen, *btnDescribe, *btnDelete,
      *btnGroups, *btnEditGroups, *btnDetectIP, *btnSaveSettings, *btnPortal, *btnSvcInstall, *btnSvcRemove,
      *btnSvcStart, *btnSvcStop, *btnFirewall;

 protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  TFormOptions FOptions;
  std::vector<TRowInfo> FRows;
  QStringList FChecked;
  std::vector<QString> FGroupIds;
  QString FLastLink;
  QString FLastLog;
  bool FAllowClose = false;
  bool FClosing = false;
  int FPortalTick = 0;
  QIcon FIcon, FIconOff;
  QSystemTrayIcon* FTray = nullptr;
  QMenu* FTrayMenu = nullptr;
  bool FTrayActive = false;
  // Where the window was when it went to the tray.
  QRect FRestoreAt;
  // The service state UpdateHeader saw, so the tray does not ask again.
  bool FServiceRunning = false;
  // A restart this window asked for is under way: the header and the tray
  // say so instead of the stopped state the server passes through.
  bool FRestarting = false;
  QTimer* tmrRefresh = nullptr;
  // Completions of worker threads check it, so none reaches a destroyed window.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);

  QWidget *FHeader, *FStatusPanel, *FSharesPage, *FSettingsPage, *FServicePage, *FToolPanel;
  TPaintedTabs* FTabs;
  QLabel* FStatus;
  TShareListView* lvShares;
  QPlainTextEdit* FHelp;

  void BuildHeader();
  void BuildSharesTab();
  void BuildSettingsTab();
  void BuildServiceTab();
  void BuildStatus();
  void FormCreate();
  void SetStatus(const QString& AText);
  void tabChanged(int AIndex);

  int SelectedLinkKind() const;
  QString SelectedToken() const;
  QString SelectedGroupId() const;
  QString LinkFor(const QString& AToken);
  void UpdateCheckedState();
  void lvSharesMouseMove(QMouseEvent* AEvent);
  void lvSharesMouseUp(QMouseEvent* AEvent);
  void CopyToClipboard(const QString& AText);
  void OpenInBrowser(const QString& AUrl);
  // Runs AWork on the window's thread later unless the window is gone.
  std::function<void()> Guarded(std::function<void()> AWork);
  // The same for a completion of the server (ok, error text).
  std::function<void(bool, const std::string&)> GuardedDone(std::function<void(bool, const QString&)> AWork);

  bool WaitServiceState(int AWanted, int ASeconds);
  void StartServiceAfterStop();
  void SyncPortal();
  // The restarting state in the status line, header and tray until the
  // server reports back; then ADone's status.
  void ShowRestarting();
  void RestartDone();
  void StartAddressRefresh(std::function<void(const std::string&, const std::string&)> ADone);
  void AddTrayIcon();
  void UpdateTrayIcon();
  void RemoveTrayIcon();
  void ServerLog(const std::string& ALine);
  // The status after an address refresh: the addresses found and what is
  // known about reaching this computer from outside.
  void ShowAddressStatus(const QString& AFound, const QString& ANotFound);
  void HideToTray();
};

}  // namespace qv::ui
