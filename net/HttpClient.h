#pragma once

// One blocking HTTP exchange over libcurl, as the address services and the
// portal need it: redirects followed, User-Agent "Quenvale", a connect
// timeout and a read timeout (no byte for that long ends the exchange).

#include <string>
#include <vector>

namespace qv {

struct THttpRequest {
  std::string Method = "GET";
  std::string Url;
  std::string Body;
  std::vector<std::string> Headers;  // "Name: value"
  long ConnectTimeoutMs = 0;
  long ReadTimeoutMs = 0;
};

struct THttpResponse {
  bool Answered = false;  // false: transport error, see Error
  long Status = 0;
  std::string Reason;  // reason text of the final status line
  std::string Body;
  std::string Error;

  // Transport error, or the status of a failed exchange as "%d %s";
  // empty for an answered exchange with a status below 400.
  std::string FailureText() const;
};

THttpResponse HttpExchange(const THttpRequest& ARequest);

// Percent-encoding of everything but the unreserved characters.
std::string UrlEncode(const std::string& AText);

}  // namespace qv
