#pragma once

// Which language a reader gets. Russian is the default and the fallback; any
// other language is one that has catalogues.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr const char* kDefaultLanguage = "ru";
// The cookie the language switch of the web client leaves.
inline constexpr const char* kLanguageCookie = "QVLANG";

// The languages with catalogues, the default first.
const std::vector<std::string>& Languages();
bool IsLanguage(std::string_view ACode);

// The visitor's language: a saved choice (the cookie's value) when it names a
// known language, then the best known language of an Accept-Language header
// (q-values honoured, "en-US" counts as "en"), then the default.
std::string PickLanguage(std::string_view ASavedChoice, std::string_view AAcceptLanguage);

// The language of a locale name ("en_US.UTF-8" -> "en"); the default when it
// names none of ours ("C", "POSIX", empty, unknown).
std::string LocaleLanguage(std::string_view ALocale);
// The system locale's language: LC_ALL, LC_MESSAGES, then LANG.
std::string SystemLanguage();
// The owner's language from the uiLanguage setting: "auto" (or anything
// unknown) means the system locale's.
std::string OwnerLanguage(std::string_view AUiLanguage);

}  // namespace qv
