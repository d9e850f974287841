#include "tests/support/Drive.h"

namespace qv::test {

THttpResponse Drive(TFileServer& AServer, const std::string& AMethod, const std::string& ATarget,
                    const std::string& ABody, const std::vector<std::string>& AHeaders,
                    const std::string& APeerIP) {
  THttpRequest req;
  req.method_string(AMethod);
  req.target(ATarget);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const std::string& header : AHeaders) {
    const std::size_t colon = header.find(':');
    req.insert(header.substr(0, colon), colon == std::string::npos ? "" : Trim(header.substr(colon + 1)));
  }
  req.body() = ABody;
  req.prepare_payload();

  const auto conn = TConnection::Detached(APeerIP);
  TRequestContext ctx(*conn, req);
  const std::size_t q = ATarget.find('?');
  ctx.Path = ATarget.substr(0, q);
  if (q != std::string::npos) ctx.Query = ATarget.substr(q + 1);
  for (std::size_t from = 0; !ctx.Query.empty() && from <= ctx.Query.size();) {
    const std::size_t amp = std::min(ctx.Query.find('&', from), ctx.Query.size());
    const std::string item = ctx.Query.substr(from, amp - from);
    const std::size_t eq = item.find('=');
    if (!item.empty())
      ctx.Params.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    from = amp + 1;
  }
  AServer.HandleRequest(ctx);
  return ctx.Resp;
}

}  // namespace qv::test
