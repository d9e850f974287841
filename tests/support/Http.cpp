/*
 * Drives one long-lived libcurl handle for ordinary requests and one blocking socket for raw
 * exchanges. A request sets its options again on the shared handle, lets two callbacks fill the
 * THttpResult while the transfer runs, and then detaches what pointed at its own locals. The raw
 * reads all go through ReadSome against a single absolute deadline. They share FPending, which
 * holds bytes that have arrived but were not yet handed to the caller.
 */
#include "tests/support/Http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace qv::test {

namespace {

std::string Lower(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return AText;
}

std::string TrimLine(const std::string& AText) {
  std::size_t b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = AText.find_last_not_of(" \t\r\n");
  return AText.substr(b, e - b + 1);
}

// Returning the full byte count tells libcurl to go on; a smaller number would abort the transfer.
size_t OnBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<THttpResult*>(AUser)->Body.append(AData, ASize * ACount);
  return ASize * ACount;
}

size_t OnHeader(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* result = static_cast<THttpResult*>(AUser);
  std::string line(AData, ASize * ACount);
  if (line.rfind("HTTP/", 0) == 0) {
    result->Headers.clear();  // a new status line (after 100 Continue): start over
    return ASize * ACount;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string::npos)
    result->Headers.emplace(Lower(TrimLine(line.substr(0, colon))), TrimLine(line.substr(colon + 1)));
  return ASize * ACount;
}

// call_once keeps the process-wide setup to a single run even when clients are made on several
// threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// OnHeader stores names in lower case, so the name asked for must be lowered too before the
// lookup.
std::string THttpResult::Header(const std::string& AName) const {
  auto it = Headers.find(Lower(AName));
  return it == Headers.end() ? "" : it->second;
}

bool THttpResult::HasHeader(const std::string& AName) const {
  return Headers.count(Lower(AName)) > 0;
}

// A multimap keeps equal keys in insertion order, so the values come out in the order the server
// sent them.
std::vector<std::string> THttpResult::HeaderValues(const std::string& AName) const {
  std::vector<std::string> out;
  auto range = Headers.equal_range(Lower(AName));
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

THttpClient::THttpClient(std::string ABaseUrl) : FBaseUrl(std::move(ABaseUrl)) {
  GlobalInit();
  FCurl = curl_easy_init();
  curl_easy_setopt(FCurl, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
}

THttpClient::~THttpClient() {
  curl_easy_cleanup(FCurl);
}

// Options stay on the handle between calls, so each one is set every time, with null or zero where
// it is not wanted; otherwise a method or CA file from an earlier request would carry over. After
// a failed transfer Status is 0, but Headers and Body may still hold what arrived before the
// failure.
THttpResult THttpClient::Request(const std::string& AMethod, const std::string& APath,
                                 const std::string& ABody, const std::vector<std::string>& AHeaders) {
  THttpResult result;
  CURL* c = FCurl;
  const std::string url = FBaseUrl + APath;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPGET resets NOBODY, so it comes first.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, AMethod == "HEAD" ? 1L : 0L);
  // POST and PUT come here even with an empty body, so that they go out with a body of length
  // zero. libcurl keeps only the pointer, so ABody must live until the transfer ends; the explicit
  // size lets it contain zero bytes.
  if (!ABody.empty() || AMethod == "POST" || AMethod == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ABody.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody.size()));
  }
  // This replaces only the method word. A DELETE without a body is thus a GET-shaped request that
  // says DELETE, while null restores the word libcurl picks itself.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                   AMethod == "GET" || AMethod == "HEAD" ? nullptr : AMethod.c_str());
  curl_slist* headers = nullptr;
  for (const auto& h : AHeaders) headers = curl_slist_append(headers, h.c_str());
  // An "Expect:" without a value removes the header libcurl may add on its own, so the body is
  // sent without waiting for a 100 Continue.
  if (!ABody.empty()) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(FTimeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl would resolve "/../" and "/./" itself, and the server would never see
  // such paths.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, FInsecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, FInsecure ? 0L : 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, FCaFile.empty() ? nullptr : FCaFile.c_str());
  // The "host!" prefix makes libcurl take the rest as an address or host name, not as the name of
  // a network interface.
  const std::string source = FSourceAddress.empty() ? "" : "host!" + FSourceAddress;
  curl_easy_setopt(c, CURLOPT_INTERFACE, source.empty() ? nullptr : source.c_str());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  // The header list, error buffer and body belong to this call while the handle outlives it, so no
  // pointer to them may stay behind.
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    result.Error = error[0] ? error : curl_easy_strerror(rc);
    result.Status = 0;
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.Status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &result.NewConnections);
  return result;
}

