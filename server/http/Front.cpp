// The connection front: one event thread accepts connections, makes the TLS
// handshake and waits for request headers (also between kept-alive requests)
// without holding a thread per connection. A connection whose header is
// complete goes to a worker thread, which reads the body and runs the handler
// with blocking calls; at most MaxConnections requests are served at once,
// further ones wait in a bounded queue, and beyond it they are answered 503.
// Open sockets have a cap of their own, far larger: at the cap the connection
// that has waited longest for its request is closed to make room, so one
// address, or many idle and trickling clients, never lock out a fresh one.
// A request body other than an upload's is read here too, at a minimum rate,
// before a worker is taken: a slow body holds a socket, never a worker. One
// address holds at most its share of the workers; its further requests wait
// here for one of its own to end while other addresses are served. An
// address here is a client's key: an IPv6 client counts by its /64, and for
// the workers a trusted proxy's requests count by the visitor they forward.
// Between two requests a kept-alive plain connection stays a moment with the
// workers, in one epoll set: a worker done with a request takes the next one
// that has arrived on any of them, and under load rarely sleeps in between.
// The set watches for new bytes (edge-triggered) from the first time a
// connection is kept until it goes back to the front, so keeping and taking
// cost no system call; bytes that come while a worker still has the
// connection are noted and its next wait ends at once. While a worker has a
// plain connection (kept ones too) its socket is out of the event thread's
// reactor, so requests arriving on it do not wake that thread.

#include "server/http/internal/Front.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/Address.h"
#include "core/Config.h"
#include "core/FileDescriptor.h"
#include "core/Text.h"
#include "core/Types.h"

namespace qv {

namespace {

struct TFrontLimits {
  int Workers = 0;  // 0: no limit
  std::size_t Queue = 16;
  std::size_t Open = 1024;
  std::size_t PerAddress = 128;
  // Workers one address may hold (0: no share).
  int WorkersPerAddress = 0;
};

// Lifts the soft limit of open descriptors to the hard one; returns the limit.
std::size_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t wanted = lim.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : lim.rlim_max;
  if (lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

constexpr auto kNever = TClock::time_point::max();

// The server whose worker this thread is: Stop and Restart called by a
// handler hand themselves to the control thread instead of waiting for it.
thread_local const THttpTransport* tWorkerOf = nullptr;
// A refused client gets this long to take its answer before the socket closes.
constexpr std::chrono::seconds kLingerTime{2};
// Workers waiting on the kept connections at once: more would only take turns
// being woken for one request each.
const int kLaneWaiters = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
// The epoll key of the bell that calls waiting workers to the job queue.
constexpr std::uint64_t kBell = 0;
// Pauses of the accept loop while the system is short of descriptors or memory.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{500};

// Accept failures of one client only; any other (out of descriptors or
// memory, ENOBUFS) would come again at once, so the loop pauses.
bool IsClientGone(const error_code& AEc) {
  return AEc == asio::error::connection_aborted || AEc == asio::error::connection_reset ||
         AEc == error_code(EPROTO, asio::error::get_system_category()) || AEc == asio::error::interrupted ||
         AEc == asio::error::would_block || AEc == asio::error::try_again;
}

}  // namespace

class TFront {
 public:
  TFront(THttpTransport& AServer, ssl::context* ATls, const TFrontLimits& ALimits);
  ~TFront();
  TFront(const TFront&) = delete;
  TFront& operator=(const TFront&) = delete;

  // Binds and listens beside the sockets already listening; returns the
  // port. Raises on failure. AV6Only: an IPv6 socket leaves IPv4 to its own.
  int Listen(const tcp::endpoint& AEndpoint, bool AV6Only);
  void Run();
  // Closes every connection, waits for the workers and the event thread.
  void Stop();
  int OpenCount() const { return FOpen.load(); }
  int BusyCount() const {
    std::lock_guard lock(FPoolLock);
    return FAssigned;
  }

 private:
  struct TConn {
    TConn(asio::io_context& AIoc, std::unique_ptr<TConnection::TImpl> AImpl)
        : Conn(std::move(AImpl)), Timer(AIoc) {}
    TConnection Conn;
    int Fd = -1;
    tcp Protocol = tcp::v4();
    // The client key its worker was counted under (the next request on the
    // connection may come from another client behind a proxy).
    std::string WorkerKey;
    // Timer state, on the event thread only: the deadline, and when the
    // pending wait ends (kNever: none pending).
    asio::steady_timer Timer;
    TClock::time_point Deadline = kNever;
    TClock::time_point Armed = kNever;
    std::list<std::shared_ptr<TConn>>::iterator InAll, InWaiting;
    bool Waiting = false;
    bool WithWorker = false;
    bool Closed = false;
    // Kept alive with nothing read yet: the idle time runs, not the header time.
    bool Idle = false;
    // Its body is being read here: since when, and how many bytes so far.
    TClock::time_point BodyStart;
    std::uint64_t BodyBytes = 0;
    std::string Out;
    // In the lane set, under the pool lock: its key there (0: not in it),
    // waiting for its next request, and bytes come since it was last taken.
    std::uint64_t LaneKey = 0;
    bool Kept = false;
    bool LaneEvent = false;
    TClock::time_point KeptUntil;
  };
  using TConnPtr = std::shared_ptr<TConn>;

