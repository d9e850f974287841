// Lifecycle of the server: start and stop of the listener, the TLS layer, and
// the worker thread of every connection with its request loop.

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "core/Config.h"
#include "core/Stats.h"
#include "server/ConnectionImpl.h"
#include "server/ServerControl.h"
#include "server/Throttle.h"
#include "server/ZipDownload.h"

namespace qv {

struct TFileServer::TListener {
  asio::io_context Ioc;
  std::optional<tcp::acceptor> Acceptor;
  std::unique_ptr<ssl::context> FSSL;
  std::thread Thread;
  int WakeFd = -1;
};

// A worker thread and the socket it serves; Stop shuts the socket down to wake it.
struct TFileServer::TConnSlot {
  std::thread Thread;
  std::atomic<bool> Done{false};
  std::mutex Lock;
  int Fd = -1;  // -1 once the worker closed it
};

TFileServer::TFileServer() : FHTTP(std::make_unique<TListener>()), FControl(MakeControl()) {
  FWebRoot = FindWebRoot();
  // Damaged data files are named in the log (and on stderr).
  SetDataFileReporter([this](const std::string& AText) { Log(AText); });
  // sendfile(2) has no MSG_NOSIGNAL: a client that hangs up during a file
  // answer must end that answer with EPIPE, not the process.
  std::signal(SIGPIPE, SIG_IGN);
}

TFileServer::~TFileServer() {
  // The control thread goes first, or a pending restart would start the
  // listener again after the Stop below.
  EndControlThread();
  Stop();
  SetDataFileReporter({});
}

TFileServer& FileServer() {
  // The settings and statistics are made first so that they outlive the
  // server, whose destructor still stops it and logs.
  Config();
  Stats();
  static TFileServer server;
  return server;
}

std::string TFileServer::LastError() const {
  std::lock_guard lock(FStateLock);
  return FLastError;
}

std::string TFileServer::WebRoot() const {
  std::lock_guard lock(FStateLock);
  return FWebRoot;
}

void TFileServer::SetWebRoot(const std::string& AValue) {
  std::lock_guard lock(FStateLock);
  FWebRoot = AValue;
}

TLogProc TFileServer::OnLog() const {
  std::lock_guard lock(FStateLock);
  return FOnLog;
}

void TFileServer::SetOnLog(TLogProc AValue) {
  std::lock_guard lock(FStateLock);
  FOnLog = std::move(AValue);
}

namespace {

std::unique_ptr<ssl::context> MakeTlsContext(const TSettings& ASettings) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (ASettings.CertFile.empty() || ASettings.KeyFile.empty() || !fs::exists(ASettings.CertFile, ec) ||
      !fs::exists(ASettings.KeyFile, ec))
    throw EFileServerError("Не найдены файлы сертификата или ключа для TLS");
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain_file(ASettings.CertFile);
  ctx->use_private_key_file(ASettings.KeyFile, ssl::context::pem);
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw EFileServerError("Закрытый ключ не подходит к сертификату");
  if (!ASettings.RootCertFile.empty()) ctx->load_verify_file(ASettings.RootCertFile);
  return ctx;
}

// System errors carry Boost's source location in what(); the owner only needs
// the reason ("Address already in use").
// A listener error names the address and port it was about.
std::string StartErrorText(const std::exception& AError, const TSettings& ASettings) {
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&AError))
    return sys->code().message() + " (адрес " + Trim(ASettings.BindAddress) + ", порт " +
           std::to_string(ASettings.Port) + ")";
  return AError.what();
}

std::string ListenAddress(const TSettings& ASettings) {
  std::string a = Trim(ASettings.BindAddress);
  return a.empty() || a == "0.0.0.0" ? "0.0.0.0" : a;
}

}  // namespace

bool TFileServer::Start() {
  // Stop holds the lifecycle lock while it waits for the workers.
  if (OnOwnWorker()) return Running() && !Stopping();
  std::lock_guard life(FLifeLock);
  return StartLocked();
}

bool TFileServer::StartLocked() {
  {
    std::lock_guard lock(FStateLock);
    FLastError.clear();
  }
  if (FRunning) return true;
  const TSettings s = Config().Get();
  try {
    StopListener();
    FMaxConnections = s.MaxConnections;
    GlobalBucket().SetRate(static_cast<std::int64_t>(s.SpeedLimitKBps) * 1024);
    FUseTLS = s.UseTLS;
    FHTTP->FSSL.reset();
    if (s.UseTLS) FHTTP->FSSL = MakeTlsContext(s);
    LoadSessions();
    // Archives a crash left behind would otherwise stay until a name repeats.
    RemoveStaleTempZips(TempZipFolder());
    if (const int stale = RemoveStaleSideFiles(DataDirectory()); stale > 0)
      LogFmt("Удалено оставшихся временных файлов данных: %d", stale);
    const std::string address = ListenAddress(s);
    {
      std::lock_guard lock(FStateLock);
      FBoundAddress = address;
    }
    StartListener();
    FKeepAlive = true;
    FRunning = true;
    FStartedAt = Now();
    LogFmt("Сервер запущен на %s:%d (TLS: %s)", address, FBoundPort.load(), s.UseTLS ? "да" : "нет");
    StartCounterFlush();
    return true;
  } catch (const std::exception& e) {
    StopListener();
    FRunning = false;
    {
      std::lock_guard lock(FStateLock);
      FLastError = StartErrorText(e, s);
    }
    Log("Ошибка запуска: " + StartErrorText(e, s));
    return false;
  }
}

std::string TFileServer::BoundAddress() const {
  std::lock_guard lock(FStateLock);
  return FBoundAddress;
}

