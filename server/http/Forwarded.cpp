/*
 * Works out the client address, scheme and host of a request from its forwarding headers.
 * ResolveForwarded starts from the socket's peer and stops there unless that peer is in a trusted
 * network. Otherwise it splits the headers into items, walks the address hops from the nearest
 * proxy outwards, and takes scheme and host from the first item. The helpers keep no state; a
 * value that fails its check is left out of the result.
 */
#include "server/http/Forwarded.h"

#include <cctype>
#include <optional>

#include "core/Types.h"

namespace qv {

namespace http = boost::beast::http;

namespace {

// Every comma-separated item of every line of the header, in order.
std::vector<std::string> ListItems(const http::fields& AHeaders, std::string_view AName) {
  std::vector<std::string> items;
  const auto range = AHeaders.equal_range(AName);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Empty items are kept: "a,,b" gives three, and a header line with no value gives one.
      items.push_back(Trim(std::string(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return items;
}

std::string Unquote(std::string AText) {
  if (AText.size() >= 2 && AText.front() == '"' && AText.back() == '"')
    AText = AText.substr(1, AText.size() - 2);
  return AText;
}

// "1.2.3.4", "1.2.3.4:5678", "[2001:db8::1]:443", "2001:db8::1".
std::optional<TIpAddress> HopAddress(std::string AText) {
  AText = Unquote(Trim(AText));
  // The port after "]" is ignored; a missing "]" makes the hop no address.
  if (!AText.empty() && AText.front() == '[') {
    const std::size_t close = AText.find(']');
    if (close == std::string::npos) return std::nullopt;
    return ParseIpAddress(AText.substr(1, close - 1));
  }
  // Exactly one colon means an IPv4 address with a port, which is cut off. An IPv6 address has at
  // least two and is left whole.
  if (const std::size_t colon = AText.find(':');
      colon != std::string::npos && AText.find(':', colon + 1) == std::string::npos)
    AText.erase(colon);
  return ParseIpAddress(AText);
}

// The value of AKey ("for", "proto", "host") in one element of Forwarded.
std::string ForwardedParam(const std::string& AElement, std::string_view AKey) {
  std::string_view rest = AElement;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string pair = Trim(std::string(rest.substr(0, semi)));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    // The key is compared without regard to letter case, and the first match wins:
    // for=a;proto=https asked for "proto" gives https.
    if (eq != std::string::npos && SameTextAscii(Trim(pair.substr(0, eq)), std::string(AKey)))
      return Unquote(Trim(pair.substr(eq + 1)));
  }
  return "";
}

// Each proxy appends on the right, so the first item is the one nearest the visitor.
std::string FirstItem(const http::fields& AHeaders, std::string_view AName) {
  const std::vector<std::string> items = ListItems(AHeaders, AName);
  return items.empty() ? "" : items.front();
}

}  // namespace

bool IsPlainHost(const std::string& AHost) {
  if (AHost.empty() || AHost.size() > 255) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (const char c : AHost)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
          c == ']'))
      return false;
  return true;
}

TForwardedView ResolveForwarded(const std::string& APeer, const http::fields& AHeaders,
                                const std::vector<TIpNetwork>& ATrusted) {
  TForwardedView view;
  view.Client = APeer;
  const auto peer = ParseIpAddress(APeer);
  // A peer outside the trusted networks gets a view with its own address and empty Proto and Host;
  // no header is read.
  if (!peer || !InAnyNetwork(*peer, ATrusted)) return view;

  std::vector<std::string> hops = ListItems(AHeaders, "X-Forwarded-For");
  const std::vector<std::string> elements = ListItems(AHeaders, "Forwarded");
  // Tests for the header's presence, not its content: an X-Forwarded-For line with no value still
  // keeps the for= hops out.
  const bool useForwarded = hops.empty();
  if (useForwarded)
    for (const std::string& element : elements) hops.push_back(ForwardedParam(element, "for"));
  // With hops V, C, P and only P trusted, the walk passes P, takes C as the client and stops; V is
  // not looked at, since C could have written it. If all are trusted, the leftmost is the client.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = HopAddress(*hop);
    // Client keeps the last good hop, or the peer when there was none.
    if (!address) break;
    view.Client = address->Text();
    if (!InAnyNetwork(*address, ATrusted)) break;
  }

  // The scheme and host the visitor used are what the first proxy saw.
  std::string proto = LowerAscii(FirstItem(AHeaders, "X-Forwarded-Proto"));
  std::string host = FirstItem(AHeaders, "X-Forwarded-Host");
  // Scheme and host are filled in separately, so one may come from an X-Forwarded header and the
  // other from Forwarded.
  if (!elements.empty()) {
    if (proto.empty()) proto = LowerAscii(ForwardedParam(elements.front(), "proto"));
    if (host.empty()) host = ForwardedParam(elements.front(), "host");
  }
  if (proto == "http" || proto == "https") view.Proto = proto;
  if (IsPlainHost(host)) view.Host = host;
  return view;
}

}  // namespace qv
