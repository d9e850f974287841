/*
 * Builds whole HTML pages as strings for links that cannot be served. ShareRefusalPage turns a
 * verdict's reason into a message through ShareRefusalMessage and lets ErrorPage set it into the
 * fixed frame. Nothing is kept between calls, and the result is returned, so the caller chooses
 * the status and sends it.
 */
#include "server/share/RefusalPage.h"

#include "core/Catalogue.h"
#include "core/Lang.h"
#include "server/access/Access.h"
#include "server/share/ShareExtras.h"

namespace qv {

namespace {}  // namespace

// Reasons without a text of their own, such as missing rights, fall through to the not-found
// message.
std::string ShareRefusalMessage(const std::string& AReason, const std::string& ALang) {
  if (AReason == kReasonIp) return Text(ALang, "refusal.ip");
  if (AReason == kReasonExhausted) return Text(ALang, "refusal.exhausted");
  if (AReason == kReasonExpired) return Text(ALang, "refusal.expired");
  return Text(ALang, "refusal.not_found");
}

std::string ShareRefusalPage(const std::string& AReason, const std::string& ALang) {
  return ErrorPage(Text(ALang, "page.link_unavailable"), ShareRefusalMessage(AReason, ALang), ALang);
}

// The message is the page's first paragraph: the share page reads it from
// there to say why a download was refused.
std::string ErrorPage(const std::string& ATitle, const std::string& AMessage, const std::string& ALang) {
  // Escaped once and used twice, in the title element and in the heading. Callers must pass plain
  // text: an "&amp;" escaped beforehand would become "&amp;amp;" and show as "&amp;" on the page.
  const std::string title = HtmlEscape(ATitle);
  return "<!doctype html>\n<html lang=\"" + HtmlEscape(ALang) +
         "\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"robots\" content=\"noindex,nofollow\"><title>" +
         title +
         " · Quenvale</title>"
         "<link rel=\"icon\" href=\"/_ui/assets/favicon.svg\" type=\"image/svg+xml\">"
         "<link rel=\"stylesheet\" href=\"/_ui/assets/style.css\">"
         "<script type=\"module\" src=\"/_ui/assets/kit/theme.js\"></script></head>"
         "<body class=\"errpage\"><header class=\"topbar\"><a class=\"brand\" href=\"/\">"
         "<span class=\"brand-mark\">QV</span><span>Quenvale</span></a></header>"
         "<main class=\"page\"><section class=\"card errcard\" role=\"alert\">"
         "<svg class=\"ic errmark\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" "
         "r=\"9\"/><path d=\"M12 8v5M12 16h.01\"/></svg><h2>" +
         title + "</h2><p>" + HtmlEscape(AMessage) +
         "</p><div class=\"actions\"><a class=\"btn primary\" href=\"/\">" +
         HtmlEscape(Text(ALang, "page.to_front")) + "</a></div></section></main></body></html>\n";
}

}  // namespace qv
