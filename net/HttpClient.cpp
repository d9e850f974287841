/*
 * Runs one blocking HTTP exchange through libcurl and percent-encodes text for URLs. HttpExchange
 * sets up a new handle for each call, and the callbacks write straight into its local response and
 * watch, so concurrent calls share only the one-time library setup. Transport failures are
 * returned in the response, with Answered false and a text in Error. FailureText joins these and
 * statuses from 400 up into one message, "" meaning success.
 */
#include "net/HttpClient.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core/Types.h"

namespace qv {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "Quenvale";
constexpr const char* kReadTimedOut = "Read timed out";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands over the body in pieces without a closing zero, so the length is passed on.
// Returning any other count would make it abort the transfer.
size_t CollectBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<std::string*>(AUser)->append(AData, ASize * ACount);
  return ASize * ACount;
}

// libcurl gives the status code but not its reason text: keep the text of the
// last status line ("HTTP/1.1 503 Service Unavailable"; redirects and 100
// answers come before the final one).
size_t CollectReason(char* AData, size_t ASize, size_t ACount, void* AUser) {
  const std::string line(AData, ASize * ACount);
  if (line.rfind("HTTP/", 0) == 0) {
    // In "HTTP/1.1 503 Service Unavailable" the spaces at 8 and 12 frame the code, and the reason
    // starts at 13. A line with no second space gives "".
    const size_t code = line.find(' ');
    const size_t reason = code == std::string::npos ? code : line.find(' ', code + 1);
    *static_cast<std::string*>(AUser) = reason == std::string::npos ? "" : Trim(line.substr(reason + 1));
  }
  return ASize * ACount;
}

// The read timeout: no byte in either direction for that long ends the
// exchange (libcurl asks about progress at least once a second while idle).
struct TReadWatch {
  long TimeoutMs;
  std::chrono::steady_clock::time_point LastActivity;
  curl_off_t Received = 0;
  curl_off_t Sent = 0;
  bool Connected = false;  // the connect timeout covers the time before
  bool Expired = false;
};

// libcurl calls this once the connection is ready and before it sends the request, so the idle
// time is counted from here.
int StartWatch(void* AUser, char*, char*, int, int) {
  auto& watch = *static_cast<TReadWatch*>(AUser);
  watch.Connected = true;
  watch.LastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// A changed count in either direction restarts the clock. With TimeoutMs 30000, an idle time of
// 29999 ms goes on and 30000 ms returns 1, which makes libcurl abort; Expired records that the
// abort was ours.
int WatchProgress(void* AUser, curl_off_t, curl_off_t AReceived, curl_off_t, curl_off_t ASent) {
  auto& watch = *static_cast<TReadWatch*>(AUser);
  if (!watch.Connected) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (AReceived != watch.Received || ASent != watch.Sent) {
    watch.Received = AReceived;
    watch.Sent = ASent;
    watch.LastActivity = now;
    return 0;
  }
  if (now - watch.LastActivity < std::chrono::milliseconds(watch.TimeoutMs)) return 0;
  watch.Expired = true;
  return 1;
}

struct TCurlFree {
  void operator()(CURL* A) const { curl_easy_cleanup(A); }
  void operator()(curl_slist* A) const { curl_slist_free_all(A); }
};

}  // namespace

std::string THttpResponse::FailureText() const {
  if (!Answered) return Error;
  if (Status >= 400) return std::to_string(Status) + " " + Reason;
  return "";
}

THttpResponse HttpExchange(const THttpRequest& ARequest) {
  GlobalInit();
  THttpResponse response;
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) {
    response.Error = "curl_easy_init failed";
    return response;
  }
  // Appending returns the list's head, often the same pointer, so release() must give it up first
  // or reset() would free the list just extended. The list has to live until the transfer ends.
  std::unique_ptr<curl_slist, TCurlFree> headers;
  // A body of more than 1 KiB would otherwise wait for "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const std::string& header : ARequest.Headers)
    headers.reset(curl_slist_append(headers.release(), header.c_str()));

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, ARequest.Url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect cannot lead to another scheme such as file: or ftp:.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ARequest.ConnectTimeoutMs);
  TReadWatch watch{ARequest.ReadTimeoutMs, std::chrono::steady_clock::now()};
  // Zero or less means no read timeout. NOPROGRESS must be 0, or libcurl would not call
  // WatchProgress.
  if (ARequest.ReadTimeoutMs > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, WatchProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, StartWatch);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &watch);
  }
  if (ARequest.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so ARequest must stay unchanged during the transfer. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ARequest.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.Body.size()));
  } else if (ARequest.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ARequest.Method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectReason);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.Reason);

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // Asked first, since libcurl itself would report only an abort by a callback. A partly
    // received body is dropped.
    if (watch.Expired)
      response.Error = kReadTimedOut;
    else
      response.Error = *error ? error : curl_easy_strerror(code);
    response.Body.clear();
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  response.Answered = true;
  return response;
}

// "a b/c" becomes "a%20b%2Fc", so encode single values, not whole URLs. A failure gives "", as
// does empty text.
std::string UrlEncode(const std::string& AText) {
  GlobalInit();
  char* escaped = curl_easy_escape(nullptr, AText.data(), static_cast<int>(AText.size()));
  if (!escaped) return "";
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

}  // namespace qv
