#pragma once

// The server's texts (JSON answers, pages it renders, the log, the command
// line) by language: core/lang/<code>.json, one flat object per language,
// compiled into the program. A text may hold {name} placeholders; a plural
// text is an object of CLDR categories chosen by the argument "n".

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The values of a text's placeholders, by name.
using TTextArgs = std::vector<std::pair<std::string, std::string>>;

// A text not yet put into a language: the catalogue key (a JSON error's
// "code" as well) and its arguments.
struct TMessage {
  TMessage() = default;
  TMessage(std::string ACode, TTextArgs AArgs = {}) : Code(std::move(ACode)), Args(std::move(AArgs)) {}
  std::string Code;
  TTextArgs Args;
};

// The text of AKey in ALang with its placeholders filled; the default
// language's when ALang lacks it, the key itself when no catalogue has it.
std::string Text(std::string_view ALang, std::string_view AKey, const TTextArgs& AArgs = {});
inline std::string MessageText(std::string_view ALang, const TMessage& AMessage) {
  return Text(ALang, AMessage.Code, AMessage.Args);
}
// Whether the catalogue of ALang has AKey (no fallback).
bool HasText(std::string_view ALang, std::string_view AKey);

// The languages the program carries catalogues for, the default first.
std::vector<std::string> CatalogueLanguages();
// The whole catalogue of a language; an empty object for an unknown one.
const nlohmann::json& CatalogueOf(std::string_view ALang);

// The CLDR plural category of a whole number in a language ("one", "few",
// "many", "other").
const char* PluralCategory(std::string_view ALang, long long AN);

// A catalogue as the build embeds it (generated from core/lang/*.json).
struct TEmbeddedCatalogue {
  const char* Code;
  const unsigned char* Bytes;
  std::size_t Size;
};

}  // namespace qv