  struct TListenSocket {
    explicit TListenSocket(asio::io_context& AIoc) : Acceptor(AIoc), Retry(AIoc) {}
    tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    std::chrono::milliseconds Pause{0};
  };

  // Event thread.
  void Accept(TListenSocket& AListen);
  void OnAccepted(tcp::socket&& ASocket, const tcp& AProtocol);
  bool MakeRoom(const std::string& APeer);
  bool CloseLongestWaiting(const std::string* APeer);
  void ReadHeader(const TConnPtr& AConn);
  void OnRead(const TConnPtr& AConn, const error_code& AEc, std::size_t ACount);
  // Closes the connection after a failed read (logged as the transport logs
  // socket errors); true when it did.
  bool ReadFailed(const TConnPtr& AConn, const error_code& AEc);
  void OnHeader(const TConnPtr& AConn);
  // Reads the body of the parsed request, then dispatches it. AFirst: the
  // body starts now (its time starts, a 100 Continue is sent if asked for).
  void ReadBody(const TConnPtr& AConn, bool AFirst);
  void ReadBodySome(const TConnPtr& AConn);
  void SetBodyDeadline(const TConnPtr& AConn);
  void PauseAccept(TListenSocket& AListen);
  void AfterWorker(const TConnPtr& AConn, THttpTransport::TAfter AAfter);
  void Refuse(const TConnPtr& AConn, http::status AStatus);
  void Linger(const TConnPtr& AConn);
  void Close(TConnPtr AConn);
  void CloseAll(bool AWithWorkers);
  void StartWaiting(const TConnPtr& AConn);
  void StopWaiting(const TConnPtr& AConn);
  void SetDeadline(const TConnPtr& AConn, TClock::time_point AWhen);
  void OnTimer(const TConnPtr& AConn, const error_code& AEc);

  // Workers.
  void Dispatch(const TConnPtr& AConn);
  void WorkerLoop();
  // The next connection to serve, nullptr when the pool stops. AArrived: a
  // kept connection whose socket became readable (its header is not parsed).
  TConnPtr NextConnection(bool& AArrived);
  // With the pool lock held.
  enum class TKeep { kNo, kKept, kArrived };
  TKeep Keep(const TConnPtr& AConn);
  // The connection an event of the lane set hands over, if it is kept.
  TConnPtr OnLaneEvent(std::uint64_t AKey);
  void LeaveLane(TConn& AConn);
  TConnPtr TakeKept(TConnPtr AConn, bool& AArrived);
  // The connection's address holds its share of the workers.
  bool AtShare(const TConn& AConn) const;
  // Counts a worker for the connection's request, unless its address is at its share.
  bool Admit(TConn& AConn);
  void Release(const TConn& AConn);
  // The oldest held request of AAddress, admitted, if one waits.
  TConnPtr TakeHeld(const std::string& AAddress, bool& AArrived);
  void ReturnExpired();
  void Sweep();

  THttpTransport& FServer;
  ssl::context* FTls;
  TFrontLimits FLimits;
  asio::io_context FIoc{1};
  std::vector<std::unique_ptr<TListenSocket>> FListen;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::thread FEventThread;

  // Event thread only.
  std::list<TConnPtr> FAll;
  // Waiting for a request header, longest waiting first.
  std::list<TConnPtr> FWaiting;
  std::unordered_map<std::string, std::size_t> FPerAddress;
  bool FStopping = false;
  std::atomic<int> FOpen{0};

