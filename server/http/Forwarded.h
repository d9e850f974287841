#pragma once

// Who is really asking, when a reverse proxy of the owner's (Caddy, nginx,
// Traefik) stands in front: only a peer in the trusted list may tell us the
// client's address, the scheme and the host the visitor used. Anyone else's
// Forwarded and X-Forwarded-* headers are ignored, so a visitor cannot pick
// the address the limits and the login throttle count him under.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <vector>

#include "core/Address.h"

namespace qv {

struct TForwardedView {
  // Canonical address of the client (the peer itself when nothing is forwarded).
  std::string Client;
  // "http" or "https" as the visitor used it; "" when not forwarded.
  std::string Proto;
  // Host (and port) the visitor asked for; "" when not forwarded.
  std::string Host;
};

// APeer: the socket's address (canonical). Of X-Forwarded-For (or, without
// it, the for= of Forwarded) the client is the rightmost hop that is not a
// trusted proxy itself; a hop that is no address ends the walk at the last
// good one.
TForwardedView ResolveForwarded(const std::string& APeer, const boost::beast::http::fields& AHeaders,
                                const std::vector<TIpNetwork>& ATrusted);

// A host fit to build an absolute URL from: a name or address and a port,
// nothing that could leave an attribute or point elsewhere.
bool IsPlainHost(const std::string& AHost);

}  // namespace qv
