/*
 * Settles which language a reader gets from a saved code, an Accept-Language header or a locale
 * name. Header and locale tags are cut to a lower-cased primary tag before the lookup, while a
 * saved code must match a catalogue language exactly. A candidate that is not in the catalogue
 * list never gets out: the result is a listed language or the default.
 */
#include "core/Lang.h"

#include <algorithm>
#include <cstdlib>

#include "core/Catalogue.h"

namespace qv {

namespace {

std::string LowerAscii(std::string_view AText) {
  std::string lower(AText);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

// The primary subtag: "en-US" -> "en", "pt_BR.UTF-8" -> "pt".
std::string PrimaryTag(std::string_view ATag) {
  // With no separator, find_first_of gives npos and substr(0, npos) keeps the whole tag.
  const std::size_t end = ATag.find_first_of("-_.@");
  return LowerAscii(ATag.substr(0, end));
}

// "0.8" -> 800; anything malformed counts as 0 (not acceptable).
int QualityOf(std::string_view AParams) {
  int quality = 1000;
  while (!AParams.empty()) {
    const std::size_t semi = AParams.find(';');
    std::string_view param = TrimBlanks(AParams.substr(0, semi));
    AParams = semi == std::string_view::npos ? std::string_view() : AParams.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view value = param.substr(2);
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return 0;
    int whole = value[0] - '0', fraction = 0, digits = 0;
    if (value.size() > 1) {
      if (value[1] != '.') return 0;
      for (char c : value.substr(2)) {
        // A fourth decimal makes the whole value malformed, so "0.1234" gives 0.
        if (c < '0' || c > '9' || ++digits > 3) return 0;
        fraction = fraction * 10 + (c - '0');
      }
    }
    // Pads the fraction to thousandths: "0.8" leaves fraction 8 after one digit, which grows to 80
    // and then 800.
    for (; digits < 3; ++digits) fraction *= 10;
    // The cap matters for values such as "1.5", which would otherwise rank at 1500.
    quality = std::min(1000, whole * 1000 + fraction);
  }
  return quality;
}

}  // namespace

const std::vector<std::string>& Languages() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<std::string> kLanguages = CatalogueLanguages();
  return kLanguages;
}

bool IsLanguage(std::string_view ACode) {
  const auto& all = Languages();
  return std::find(all.begin(), all.end(), ACode) != all.end();
}

std::string PickLanguage(std::string_view ASavedChoice, std::string_view AAcceptLanguage) {
  if (IsLanguage(ASavedChoice)) return std::string(ASavedChoice);
  std::string best;
  // Starting at 0 with a strict comparison below means an entry with q=0 can never win.
  int bestQuality = 0;
  while (!AAcceptLanguage.empty()) {
    const std::size_t comma = AAcceptLanguage.find(',');
    std::string_view item = AAcceptLanguage.substr(0, comma);
    AAcceptLanguage =
        comma == std::string_view::npos ? std::string_view() : AAcceptLanguage.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string tag = PrimaryTag(TrimBlanks(item.substr(0, semi)));
    const int quality = semi == std::string_view::npos ? 1000 : QualityOf(item.substr(semi + 1));
    // Ties keep the earlier entry: the header lists preferences in order.
    if (quality > bestQuality && IsLanguage(tag)) {
      best = tag;
      bestQuality = quality;
    }
  }
  return best.empty() ? std::string(kDefaultLanguage) : best;
}

std::string LocaleLanguage(std::string_view ALocale) {
  const std::string tag = PrimaryTag(ALocale);
  return IsLanguage(tag) ? tag : std::string(kDefaultLanguage);
}

std::string SystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides alone: LC_ALL=C gives the default even
    // when LANG names a known language.
    if (value && *value) return LocaleLanguage(value);
  }
  return kDefaultLanguage;
}

std::string OwnerLanguage(std::string_view AUiLanguage) {
  return IsLanguage(AUiLanguage) ? std::string(AUiLanguage) : SystemLanguage();
}

}  // namespace qv