  // Workers.
  mutable std::mutex FPoolLock;
  std::condition_variable FPoolWake;
  std::deque<TConnPtr> FJobs;
  std::unordered_set<TConn*> FServing;
  std::vector<std::thread> FWorkers;
  int FAssigned = 0;  // queued or being served
  // Of those, by address (with a share only), and the requests of addresses
  // at their share, waiting with the flag of TakeKept's AArrived.
  std::unordered_map<std::string, int> FAssignedOf;
  std::unordered_map<std::string, std::deque<std::pair<TConnPtr, bool>>> FHeld;
  int FIdleWorkers = 0;
  bool FPoolStop = false;
  // Kept connections between requests (see the top of the file).
  int FLane = -1;
  int FBell = -1;
  // Every connection in the lane set by its key: kept, or with a worker.
  std::unordered_map<std::uint64_t, TConnPtr> FInLane;
  std::uint64_t FLaneSerial = kBell;
  int FKeptCount = 0;
  int FLaneWaiters = 0;
  bool FSweeping = false;
  asio::steady_timer FSweepTimer{FIoc};
};

TFront::TFront(THttpTransport& AServer, ssl::context* ATls, const TFrontLimits& ALimits)
    : FServer(AServer), FTls(ATls), FLimits(ALimits) {
  // Without them connections go back to the front after each request.
  if (FTls || FServer.FNextRequestWait.count() <= 0) return;
  FLane = ::epoll_create1(EPOLL_CLOEXEC);
  FBell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kBell;
  if (FLane < 0 || FBell < 0 || ::epoll_ctl(FLane, EPOLL_CTL_ADD, FBell, &ev) != 0) {
    if (FLane >= 0) ::close(FLane);
    if (FBell >= 0) ::close(FBell);
    FLane = FBell = -1;
  }
}

TFront::~TFront() {
  Stop();
  if (FLane >= 0) ::close(FLane);
  if (FBell >= 0) ::close(FBell);
}

int TFront::Listen(const tcp::endpoint& AEndpoint, bool AV6Only) {
  auto listen = std::make_unique<TListenSocket>(FIoc);
  tcp::acceptor& acceptor = listen->Acceptor;
  acceptor.open(AEndpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (AEndpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(AV6Only));
  acceptor.bind(AEndpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const int port = acceptor.local_endpoint().port();
  FListen.push_back(std::move(listen));
  return port;
}

void TFront::Run() {
  FWork.emplace(FIoc.get_executor());
  for (auto& listen : FListen) Accept(*listen);
  FEventThread = std::thread([this] { FIoc.run(); });
}

void TFront::Stop() {
  if (!FEventThread.joinable()) return;
  asio::post(FIoc, [this] {
    FStopping = true;
    for (auto& listen : FListen) {
      error_code ec;
      listen->Acceptor.close(ec);
      listen->Retry.cancel();
    }
    FSweepTimer.cancel();
    CloseAll(false);
  });
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(FPoolLock);
    FPoolStop = true;
    // Wakes workers blocked on their client (a download, a body upload).
    for (TConn* c : FServing) ::shutdown(c->Fd, SHUT_RDWR);
    FJobs.clear();
    FHeld.clear();
    // Still in FAll: closed with the rest below.
    for (auto& [key, conn] : FInLane) {
      ::epoll_ctl(FLane, EPOLL_CTL_DEL, conn->Fd, nullptr);
      conn->LaneKey = 0;
      conn->Kept = false;
    }
    FInLane.clear();
    FKeptCount = 0;
    if (FBell >= 0) ::eventfd_write(FBell, 1);
    workers.swap(FWorkers);
  }
  FPoolWake.notify_all();
  // Stop never runs on a worker (see OnOwnWorker), so every one can be waited for.
  for (auto& w : workers) w.join();
  // Connections handed back by the workers are closed before this runs.
  asio::post(FIoc, [this] {
    CloseAll(true);
    FWork.reset();
  });
  FEventThread.join();
}

void TFront::Accept(TListenSocket& AListen) {
  AListen.Acceptor.async_accept([this, &AListen](error_code AEc, tcp::socket ASocket) {
    if (FStopping || !AListen.Acceptor.is_open()) return;
    if (!AEc) {
      AListen.Pause = std::chrono::milliseconds(0);
      OnAccepted(std::move(ASocket), AListen.Acceptor.local_endpoint().protocol());
    } else if (!IsClientGone(AEc)) {
      // Out of descriptors: a waiting connection makes room; short of anything
      // else the loop pauses, longer each time, rather than spin on the error.
      const bool descriptors =
          AEc == asio::error::no_descriptors || AEc == error_code(ENFILE, asio::error::get_system_category());
      if (!(descriptors && CloseLongestWaiting(nullptr))) return PauseAccept(AListen);
    }
    Accept(AListen);
  });
}

void TFront::PauseAccept(TListenSocket& AListen) {
  AListen.Pause = std::clamp(AListen.Pause * 2, kFirstAcceptPause, kLongestAcceptPause);
  AListen.Retry.expires_after(AListen.Pause);
  AListen.Retry.async_wait([this, &AListen](error_code AWaitEc) {
    if (!AWaitEc && !FStopping) Accept(AListen);
  });
}

void TFront::OnAccepted(tcp::socket&& ASocket, const tcp& AProtocol) {
  error_code ec;
  const auto peer = ASocket.remote_endpoint(ec);
  if (ec) return;
  const std::string address = CanonicalAddress(peer.address().to_string());
  const std::string key = AddressLimitKey(address);
  if (!MakeRoom(key)) return;
  const int fd = ASocket.native_handle();
  auto impl = std::make_unique<TConnection::TImpl>();
  impl->WriteTimeout = FServer.FWriteTimeout;
  if (FTls)
    impl->Tls.emplace(TTimedSocket(std::move(ASocket)), *FTls);
  else
    impl->Plain.emplace(std::move(ASocket));
  auto conn = std::make_shared<TConn>(FIoc, std::move(impl));
  conn->Fd = fd;
  conn->Protocol = AProtocol;
  conn->Conn.SetPeer(address);
  conn->InAll = FAll.insert(FAll.end(), conn);
  ++FOpen;
  ++FPerAddress[key];
  StartWaiting(conn);
  // The first request, TLS handshake included, must arrive within the header time.
  SetDeadline(conn, TClock::now() + FServer.FHeaderTimeout);
  if (!FTls) return ReadHeader(conn);
  conn->Conn.FImpl->Tls->async_handshake(ssl::stream_base::server, [this, conn](error_code AEc) {
    if (conn->Closed) return;
    if (AEc) {
      FServer.HandleConnectionException("ETlsError", AEc.message(),
                                        AEc.category() != asio::error::get_ssl_category());
      return Close(conn);
    }
    ReadHeader(conn);
  });
}

bool TFront::MakeRoom(const std::string& APeer) {
  auto it = FPerAddress.find(APeer);
  if (it != FPerAddress.end() && it->second >= FLimits.PerAddress && !CloseLongestWaiting(&APeer))
    return false;
  return static_cast<std::size_t>(FOpen.load()) < FLimits.Open || CloseLongestWaiting(nullptr);
}

bool TFront::CloseLongestWaiting(const std::string* APeer) {
  for (const TConnPtr& c : FWaiting) {
    if (APeer && c->Conn.FPeerKey != *APeer) continue;
    Close(c);
    return true;
  }
  return false;
}

void TFront::ReadHeader(const TConnPtr& AConn) {
  auto& impl = *AConn->Conn.FImpl;
  const std::size_t have = impl.Buffer.size();
  if (HeaderEnd(BufferText(impl.Buffer)) != 0) return OnHeader(AConn);
  // Garbage, or TLS on the plain port: answered now, not at the header time.
  if (!CanBeginRequest(BufferText(impl.Buffer))) return Refuse(AConn, http::status::bad_request);
  if (have > FServer.FMaxHeaderSize) return Refuse(AConn, http::status::request_header_fields_too_large);
  const std::size_t room = std::clamp<std::size_t>(FServer.FMaxHeaderSize + 4 - have, 512, 4096);
  impl.VisitAsync([&](auto& AStream) {
    AStream.async_read_some(impl.Buffer.prepare(room), [this, AConn](error_code AEc, std::size_t ACount) {
      OnRead(AConn, AEc, ACount);
    });
  });
}

bool TFront::ReadFailed(const TConnPtr& AConn, const error_code& AEc) {
  if (!AEc) return false;
  FServer.HandleConnectionException("ESocketError", AEc.message(),
                                    AEc.category() != asio::error::get_ssl_category());
  Close(AConn);
  return true;
}

void TFront::OnRead(const TConnPtr& AConn, const error_code& AEc, std::size_t ACount) {
  if (AConn->Closed || ReadFailed(AConn, AEc)) return;
  AConn->Conn.FImpl->Buffer.commit(ACount);
  if (AConn->Idle && ACount > 0) {
    // A request begins: from now on its header must be complete within the header time.
    AConn->Idle = false;
    SetDeadline(AConn, TClock::now() + FServer.FHeaderTimeout);
  }
  ReadHeader(AConn);
}

void TFront::OnHeader(const TConnPtr& AConn) {
  StopWaiting(AConn);
  AConn->Deadline = kNever;
  const http::status refusal = FServer.ParseHeader(AConn->Conn);
  if (refusal != http::status::unknown) return Refuse(AConn, refusal);
  if (FServer.BodyToCome(AConn->Conn)) return ReadBody(AConn, true);
  Dispatch(AConn);
}

void TFront::ReadBody(const TConnPtr& AConn, bool AFirst) {
  auto& impl = *AConn->Conn.FImpl;
  const http::status refusal = FServer.TakeBody(AConn->Conn);
  if (refusal != http::status::unknown) return Refuse(AConn, refusal);
  if (impl.Parser->is_done()) {
    StopWaiting(AConn);
    AConn->Deadline = kNever;
    return Dispatch(AConn);
  }
  if (!AFirst) return ReadBodySome(AConn);
  // Waits like a header: closed first when sockets run short.
  StartWaiting(AConn);
  AConn->BodyStart = TClock::now();
  AConn->BodyBytes = 0;
  SetBodyDeadline(AConn);
  const auto& header = impl.Parser->get();
  if (header.version() < 11 || !SameTextAscii(std::string(header[http::field::expect]), "100-continue"))
    return ReadBodySome(AConn);
  AConn->Out = "HTTP/1.1 100 Continue\r\n\r\n";
  impl.VisitAsync([&](auto& AStream) {
    asio::async_write(AStream, asio::buffer(AConn->Out), [this, AConn](error_code AEc, std::size_t) {
      if (AConn->Closed) return;
      if (AEc) return Close(AConn);
      ReadBodySome(AConn);
    });
  });
}

void TFront::ReadBodySome(const TConnPtr& AConn) {
  auto& impl = *AConn->Conn.FImpl;
  std::size_t room = 16384;
  // A body of known length grows the buffer as it comes, to no more than its length.
  if (const auto length = impl.Parser->content_length(); length && !impl.Parser->chunked())
    room = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        *length - std::min<std::uint64_t>(*length, impl.Buffer.size()), 512, 65536));
  impl.VisitAsync([&](auto& AStream) {
    AStream.async_read_some(impl.Buffer.prepare(room), [this, AConn](error_code AEc, std::size_t ACount) {
      if (AConn->Closed || ReadFailed(AConn, AEc)) return;
      AConn->Conn.FImpl->Buffer.commit(ACount);
      AConn->BodyBytes += ACount;
      SetBodyDeadline(AConn);
      ReadBody(AConn, false);
    });
  });
}

// The body may pause for the body time, and must keep to the minimum rate
// once its grace is over.
void TFront::SetBodyDeadline(const TConnPtr& AConn) {
  auto when = TClock::now() + FServer.FBodyTimeout;
  if (FServer.FMinBodyRate > 0) {
    const std::chrono::milliseconds earned(AConn->BodyBytes * 1000 / FServer.FMinBodyRate);
    when = std::min(when, AConn->BodyStart + FServer.FBodyGrace + earned);
  }
  SetDeadline(AConn, when);
}

void TFront::Dispatch(const TConnPtr& AConn) {
  auto& impl = *AConn->Conn.FImpl;
  if (impl.Plain) impl.Plain->Detach();
  bool wake = false;
  {
    std::unique_lock lock(FPoolLock);
    const bool full = FLimits.Workers > 0 && FAssigned >= FLimits.Workers + static_cast<int>(FLimits.Queue);
    const bool refused = FPoolStop || (full && !AtShare(*AConn));
    if (!refused && !Admit(*AConn)) {
      // Its address has its share: the request waits for one of its own to end.
      AConn->WithWorker = true;
      FHeld[AConn->Conn.ClientKey()].emplace_back(AConn, false);
      return;
    }
    if (refused) {
      lock.unlock();
      if (impl.Plain && !impl.Plain->Attach(AConn->Protocol)) return Close(AConn);
      return Refuse(AConn, http::status::service_unavailable);
    }
    AConn->WithWorker = true;
    FJobs.push_back(AConn);
    const int jobs = static_cast<int>(FJobs.size());
    // A waiter rung for an earlier job counts once: more jobs than waiters need a new worker.
    if (FIdleWorkers >= jobs)
      wake = true;
    else if (FLaneWaiters > 0 && FIdleWorkers + FLaneWaiters >= jobs)
      ::eventfd_write(FBell, 1);
    else if (FLimits.Workers == 0 || static_cast<int>(FWorkers.size()) < FLimits.Workers)
      FWorkers.emplace_back([this] { WorkerLoop(); });
  }
  // Woken outside the lock, the worker does not block on it at once.
  if (wake) FPoolWake.notify_one();
}

void TFront::WorkerLoop() {
  tWorkerOf = &FServer;
  bool arrived = false;
  TConnPtr conn = NextConnection(arrived);
  while (conn) {
    auto after = THttpTransport::TAfter::aClose;
    try {
      after = arrived ? FServer.ServeArrived(conn->Conn) : FServer.ServeReady(conn->Conn);
    } catch (const std::exception& e) {
      FServer.HandleConnectionException("Exception", e.what(), false);
    }
    // The client sees the end of the answer now, not when the event thread
    // gets round to closing the socket.
    if (after == THttpTransport::TAfter::aClose && !conn->Conn.FImpl->Tls) ::shutdown(conn->Fd, SHUT_WR);
    TConnPtr next;
    bool toFront = true;
    {
      std::lock_guard lock(FPoolLock);
      FServing.erase(conn.get());
      const std::string released = conn->WorkerKey;
      Release(*conn);
      const TKeep keep = after == THttpTransport::TAfter::aWait ? Keep(conn) : TKeep::kNo;
      if (keep == TKeep::kNo) LeaveLane(*conn);
      if (keep == TKeep::kArrived) next = TakeKept(conn, arrived);
      // A request of the same address waiting for its share takes this worker.
      if (!next) next = TakeHeld(released, arrived);
      toFront = keep == TKeep::kNo;
    }
    if (toFront) asio::post(FIoc, [this, conn, after] { AfterWorker(conn, after); });
    // Its next request has come already: served at once, by this worker.
    conn = next ? std::move(next) : NextConnection(arrived);
  }
}

TFront::TConnPtr TFront::TakeKept(TConnPtr AConn, bool& AArrived) {
  if (!Admit(*AConn)) {
    FHeld[AConn->Conn.ClientKey()].emplace_back(std::move(AConn), true);
    return nullptr;
  }
  FServing.insert(AConn.get());
  AArrived = true;
  return AConn;
}

bool TFront::AtShare(const TConn& AConn) const {
  if (FLimits.WorkersPerAddress <= 0) return false;
  auto it = FAssignedOf.find(AConn.Conn.ClientKey());
  return it != FAssignedOf.end() && it->second >= FLimits.WorkersPerAddress;
}

bool TFront::Admit(TConn& AConn) {
  if (AtShare(AConn)) return false;
  AConn.WorkerKey = AConn.Conn.ClientKey();
  if (FLimits.WorkersPerAddress > 0) ++FAssignedOf[AConn.WorkerKey];
  ++FAssigned;
  return true;
}

void TFront::Release(const TConn& AConn) {
  --FAssigned;
  if (FLimits.WorkersPerAddress <= 0) return;
  auto it = FAssignedOf.find(AConn.WorkerKey);
  if (it != FAssignedOf.end() && --it->second == 0) FAssignedOf.erase(it);
}

TFront::TConnPtr TFront::TakeHeld(const std::string& AAddress, bool& AArrived) {
  auto it = FHeld.find(AAddress);
  if (it == FHeld.end() || AtShare(*it->second.front().first)) return nullptr;
  auto [conn, arrived] = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) FHeld.erase(it);
  Admit(*conn);
  FServing.insert(conn.get());
  AArrived = arrived;
  return conn;
}

