#pragma once

// The web client's catalogues (lang/<code>.json below the web root) and the
// pages rendered from them: "{{key}}" markers become the visitor's texts,
// "{{@lang}}" the language code, and the catalogue travels inside the page
// (script#qv-lang) so the scripts need no second request.

#include <string>
#include <utility>
#include <vector>

namespace qv {

// The web client's language for a visitor's language: the same when its
// catalogue is in the web root, otherwise the default.
std::string WebLanguage(const std::string& AWebRoot, const std::string& ALang);
// The languages that have a web catalogue, in the order of Languages(), each
// with its own name ("language.name" of its catalogue).
std::vector<std::pair<std::string, std::string>> WebLanguages(const std::string& AWebRoot);
// A text of the language's catalogue, "{name}" placeholders filled from AArgs;
// a plural text picks its form by ACount. Falls back to the default language,
// then to the key.
std::string WebText(const std::string& AWebRoot, const std::string& ALang, const std::string& AKey,
                    const std::vector<std::pair<std::string, std::string>>& AArgs = {}, long long ACount = 0);
// The page with its markers replaced and the catalogue embedded before </head>.
std::string RenderPage(const std::string& AWebRoot, const std::string& APage, const std::string& ALang);

}  // namespace qv
