/*
 * Looks up texts in the embedded JSON catalogues and fills in their arguments. The catalogues are
 * parsed on first use into a static map that is not changed afterwards, so the pointers and
 * references handed out stay valid. Text drives the rest: Entry finds the key, PluralForm picks a
 * form when the entry is an object, and Fill replaces the placeholders.
 */
#include "core/Catalogue.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/Lang.h"

namespace qv {

extern const TEmbeddedCatalogue kEmbeddedCatalogues[];
// The array is declared without a size here, so its length has to come separately.
extern const std::size_t kEmbeddedCatalogueCount;

namespace {

using TCatalogues = std::map<std::string, nlohmann::json, std::less<>>;

// Parsed once; a catalogue that is no JSON object is left out (the catalogue
// test fails on it long before a build ships).
const TCatalogues& Catalogues() {
  static const TCatalogues kAll = [] {
    TCatalogues all;
    for (std::size_t i = 0; i < kEmbeddedCatalogueCount; ++i) {
      const TEmbeddedCatalogue& c = kEmbeddedCatalogues[i];
      // The last argument turns exceptions off: broken JSON gives a discarded value, which
      // is_object() rejects.
      auto doc = nlohmann::json::parse(c.Bytes, c.Bytes + c.Size, nullptr, false);
      if (doc.is_object()) all.emplace(c.Code, std::move(doc));
    }
    return all;
  }();
  return kAll;
}

const nlohmann::json* Entry(std::string_view ALang, std::string_view AKey) {
  const auto& all = Catalogues();
  const auto it = all.find(ALang);
  if (it == all.end()) return nullptr;
  const auto entry = it->second.find(AKey);
  return entry == it->second.end() ? nullptr : &*entry;
}

const std::string* Arg(const TTextArgs& AArgs, std::string_view AName) {
  for (const auto& [name, value] : AArgs)
    if (name == AName) return &value;
  return nullptr;
}

// The form of a plural entry for the argument "n" (a whole number).
std::string PluralForm(std::string_view ALang, const nlohmann::json& AEntry, const TTextArgs& AArgs) {
  // n stays 0 when the argument is missing or does not start with a number, and the form for 0 is
  // then chosen.
  long long n = 0;
  if (const std::string* value = Arg(AArgs, "n"))
    std::from_chars(value->data(), value->data() + value->size(), n);
  // The exact category is tried first, then "other"; failing both, the first string form in the
  // object is used, and an object without strings gives an empty text.
  for (const char* category : {PluralCategory(ALang, n), "other"}) {
    const auto it = AEntry.find(category);
    if (it != AEntry.end() && it->is_string()) return it->get<std::string>();
  }
  for (const auto& form : AEntry)
    if (form.is_string()) return form.get<std::string>();
  return "";
}

bool IsNameChar(char AChar) {
  return (AChar >= 'a' && AChar <= 'z') || (AChar >= 'A' && AChar <= 'Z') || (AChar >= '0' && AChar <= '9') ||
         AChar == '_';
}

// {name} becomes its argument; an unknown name stays as written.
std::string Fill(const std::string& ATemplate, const TTextArgs& AArgs) {
  // The template is scanned once and inserted values are not scanned again, so a value that itself
  // contains "{n}" appears literally. With no arguments the template comes back unchanged.
  if (AArgs.empty()) return ATemplate;
  std::string out;
  out.reserve(ATemplate.size());
  std::size_t i = 0;
  while (i < ATemplate.size()) {
    if (ATemplate[i] == '{') {
      std::size_t end = i + 1;
      while (end < ATemplate.size() && IsNameChar(ATemplate[end])) ++end;
      if (end < ATemplate.size() && ATemplate[end] == '}' && end > i + 1) {
        if (const std::string* value = Arg(AArgs, std::string_view(ATemplate).substr(i + 1, end - i - 1))) {
          out += *value;
          i = end + 1;
          continue;
        }
      }
    }
    out += ATemplate[i++];
  }
  return out;
}

}  // namespace

const char* PluralCategory(std::string_view ALang, long long AN) {
  const long long n = AN < 0 ? -AN : AN;
  if (ALang == "ru" || ALang == "uk" || ALang == "be") {
    // The last two digits decide the exceptions: 1 and 21 are "one", 11 and 111 "many"; 2 and 22
    // are "few", 12 to 14 "many", as are 0 and 5.
    if (n % 10 == 1 && n % 100 != 11) return "one";
    if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return "few";
    return "many";
  }
  return n == 1 ? "one" : "other";
}

std::string Text(std::string_view ALang, std::string_view AKey, const TTextArgs& AArgs) {
  std::string_view lang = ALang;
  const nlohmann::json* entry = Entry(lang, AKey);
  // lang moves to the default language together with the entry, so the plural rule matches the
  // language of the text found, not the one asked for.
  if (!entry) entry = Entry(lang = kDefaultLanguage, AKey);
  if (!entry) return std::string(AKey);
  if (entry->is_object()) return Fill(PluralForm(lang, *entry, AArgs), AArgs);
  return entry->is_string() ? Fill(entry->get<std::string>(), AArgs) : std::string(AKey);
}

bool HasText(std::string_view ALang, std::string_view AKey) {
  return Entry(ALang, AKey) != nullptr;
}

std::vector<std::string> CatalogueLanguages() {
  std::vector<std::string> codes;
  for (const auto& [code, doc] : Catalogues()) codes.push_back(code);
  const auto def = std::find(codes.begin(), codes.end(), kDefaultLanguage);
  // The map yields codes in sorted order; the rotation brings the default to the front and leaves
  // the others sorted.
  if (def != codes.end()) std::rotate(codes.begin(), def, def + 1);
  return codes;
}

const nlohmann::json& CatalogueOf(std::string_view ALang) {
  // Static, because the function returns a reference that must outlive the call.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto& all = Catalogues();
  const auto it = all.find(ALang);
  return it == all.end() ? kEmpty : it->second;
}

}  // namespace qv