TFront::TConnPtr TFront::NextConnection(bool& AArrived) {
  std::unique_lock lock(FPoolLock);
  bool looked = false;
  for (;;) {
    if (FPoolStop) return nullptr;
    if (!FJobs.empty()) {
      TConnPtr conn = std::move(FJobs.front());
      FJobs.pop_front();
      FServing.insert(conn.get());
      AArrived = false;
      // One ring of the bell may stand for several jobs.
      if (!FJobs.empty() && FLaneWaiters > 0) ::eventfd_write(FBell, 1);
      return conn;
    }
    // A worker done with a request first takes one that has already come,
    // without sleeping; only then does it wait. A lane waiter's own wait
    // returns at once for one that has come.
    const bool toLane = FKeptCount > 0 && FLaneWaiters < kLaneWaiters;
    if (FKeptCount > 0 && !looked && !toLane) {
      looked = true;
      lock.unlock();
      epoll_event ev{};
      const int n = ::epoll_wait(FLane, &ev, 1, 0);
      lock.lock();
      if (n == 1 && ev.data.u64 != kBell) {
        if (TConnPtr conn = OnLaneEvent(ev.data.u64))
          if ((conn = TakeKept(std::move(conn), AArrived))) return conn;
      }
      continue;
    }
    if (!toLane) {
      ++FIdleWorkers;
      FPoolWake.wait(lock, [this] { return FPoolStop || !FJobs.empty(); });
      --FIdleWorkers;
      continue;
    }
    ++FLaneWaiters;
    lock.unlock();
    epoll_event ev{};
    const int wait = static_cast<int>((FServer.FNextRequestWait.count() + 999) / 1000);
    const int n = ::epoll_wait(FLane, &ev, 1, wait);
    lock.lock();
    --FLaneWaiters;
    if (n == 1 && ev.data.u64 == kBell) {
      eventfd_t ignored;
      ::eventfd_read(FBell, &ignored);
      continue;
    }
    if (n == 1) {
      if (TConnPtr conn = OnLaneEvent(ev.data.u64))
        if ((conn = TakeKept(std::move(conn), AArrived))) return conn;
    }
    ReturnExpired();
  }
}