std::string THttpClient::Cookie(const std::string& AName) const {
  curl_slist* list = nullptr;
  curl_easy_getinfo(FCurl, CURLINFO_COOKIELIST, &list);
  std::string value;
  for (curl_slist* it = list; it; it = it->next) {
    // Netscape format: domain, tailmatch, path, secure, expires, name, value.
    std::string line = it->data;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // The loop takes the pieces that end in a tab and the push after it takes the last one, so a
    // line ending in a tab still yields seven fields, with an empty value.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() >= 7 && fields[5] == AName) value = fields[6];
  }
  curl_slist_free_all(list);
  return value;
}

void THttpClient::SetCookie(const std::string& AName, const std::string& AValue) {
  std::string line = "Set-Cookie: " + AName + "=" + AValue + "; Path=/; domain=127.0.0.1";
  curl_easy_setopt(FCurl, CURLOPT_COOKIELIST, line.c_str());
}

void THttpClient::ClearCookies() {
  curl_easy_setopt(FCurl, CURLOPT_COOKIELIST, "ALL");
}

// Nothing is thrown on failure: a step that fails leaves FFd at -1, which Connected() reports.
// Binding comes before connecting because it fixes the source address; its port stays 0, so the
// system picks one.
TRawClient::TRawClient(int APort, const std::string& ASourceAddress) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd >= 0 && !ASourceAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ASourceAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      Close();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

TRawClient::~TRawClient() {
  Close();
}

void TRawClient::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TRawClient::Send(const std::string& ABytes) {
  if (FFd < 0) return false;
  std::size_t done = 0;
  while (done < ABytes.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(FFd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline is a point in time, so a peer that trickles bytes cannot stretch the wait. Less
// than a whole millisecond left counts as passed, and a receive error is reported like a close.
int TRawClient::ReadSome(std::string& AOut, std::size_t AMax,
                         std::chrono::steady_clock::time_point ADeadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  pollfd p{FFd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, AMax), 0);
  if (n <= 0) return 0;
  AOut.append(buf, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

std::string TRawClient::ReadUntil(const std::string& AEnd, std::chrono::milliseconds ATimeout) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  std::string out = std::move(FPending);
  FPending.clear();
  // The whole text is searched after each read, so an AEnd split across two reads is found. Bytes
  // that came after it are returned as well, not put back.
  while (FFd >= 0 && (AEnd.empty() || out.find(AEnd) == std::string::npos))
    if (ReadSome(out, 16384, deadline) <= 0) break;
  return out;
}

std::string TRawClient::ReadCount(std::size_t ACount, std::chrono::milliseconds ATimeout) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  std::string out = std::move(FPending);
  FPending.clear();
  while (FFd >= 0 && out.size() < ACount)
    if (ReadSome(out, ACount - out.size(), deadline) <= 0) break;
  // Only pending bytes can exceed the count, since reads are capped at what is lacking. With 10
  // pending and ACount 4, nothing is read, 4 are returned and 6 wait.
  if (out.size() > ACount) {
    FPending = out.substr(ACount);
    out.resize(ACount);
  }
  return out;
}

std::string TRawClient::ReadAll(std::chrono::milliseconds ATimeout) {
  return ReadUntil("", ATimeout);
}

bool TRawClient::WaitClosed(std::chrono::milliseconds ATimeout) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (FFd >= 0) {
    // Data that arrives while waiting goes to FPending, so a later read still returns it.
    const int r = ReadSome(FPending, 4096, deadline);
    if (r == 0) return true;
    if (r < 0) return false;
  }
  return true;
}

}  // namespace qv::test
