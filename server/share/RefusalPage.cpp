#include "server/share/RefusalPage.h"

#include "server/access/Access.h"

namespace qv {

namespace {

constexpr const char* kErrorPageBegin =
    "<meta charset=\"utf-8\"><body style=\"font:16px "
    "sans-serif;padding:60px;text-align:center;color:#374151\">"
    "<h2>Ссылка недоступна</h2><p style=\"color:#6b7280\">";
constexpr const char* kErrorPageEnd = "</p></body>";

}  // namespace

std::string ShareRefusalMessage(const std::string& AReason) {
  if (AReason == kReasonIp) return "Доступ с вашего адреса запрещён.";
  if (AReason == kReasonExhausted) return "Лимит скачиваний исчерпан.";
  if (AReason == kReasonExpired) return "Срок действия ссылки истёк.";
  return "Ссылка не найдена или отключена владельцем.";
}

std::string ShareRefusalPage(const std::string& AReason) {
  return kErrorPageBegin + ShareRefusalMessage(AReason) + kErrorPageEnd;
}

}  // namespace qv