TFront::TKeep TFront::Keep(const TConnPtr& AConn) {
  // A partly read header goes back to the front, whose header time runs.
  if (FLane < 0 || FPoolStop || AConn->Conn.FImpl->Tls || AConn->Conn.FImpl->Buffer.size() > 0)
    return TKeep::kNo;
  if (AConn->LaneKey == 0) {
    // Bytes already waiting count as an edge: the set reports them at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = ++FLaneSerial;
    if (::epoll_ctl(FLane, EPOLL_CTL_ADD, AConn->Fd, &ev) != 0) return TKeep::kNo;
    AConn->LaneKey = ev.data.u64;
    FInLane.emplace(AConn->LaneKey, AConn);
  }
  if (AConn->LaneEvent) {
    AConn->LaneEvent = false;
    return TKeep::kArrived;
  }
  AConn->Kept = true;
  AConn->KeptUntil = TClock::now() + FServer.FNextRequestWait;
  ++FKeptCount;
  if (!FSweeping) {
    FSweeping = true;
    asio::post(FIoc, [this] { Sweep(); });
  }
  return TKeep::kKept;
}

TFront::TConnPtr TFront::OnLaneEvent(std::uint64_t AKey) {
  auto it = FInLane.find(AKey);
  if (it == FInLane.end()) return nullptr;  // gone back to the front meanwhile
  const TConnPtr& conn = it->second;
  if (!conn->Kept) {
    // Still with its worker: its next wait ends at once.
    conn->LaneEvent = true;
    return nullptr;
  }
  conn->Kept = false;
  --FKeptCount;
  return conn;
}

