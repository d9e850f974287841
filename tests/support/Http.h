#pragma once

// HTTP for tests, over libcurl.
//
//   qv::test::THttpClient client(fixture.BaseUrl());     // "http://127.0.0.1:PORT"
//   auto r = client.Get("/api/me");                       // r.Status, r.Body, r.Header("content-type")
//   client.Request("POST", "/api/login", R"({"a":1})", {"Content-Type: application/json"});
//   client.Request("HEAD", "/f/TOKEN", "", {"Range: bytes=0-9"});
//
// One client is one curl handle: requests reuse its connection (keep-alive;
// r.NewConnections tells whether a new one was opened) and keep its cookies
// (Cookie(), SetCookie(); cookies from Set-Cookie are sent back like a browser
// does). Redirects are not followed. For TLS: SetCaFile(pem) or SetInsecure().
// Header names in THttpResult are lower-cased; Headers keeps every line, so
// repeated headers (Set-Cookie) can all be read.
//
// TRawClient is a bare TCP socket for what curl cannot do: send half a
// request, trickle bytes, hold an idle connection, read the raw answer.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct THttpResult {
  long Status = 0;  // 0 when the transfer failed (see Error)
  std::multimap<std::string, std::string> Headers;
  std::string Body;
  std::string Error;
  long NewConnections = 0;

  // First header of that name (any case), "" when absent.
  std::string Header(const std::string& AName) const;
  bool HasHeader(const std::string& AName) const;
  std::vector<std::string> HeaderValues(const std::string& AName) const;
};

class THttpClient {
 public:
  explicit THttpClient(std::string ABaseUrl);
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // APath is appended to the base URL as it is (percent-encode it yourself).
  THttpResult Request(const std::string& AMethod, const std::string& APath, const std::string& ABody = "",
                      const std::vector<std::string>& AHeaders = {});
  THttpResult Get(const std::string& APath, const std::vector<std::string>& AHeaders = {}) {
    return Request("GET", APath, "", AHeaders);
  }
  THttpResult Post(const std::string& APath, const std::string& ABody,
                   const std::vector<std::string>& AHeaders = {}) {
    return Request("POST", APath, ABody, AHeaders);
  }

  void SetInsecure(bool AValue) { FInsecure = AValue; }
  void SetCaFile(const std::string& APemFile) { FCaFile = APemFile; }
  void SetTimeout(std::chrono::milliseconds AValue) { FTimeout = AValue; }
  // Sends from this local address (for example 127.0.0.2, a loopback address
  // the server does not count as local); "" = the system's choice.
  void SetSourceAddress(const std::string& AAddress) { FSourceAddress = AAddress; }
  // Cookie as kept by the client ("" when it has none of that name).
  std::string Cookie(const std::string& AName) const;
  void SetCookie(const std::string& AName, const std::string& AValue);
  void ClearCookies();
  const std::string& BaseUrl() const { return FBaseUrl; }

 private:
  void* FCurl = nullptr;
  std::string FBaseUrl;
  bool FInsecure = false;
  std::string FCaFile;
  std::string FSourceAddress;
  std::chrono::milliseconds FTimeout{15000};
};

// A plain TCP connection to 127.0.0.1, from ASourceAddress when given
// (another loopback address such as 127.0.0.2 is another client).
class TRawClient {
 public:
  explicit TRawClient(int APort, const std::string& ASourceAddress = "");
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return FFd >= 0; }
  bool Send(const std::string& ABytes);
  // Reads what arrives until the peer closes or ATimeout passes.
  std::string ReadAll(std::chrono::milliseconds ATimeout);
  // Reads until AEnd has arrived (or close/timeout); returns all read so far.
  std::string ReadUntil(const std::string& AEnd, std::chrono::milliseconds ATimeout);
  // Reads exactly ACount bytes (fewer on close or timeout); the rest waits for the next read.
  std::string ReadCount(std::size_t ACount, std::chrono::milliseconds ATimeout);
  // True when the server has closed the connection within ATimeout.
  bool WaitClosed(std::chrono::milliseconds ATimeout);
  void Close();

 private:
  // Bytes appended to AOut (at most AMax); 0 when the peer closed, -1 at the deadline.
  int ReadSome(std::string& AOut, std::size_t AMax, std::chrono::steady_clock::time_point ADeadline);

  int FFd = -1;
  std::string FPending;
};

}  // namespace qv::test