void TFileServer::StartListener() {
  const TSettings s = Config().Get();
  tcp::endpoint ep(asio::ip::make_address(ListenAddress(s)), static_cast<unsigned short>(s.Port));
  auto& acc = FHTTP->Acceptor.emplace(FHTTP->Ioc);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  acc.non_blocking(true);
  FBoundPort = acc.local_endpoint().port();
  FHTTP->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FHTTP->WakeFd < 0) throw EFileServerError("eventfd failed");
  FHTTP->Thread = std::thread([this] { AcceptLoop(); });
}

void TFileServer::StopListener() {
  if (FHTTP->Thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(FHTTP->WakeFd, &one, sizeof one);
    FHTTP->Thread.join();
  }
  if (FHTTP->WakeFd >= 0) ::close(FHTTP->WakeFd);
  FHTTP->WakeFd = -1;
  if (FHTTP->Acceptor) {
    error_code ec;
    FHTTP->Acceptor->close(ec);
    FHTTP->Acceptor.reset();
  }
}

void TFileServer::Stop() {
  if (OnOwnWorker()) {
    AskControlToStop();
    return;
  }
  std::lock_guard life(FLifeLock);
  CancelPendingRestart();
  StopLocked();
}

void TFileServer::StopLocked() {
  if (!FRunning) return;
  FStopping = true;
  PurgeExpiredSessions();
  SaveSessions();
  FKeepAlive = false;
  try {
    StopListener();
    // With the listener gone the list only shrinks here. The workers stay
    // known in FJoining while they are joined, so one that calls Stop or
    // Restart meanwhile is still recognised as a worker and never waits for
    // the lock held here.
    std::list<std::shared_ptr<TConnSlot>> all;
    {
      std::lock_guard lock(FConnLock);
      for (auto& slot : FConns) {
        std::lock_guard slotLock(slot->Lock);
        if (slot->Fd >= 0) ::shutdown(slot->Fd, SHUT_RDWR);
        FJoining.push_back(slot->Thread.get_id());
      }
      all.swap(FConns);
    }
    for (auto& slot : all)
      if (slot->Thread.joinable()) slot->Thread.join();
    std::lock_guard lock(FConnLock);
    FJoining.clear();
  } catch (const std::exception& e) {
    Log(std::string("Ошибка остановки: ") + e.what());
  }
  // After the last transfer ended, so that its download is in the file too.
  StopCounterFlush();
  FRunning = false;
  FStopping = false;
  Log("Сервер остановлен");
}

bool TFileServer::Restart() {
  if (OnOwnWorker()) {
    RestartLater(std::chrono::milliseconds(0));
    return true;
  }
  std::lock_guard life(FLifeLock);
  CancelPendingRestart();
  return RestartLocked();
}

bool TFileServer::RestartLocked() {
  StopLocked();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return StartLocked();
}

bool TFileServer::OnOwnWorker() {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(FConnLock);
  for (const auto& slot : FConns)
    if (slot->Thread.get_id() == self) return true;
  return std::find(FJoining.begin(), FJoining.end(), self) != FJoining.end();
}

void TFileServer::JoinFinishedWorkers() {
  std::list<std::shared_ptr<TConnSlot>> finished;
  {
    std::lock_guard lock(FConnLock);
    for (auto it = FConns.begin(); it != FConns.end();) {
      if ((*it)->Done) {
        finished.push_back(*it);
        it = FConns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : finished) slot->Thread.join();
}

void TFileServer::AcceptLoop() {
  auto& acc = *FHTTP->Acceptor;
  for (;;) {
    pollfd p[2] = {{acc.native_handle(), POLLIN, 0}, {FHTTP->WakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    JoinFinishedWorkers();
    if (p[1].revents) return;
    if (r <= 0) continue;
    error_code ec;
    tcp::socket sock = acc.accept(ec);
    if (ec) continue;
    if (FMaxConnections > 0 && FActiveCount >= FMaxConnections) {
      sock.close(ec);  // over the limit: closed at once, without an answer
      continue;
    }
    auto slot = std::make_shared<TConnSlot>();
    slot->Fd = sock.native_handle();
    ++FActiveCount;
    std::lock_guard lock(FConnLock);
    FConns.push_back(slot);
    slot->Thread = std::thread([this, slot, s = std::move(sock)]() mutable {
      RunConnection(std::move(s), *slot);
      --FActiveCount;
      slot->Done = true;
    });
  }
}

void TFileServer::RunConnection(tcp::socket&& ASocket, TConnSlot& ASlot) {
  auto impl = std::make_unique<TConnection::TImpl>();
  impl->WriteTimeout = FWriteTimeout;
  error_code ec;
  auto peer = ASocket.remote_endpoint(ec);
  // Header and body leave in separate writes; with Nagle's algorithm a short
  // body would wait for the client's delayed acknowledgement (about 40 ms).
  error_code delayEc;
  ASocket.set_option(tcp::no_delay(true), delayEc);
  if (FHTTP->FSSL)
    impl->Tls.emplace(std::move(ASocket), *FHTTP->FSSL);
  else
    impl->Plain.emplace(std::move(ASocket));
  TConnection conn(std::move(impl));
  if (!ec) conn.FPeerIP = peer.address().to_string();
  try {
    ServeConnection(conn);
  } catch (const std::exception& e) {
    HandleConnectionException("Exception", e.what(), false);
  }
  // Closed under the slot's lock so that Stop never shuts down a reused descriptor.
  std::lock_guard lock(ASlot.Lock);
  conn.FImpl->Socket().Socket().close(ec);
  ASlot.Fd = -1;
}

}  // namespace qv