void TFront::LeaveLane(TConn& AConn) {
  if (AConn.LaneKey == 0) return;
  ::epoll_ctl(FLane, EPOLL_CTL_DEL, AConn.Fd, nullptr);
  FInLane.erase(AConn.LaneKey);
  AConn.LaneKey = 0;
  AConn.LaneEvent = false;
}

// Gives the front back the kept connections whose time is up, as if their
// worker had handed them back.
void TFront::ReturnExpired() {
  if (FKeptCount == 0) return;
  const auto now = TClock::now();
  std::vector<TConnPtr> expired;
  for (const auto& [key, conn] : FInLane)
    if (conn->Kept && conn->KeptUntil <= now) expired.push_back(conn);
  for (const TConnPtr& conn : expired) {
    conn->Kept = false;
    --FKeptCount;
    LeaveLane(*conn);
    asio::post(FIoc, [this, conn] { AfterWorker(conn, THttpTransport::TAfter::aWait); });
  }
}

// While connections are kept, the event thread looks at them now and then:
// when every worker is busy (a long download each), nobody else would give
// them back to the front when their time is up.
void TFront::Sweep() {
  std::lock_guard lock(FPoolLock);
  if (FLaneWaiters == 0) ReturnExpired();
  if (FKeptCount == 0 || FPoolStop) {
    FSweeping = false;
    return;
  }
  FSweepTimer.expires_after(FServer.FNextRequestWait);
  FSweepTimer.async_wait([this](error_code AEc) {
    if (AEc) {
      std::lock_guard lock(FPoolLock);
      FSweeping = false;
      return;
    }
    Sweep();
  });
}

