#include "server/share/RefusalPage.h"

#include "core/Catalogue.h"
#include "core/Lang.h"
#include "server/access/Access.h"

namespace qv {

namespace {

constexpr const char* kErrorPageBegin =
    "<meta charset=\"utf-8\"><body style=\"font:16px "
    "sans-serif;padding:60px;text-align:center;color:#374151\">"
    "<h2>";
constexpr const char* kErrorPageMiddle = "</h2><p style=\"color:#6b7280\">";
constexpr const char* kErrorPageEnd = "</p></body>";

}  // namespace

std::string ShareRefusalMessage(const std::string& AReason, const std::string& ALang) {
  if (AReason == kReasonIp) return Text(ALang, "refusal.ip");
  if (AReason == kReasonExhausted) return Text(ALang, "refusal.exhausted");
  if (AReason == kReasonExpired) return Text(ALang, "refusal.expired");
  return Text(ALang, "refusal.not_found");
}

std::string ShareRefusalPage(const std::string& AReason, const std::string& ALang) {
  // The default language's page stays as it always was, byte for byte.
  std::string page = ALang == kDefaultLanguage ? "" : "<html lang=\"" + ALang + "\">";
  return page + kErrorPageBegin + Text(ALang, "page.link_unavailable") + kErrorPageMiddle +
         ShareRefusalMessage(AReason, ALang) + kErrorPageEnd;
}

}  // namespace qv
