/*
 * Turns a method, target, body and headers into raw HTTP/1.1 request text, has the server answer
 * it in memory and parses the returned bytes. The method is needed at both ends, since a HEAD
 * answer may state a length with no body after it.
 */
#include "tests/support/Drive.h"

#include <boost/beast/http/parser.hpp>
#include <stdexcept>

#include "core/Text.h"

namespace qv::test {

std::string RequestText(const std::string& AMethod, const std::string& ATarget, const std::string& ABody,
                        const std::vector<std::string>& AHeaders) {
  std::string text = AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const std::string& header : AHeaders) {
    framed = framed || StartsWithNoCase(header, "Transfer-Encoding:");
    text += header + "\r\n";
  }
  // An empty POST or PUT still states Content-Length: 0, while a GET without a body gets no length
  // line.
  if (!framed && (!ABody.empty() || AMethod == "POST" || AMethod == "PUT"))
    text += "Content-Length: " + std::to_string(ABody.size()) + "\r\n";
  return text + "\r\n" + ABody;
}

THttpResponse ParseAnswer(const std::string& ARaw, bool AHead) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(AHead);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t at = 0;
  while (!parser.is_done()) {
    const std::size_t used =
        at < ARaw.size() ? parser.put(boost::asio::buffer(ARaw.data() + at, ARaw.size() - at), ec) : 0;
    // Running out of input is not yet an error: the loop offers the unread rest again, and once
    // nothing more is consumed put_eof decides whether the answer was complete.
    if (ec == http::error::need_more) ec = {};
    if (ec) throw std::runtime_error("not an HTTP answer: " + ec.message());
    at += used;
    if (used == 0) {
      // A body that ends with the connection (no length, no chunks) ends here.
      parser.put_eof(ec);
      if (ec) throw std::runtime_error("answer cut short: " + ec.message());
      break;
    }
  }
  return parser.release();
}

THttpResponse Drive(TFileServer& AServer, const std::string& AMethod, const std::string& ATarget,
                    const std::string& ABody, const std::vector<std::string>& AHeaders,
                    const std::string& APeerIP) {
  const std::string raw = AServer.ServeInMemory(RequestText(AMethod, ATarget, ABody, AHeaders), APeerIP);
  return ParseAnswer(raw, AMethod == "HEAD");
}

}  // namespace qv::test