void TFront::AfterWorker(const TConnPtr& AConn, THttpTransport::TAfter AAfter) {
  AConn->WithWorker = false;
  if (AConn->Closed) return;
  if (FStopping || AAfter == THttpTransport::TAfter::aClose) return Close(AConn);
  if (auto& plain = AConn->Conn.FImpl->Plain; plain && !plain->Attach(AConn->Protocol)) return Close(AConn);
  if (AAfter == THttpTransport::TAfter::aLinger) return Linger(AConn);
  if (AAfter == THttpTransport::TAfter::aBody) return ReadBody(AConn, true);
  AConn->Idle = AConn->Conn.FImpl->Buffer.size() == 0;
  StartWaiting(AConn);
  SetDeadline(AConn, TClock::now() + (AConn->Idle ? FServer.FIdleTimeout : FServer.FHeaderTimeout));
  ReadHeader(AConn);
}

void TFront::Refuse(const TConnPtr& AConn, http::status AStatus) {
  StopWaiting(AConn);
  SetDeadline(AConn, TClock::now() + kLingerTime);
  AConn->Out = FServer.RefusalText(AConn->Conn, AStatus);
  AConn->Conn.FImpl->VisitAsync([&](auto& AStream) {
    asio::async_write(AStream, asio::buffer(AConn->Out), [this, AConn](error_code AEc, std::size_t) {
      if (AConn->Closed) return;
      if (AEc) return Close(AConn);
      Linger(AConn);
    });
  });
}

// Closing a socket with unread bytes resets it, and the client may lose the
// answer it has not read yet: our side is shut down first and the rest of the
// request is read away until the client closes or the linger time ends.
void TFront::Linger(const TConnPtr& AConn) {
  SetDeadline(AConn, std::min(AConn->Deadline, TClock::now() + kLingerTime));
  tcp::socket& sock = AConn->Conn.FImpl->Socket().Socket();
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  AConn->Out.resize(4096);
  sock.async_read_some(asio::buffer(AConn->Out), [this, AConn](error_code AEc, std::size_t) {
    if (AConn->Closed) return;
    if (AEc) return Close(AConn);
    Linger(AConn);
  });
}

void TFront::Close(TConnPtr AConn) {
  if (AConn->Closed) return;
  AConn->Closed = true;
  StopWaiting(AConn);
  FAll.erase(AConn->InAll);
  AConn->Timer.cancel();
  AConn->Conn.FImpl->Socket().Close();
  // Its number may be given to the next socket or file opened.
  AConn->Fd = -1;
  --FOpen;
  auto it = FPerAddress.find(AConn->Conn.FPeerKey);
  if (it != FPerAddress.end() && --it->second == 0) FPerAddress.erase(it);
}

void TFront::CloseAll(bool AWithWorkers) {
  std::vector<TConnPtr> all(FAll.begin(), FAll.end());
  for (const TConnPtr& c : all)
    if (AWithWorkers || !c->WithWorker) Close(c);
}

void TFront::StartWaiting(const TConnPtr& AConn) {
  if (AConn->Waiting) return;
  AConn->InWaiting = FWaiting.insert(FWaiting.end(), AConn);
  AConn->Waiting = true;
}

void TFront::StopWaiting(const TConnPtr& AConn) {
  if (!AConn->Waiting) return;
  FWaiting.erase(AConn->InWaiting);
  AConn->Waiting = false;
}

// One wait per connection at a time: a later deadline only moves the field and
// the pending wait re-arms itself when it ends; an earlier one re-arms now.
void TFront::SetDeadline(const TConnPtr& AConn, TClock::time_point AWhen) {
  AConn->Deadline = AWhen;
  if (AConn->Armed <= AWhen) return;
  AConn->Armed = AWhen;
  AConn->Timer.expires_at(AWhen);
  AConn->Timer.async_wait([this, AConn](error_code AEc) { OnTimer(AConn, AEc); });
}

void TFront::OnTimer(const TConnPtr& AConn, const error_code& AEc) {
  if (AEc == asio::error::operation_aborted || AConn->Closed) return;
  AConn->Armed = kNever;
  if (AConn->Deadline == kNever) return;
  if (TClock::now() >= AConn->Deadline) return Close(AConn);
  SetDeadline(AConn, AConn->Deadline);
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

bool Readable(const std::string& AFile) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(AFile, ec)) return false;
  const TFd fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Valid();
}

}  // namespace

TTlsFilesProblem CheckTlsFiles(const TSettings& ASettings) {
  const std::pair<const char*, const std::string&> files[] = {{"certFile", ASettings.CertFile},
                                                              {"keyFile", ASettings.KeyFile}};
  for (const auto& [key, file] : files) {
    if (Trim(file).empty()) return {key, "settings.tls_file_needed"};
    if (!Readable(file)) return {key, "settings.tls_file_unreadable"};
  }
  ssl::context ctx(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(ASettings.CertFile, ec);
  if (ec) return {"certFile", "settings.tls_no_certificate"};
  ctx.use_private_key_file(ASettings.KeyFile, ssl::context::pem, ec);
  if (ec) return {"keyFile", "settings.tls_no_key"};
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return {"keyFile", "settings.tls_key_mismatch"};
  return {};
}

THttpTransport::TListener::TListener() = default;
THttpTransport::TListener::~TListener() = default;

THttpTransport::THttpTransport() : FHTTP(std::make_unique<TListener>()) {}
THttpTransport::~THttpTransport() = default;

void THttpTransport::StartListener(const std::string& AAddress, const TSettings& ASettings) {
  const TSettings& s = ASettings;
  FHTTP->FSSL.reset();
  if (s.UseTLS) FHTTP->FSSL = MakeTlsContext(s);
  TFrontLimits limits;
  limits.Workers = std::max(0, s.MaxConnections);
  limits.Queue = FWaitQueueLimit > 0 ? FWaitQueueLimit : std::max<std::size_t>(16, limits.Workers);
  // Descriptors beyond the sockets stay for the files the workers open.
  const std::size_t files = RaiseOpenFileLimit();
  limits.Open = FMaxOpenSockets > 0
                    ? FMaxOpenSockets
                    : std::max<std::size_t>(64, files - std::max<std::size_t>(256, files / 4));
  limits.PerAddress =
      FMaxSocketsPerAddress > 0 ? FMaxSocketsPerAddress : std::max<std::size_t>(16, limits.Open / 8);
  limits.WorkersPerAddress = s.MaxWorkersPerAddress > 0 ? s.MaxWorkersPerAddress
                             : limits.Workers > 0       ? std::max(4, limits.Workers / 8)
                                                        : 0;
  auto front = std::make_unique<TFront>(*this, FHTTP->FSSL.get(), limits);
  const auto port = static_cast<unsigned short>(s.Port);
  const std::string address = Trim(AAddress);
  if (address.empty() || address == "0.0.0.0" || address == "::") {
    // Any address: IPv4 and IPv6 on two sockets, so IPv4 peers keep their
    // plain form. The IPv6 one takes the port the first got (the system's
    // pick for 0); a machine without IPv6 serves IPv4 unless "::" asked for both.
    FBoundPort = front->Listen(tcp::endpoint(tcp::v4(), port), true);
    try {
      front->Listen(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(FBoundPort.load())), true);
    } catch (const boost::system::system_error&) {
      if (address == "::") throw;
    }
  } else {
    const auto bound = ParseIpAddress(address);
    const auto ip = bound && bound->IsV4() ? asio::ip::address(asio::ip::make_address_v4(bound->Text()))
                                           : asio::ip::make_address(address);
    FBoundPort = front->Listen(tcp::endpoint(ip, port), true);
  }
  front->Run();
  FHTTP->Front = std::move(front);
}

void THttpTransport::StopListener() {
  std::unique_ptr<TFront> front = std::move(FHTTP->Front);
  if (!front) return;
  front->Stop();
}

bool THttpTransport::OnOwnWorker() const {
  return tWorkerOf == this;
}

int THttpTransport::ActiveConnections() const {
  return FHTTP->Front ? FHTTP->Front->OpenCount() : 0;
}

int THttpTransport::BusyConnections() const {
  return FHTTP->Front ? FHTTP->Front->BusyCount() : 0;
}

}  // namespace qv
