// The catalogues stay whole: every language of a part (core/lang, web/lang,
// any */lang folder with JSON catalogues) has every key with the same
// placeholders; every code and key the server's sources name is in the
// catalogues; no Russian literal is left in the server's answers outside
// them; and a real server answers in the visitor's language.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Lang.h"
#include "core/Storage.h"
#include "tests/support/AdminFixture.h"

using namespace qv;
using qv::test::JsonOf;
using qv::test::TAdminFixture;
using qv::test::THttpClient;
using qv::test::THttpResult;

namespace {

namespace fs = std::filesystem;
using TNames = std::set<std::string>;

const fs::path kSource = QV_SOURCE_DIR;

std::string ReadAll(const fs::path& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// {name} placeholders of a text.
TNames Placeholders(const std::string& AText) {
  static const std::regex kPlaceholder(R"(\{([A-Za-z0-9_]+)\})");
  TNames names;
  for (auto it = std::sregex_iterator(AText.begin(), AText.end(), kPlaceholder); it != std::sregex_iterator();
       ++it)
    names.insert((*it)[1]);
  return names;
}

// The plural categories a language's plural texts must have (CLDR); other
// languages need at least "other".
TNames RequiredCategories(const std::string& ALang) {
  if (ALang == "ru") return {"one", "few", "many", "other"};
  if (ALang == "en") return {"one", "other"};
  return {"other"};
}

const TNames kCategories = {"zero", "one", "two", "few", "many", "other"};

// Every folder named "lang" holding JSON catalogues, one level below the root
// (core/lang, web/lang), with its catalogues by language.
std::map<fs::path, std::map<std::string, nlohmann::json>> CatalogueFolders() {
  std::map<fs::path, std::map<std::string, nlohmann::json>> folders;
  for (const auto& part : fs::directory_iterator(kSource)) {
    const fs::path lang = part.path() / "lang";
    if (!part.is_directory() || !fs::is_directory(lang)) continue;
    for (const auto& file : fs::directory_iterator(lang)) {
      if (file.path().extension() != ".json") continue;
      folders[lang][file.path().stem().string()] =
          nlohmann::json::parse(ReadAll(file.path()), nullptr, false);
    }
  }
  return folders;
}

// The placeholders of a catalogue entry, checking its shape; "" when fine.
std::string CheckEntry(const std::string& ALang, const nlohmann::json& AValue, TNames& APlaceholders) {
  if (AValue.is_string()) {
    APlaceholders = Placeholders(AValue.get<std::string>());
    return "";
  }
  if (!AValue.is_object() || AValue.empty()) return "neither a text nor a plural object";
  TNames categories;
  std::optional<TNames> names;
  for (const auto& [category, form] : AValue.items()) {
    if (!kCategories.count(category)) return "unknown plural category " + category;
    if (!form.is_string()) return "plural form " + category + " is no text";
    categories.insert(category);
    const TNames here = Placeholders(form.get<std::string>());
    if (names && *names != here) return "plural forms with different placeholders";
    names = here;
  }
  for (const std::string& required : RequiredCategories(ALang))
    if (!categories.count(required)) return "plural form " + required + " missing";
  APlaceholders = *names;
  return "";
}

TEST(Catalogues, EveryLanguageOfEveryPartHasEveryKeyWithTheSamePlaceholders) {
  const auto folders = CatalogueFolders();
  ASSERT_TRUE(folders.count(kSource / "core" / "lang")) << "core/lang is missing";
  for (const auto& [folder, languages] : folders) {
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(languages.count(kDefaultLanguage)) << "no catalogue of the default language";
    // key -> language -> placeholders
    std::map<std::string, std::map<std::string, TNames>> keys;
    for (const auto& [lang, doc] : languages) {
      SCOPED_TRACE(lang);
      ASSERT_TRUE(doc.is_object()) << "not a JSON object";
      for (const auto& [key, value] : doc.items()) {
        EXPECT_TRUE(std::regex_match(key, std::regex(R"([a-z0-9][A-Za-z0-9_.\-]*)"))) << "key " << key;
        TNames names;
        const std::string problem = CheckEntry(lang, value, names);
        EXPECT_EQ(problem, "") << "key " << key;
        keys[key][lang] = names;
      }
    }
    for (const auto& [key, byLang] : keys) {
      for (const auto& [lang, doc] : languages)
        EXPECT_TRUE(byLang.count(lang)) << "key " << key << " is missing in " << lang;
      const TNames& first = byLang.begin()->second;
      for (const auto& [lang, names] : byLang)
        EXPECT_EQ(names, first) << "key " << key << ": placeholders of " << lang << " differ from "
                                << byLang.begin()->first;
    }
  }
}

TEST(Catalogues, TheProgramCarriesEveryCoreCatalogue) {
  std::vector<std::string> files;
  for (const auto& file : fs::directory_iterator(kSource / "core" / "lang"))
    if (file.path().extension() == ".json") files.push_back(file.path().stem().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> carried = Languages();
  ASSERT_FALSE(carried.empty());
  EXPECT_EQ(carried.front(), kDefaultLanguage);
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, files);
  for (const std::string& lang : files)
    EXPECT_EQ(CatalogueOf(lang), nlohmann::json::parse(ReadAll(kSource / "core" / "lang" / (lang + ".json"))))
        << lang;
}

TEST(Catalogues, TextFillsPlaceholdersPicksPluralsAndFallsBack) {
  EXPECT_EQ(Text("ru", "upload_too_large", {{"mb", "3"}}), "Файл больше допустимого размера (3 МБ)");
  EXPECT_EQ(Text("en", "upload_too_large", {{"mb", "3"}}), "The file is larger than allowed (3 MB)");
  // An unknown language reads as the default; an unknown key as itself.
  EXPECT_EQ(Text("xx", "no_access"), "Нет доступа");
  EXPECT_EQ(Text("en", "no.such_key"), "no.such_key");
  // A placeholder without a value stays as written, a value is not read again.
  EXPECT_EQ(Text("en", "path_not_found"), "Path not found: {path}");
  EXPECT_EQ(Text("en", "path_not_found", {{"path", "{path}"}}), "Path not found: {path}");
  const struct {
    const char* Lang;
    long long N;
    const char* Category;
  } plurals[] = {{"ru", 1, "one"},   {"ru", 21, "one"},  {"ru", 11, "many"}, {"ru", 3, "few"},
                 {"ru", 14, "many"}, {"ru", 22, "few"},  {"ru", 0, "many"},  {"ru", 105, "many"},
                 {"en", 1, "one"},   {"en", 0, "other"}, {"en", 2, "other"}, {"en", 11, "other"}};
  for (const auto& p : plurals) EXPECT_STREQ(PluralCategory(p.Lang, p.N), p.Category) << p.Lang << " " << p.N;
}

// ---------------------------------------------------------------- sources

// A source file's string literals with the text around them, comments left out.
struct TLiteral {
  std::string Value;
  char Before = 0;  // the last non-blank character before the literal
  char After = 0;   // the first non-blank character after it
  int Line = 0;
};

std::vector<TLiteral> Literals(const std::string& ASource) {
  std::vector<TLiteral> out;
  char last = 0;
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = ASource.size();
  auto nextNonBlank = [&](std::size_t AFrom) {
    while (AFrom < n && std::isspace(static_cast<unsigned char>(ASource[AFrom]))) ++AFrom;
    return AFrom < n ? ASource[AFrom] : '\0';
  };
  while (i < n) {
    const char c = ASource[i];
    if (c == '\n') ++line;
    if (c == '/' && i + 1 < n && ASource[i + 1] == '/') {
      while (i < n && ASource[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && ASource[i + 1] == '*') {
      const std::size_t end = ASource.find("*/", i + 2);
      for (std::size_t k = i; k < std::min(end, n); ++k) line += ASource[k] == '\n';
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    if (c == '\'' && i > 0 && std::isalnum(static_cast<unsigned char>(ASource[i - 1]))) {
      ++i;  // a digit separator (1'000)
      continue;
    }
    if (c == '\'') {  // a character literal ('"', '\'')
      i += ASource[i + 1] == '\\' ? 4 : 3;
      last = '\'';
      continue;
    }
    if (c == 'R' && i + 1 < n && ASource[i + 1] == '"') {
      const std::size_t open = ASource.find('(', i + 2);
      const std::string close = ")" + ASource.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = ASource.find(close, open);
      TLiteral lit{ASource.substr(open + 1, end - open - 1), last, 0, line};
      for (char k : lit.Value) line += k == '\n';
      i = end + close.size();
      lit.After = nextNonBlank(i);
      out.push_back(lit);
      last = '"';
      continue;
    }
    if (c == '"') {
      TLiteral lit{"", last, 0, line};
      ++i;
      while (i < n && ASource[i] != '"') {
        if (ASource[i] == '\\' && i + 1 < n) lit.Value += ASource[i++];
        lit.Value += ASource[i++];
      }
      ++i;
      lit.After = nextNonBlank(i);
      out.push_back(lit);
      last = '"';
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) last = c;
    ++i;
  }
  return out;
}

std::vector<fs::path> Sources(const fs::path& AFolder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(AFolder)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool HasCyrillic(const std::string& AText) {
  for (std::size_t i = 0; i + 1 < AText.size(); ++i) {
    const auto b = static_cast<unsigned char>(AText[i]);
    if ((b == 0xD0 || b == 0xD1) && (static_cast<unsigned char>(AText[i + 1]) & 0xC0) == 0x80) return true;
  }
  return AText.find("\\u04") != std::string::npos;
}

// The server names catalogue entries by literal: codes of JSON errors
// (SendError, refusals, name checks), log keys, page texts. A literal shaped
// like a key (lowercase words joined by "_", or dotted; placeholder names are
// single words) must be in the default catalogue, or in the web client's
// when the server renders a page text.
TEST(Catalogues, EveryKeyTheServerNamesIsInTheCatalogues) {
  const nlohmann::json web =
      nlohmann::json::parse(ReadAll(kSource / "web" / "lang" / "ru.json"), nullptr, false);
  static const std::regex kKeyShape(R"([a-z][a-z0-9]*(_[a-z0-9]+)+|[a-z]+(\.[A-Za-z0-9_]+)+)");
  // File names (pages, data files) are shaped like dotted keys.
  static const std::regex kFileName(R"(.*\.(json|html|txt|log|crt|key|svg|zip|css|js))");
  std::set<std::string> named;
  for (const fs::path& dir : {kSource / "server", kSource / "core"}) {
    for (const fs::path& file : Sources(dir)) {
      for (const TLiteral& lit : Literals(ReadAll(file))) {
        if (!std::regex_match(lit.Value, kKeyShape) || std::regex_match(lit.Value, kFileName)) continue;
        named.insert(lit.Value);
        EXPECT_TRUE(HasText(kDefaultLanguage, lit.Value) || (web.is_object() && web.contains(lit.Value)))
            << fs::relative(file, kSource).string() << ":" << lit.Line << " names \"" << lit.Value
            << "\", which no catalogue has";
      }
    }
  }
  // The scan does see the codes.
  for (const char* code :
       {"share_not_found", "no_access", "empty_request", "bad_settings_value", "log.login"})
    EXPECT_TRUE(named.count(code)) << code;
}

// What may stay Russian in server/: texts that reach only the log or that
// another part owns, each with the reason.
struct TAllowed {
  const char* File;
  const char* Text;
};
const TAllowed kAllowedRussian[] = {
    // The page title of a file share's Open Graph preview (the web client's part).
    {"server/share/ShareExtras.cpp", "файл"},
    // Missing pages of the web client: an installation fault, the web client's part.
    {"server/Responses.cpp", "Не найдены файлы веб-интерфейса"},
    // Start errors of the TLS layer: the log only.
    {"server/http/Front.cpp", "Не найдены файлы сертификата"},
    {"server/http/Front.cpp", "Закрытый ключ не подходит"},
    // Stream errors, caught and logged by the router.
    {"server/http/Throttle.cpp", "Не удалось открыть файл"},
    {"server/http/Throttle.cpp", "Поток доступен только для чтения"},
    // The session file's own problems: the log only.
    {"server/access/Sessions.cpp", "сесси"},
    {"server/access/Sessions.cpp", "файл не содержит объект JSON"},
};

TEST(Catalogues, NoRussianLiteralIsLeftInTheServersAnswers) {
  for (const fs::path& file : Sources(kSource / "server")) {
    const std::string rel = fs::relative(file, kSource).string();
    for (const TLiteral& lit : Literals(ReadAll(file))) {
      if (!HasCyrillic(lit.Value)) continue;
      const bool allowed = std::any_of(
          std::begin(kAllowedRussian), std::end(kAllowedRussian),
          [&](const TAllowed& A) { return rel == A.File && lit.Value.find(A.Text) != std::string::npos; });
      EXPECT_TRUE(allowed) << rel << ":" << lit.Line << " \"" << lit.Value << "\" belongs in core/lang";
    }
  }
}

// ---------------------------------------------------------------- answers

struct TAnswerCase {
  const char* Name;
  std::vector<std::string> Headers;
  const char* Lang;
};

const TAnswerCase kAnswerCases[] = {
    {"no header", {}, "ru"},
    {"Accept-Language en", {"Accept-Language: en"}, "en"},
    {"Accept-Language en-US first", {"Accept-Language: en-US,en;q=0.9,ru;q=0.8"}, "en"},
    {"cookie beats Accept-Language", {"Accept-Language: ru", "Cookie: QVLANG=en"}, "en"},
    {"cookie ru beats Accept-Language en", {"Accept-Language: en", "Cookie: QVLANG=ru"}, "ru"},
    {"unknown cookie value", {"Accept-Language: en", "Cookie: QVLANG=xx"}, "en"},
};

TEST(Catalogues, AnswersFollowTheVisitorsLanguage) {
  TAdminFixture fx;
  const auto client = fx.Client();
  for (const TAnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.Name);
    const bool en = std::string(c.Lang) == "en";

    // A JSON error: the code in every language, the text in the visitor's.
    const THttpResult list = client->Get("/api/list?t=bad", c.Headers);
    EXPECT_EQ(list.Status, 403);
    const ordered_json j = JsonOf(list);
    EXPECT_EQ(j["code"], "no_access") << list.Body;
    EXPECT_EQ(j["error"], en ? "Access denied" : "Нет доступа") << list.Body;

    // The refusal page of a share link.
    const THttpResult page = client->Get("/s/NoSuchTokenNoSuchToken", c.Headers);
    EXPECT_EQ(page.Status, 404);
    if (en) {
      EXPECT_NE(page.Body.find("<html lang=\"en\">"), std::string::npos) << page.Body;
      EXPECT_NE(page.Body.find("<h2>Link unavailable</h2>"), std::string::npos) << page.Body;
      EXPECT_NE(page.Body.find("The link does not exist or was turned off by its owner."), std::string::npos);
      EXPECT_FALSE(HasCyrillic(page.Body)) << page.Body;
    } else {
      EXPECT_NE(page.Body.find("<html lang=\"ru\">"), std::string::npos) << page.Body;
      EXPECT_NE(
          page.Body.find("<h2>Ссылка недоступна</h2><p>Ссылка не найдена или отключена владельцем.</p>"),
          std::string::npos)
          << page.Body;
      EXPECT_NE(page.Body.find(">На главную</a>"), std::string::npos) << page.Body;
    }

    // A plain-text answer.
    const THttpResult missing = client->Get("/no/such/page", c.Headers);
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Body, en ? "Not found" : "Не найдено");

    // A body member of the wrong type names its field in both.
    const THttpResult wrong = client->Post("/api/login", R"({"token":{},"password":"x"})", [&] {
      auto h = c.Headers;
      h.push_back("Content-Type: application/json");
      return h;
    }());
    EXPECT_EQ(wrong.Status, 400);
    EXPECT_EQ(JsonOf(wrong)["code"], "field_not_text");
    EXPECT_EQ(JsonOf(wrong)["error"],
              en ? "Field \"token\" is not a string" : "Поле \"token\" не является строкой");
  }
}

TEST(Catalogues, RefusedSettingsNameTheFieldInTheVisitorsLanguage) {
  TAdminFixture fx;
  const auto admin = fx.LoginClient();
  const struct {
    const char* Body;
    const char* Field;
    const char* Russian;
    const char* English;
  } cases[] = {
      {R"({"port":0})", "port",
       "Недопустимое значение поля «Порт сервера» (port): 0. Допустимо от 1 до 65535",
       "Invalid value of the field “Server port” (port): 0. Allowed from 1 to 65535"},
      {R"({"sessionTTL":0})", "sessionTTL",
       "Недопустимое значение поля «Время сессии, минут» (sessionTTL): 0. Значение должно быть больше нуля",
       "Invalid value of the field “Session time, minutes” (sessionTTL): 0. The value must be greater than "
       "zero"},
      {R"({"uiLanguage":"xx"})", "uiLanguage",
       "Недопустимое значение поля «uiLanguage» (uiLanguage): xx. "
       "Допустимо: auto, ru, en.",
       "Invalid value of the field “uiLanguage” (uiLanguage): xx. Allowed: auto, ru, en."},
      {R"({"bind":"203.0.113.9"})", "bind",
       "Недопустимое значение поля «Адрес привязки» (bind): 203.0.113.9. Это не адрес этого компьютера",
       "Invalid value of the field “Bind address” (bind): 203.0.113.9. This is not an address of this "
       "computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    for (const bool en : {false, true}) {
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (en) headers.push_back("Accept-Language: en");
      const THttpResult r = admin->Post("/admin/api/settings", c.Body, headers);
      EXPECT_EQ(r.Status, 400) << r.Body;
      EXPECT_EQ(JsonOf(r), ordered_json({{"ok", false},
                                         {"error", en ? c.English : c.Russian},
                                         {"code", "bad_settings_value"},
                                         {"field", c.Field}}));
    }
  }
}

TEST(Catalogues, TheLogIsInTheOwnersLanguage) {
  TAdminFixture fx;
  auto first = fx.LoginClient();
  EXPECT_TRUE(fx.HasLogLine("Вход в панель управления с 127.0.0.1"));
  // A visitor's language does not change the owner's log.
  const auto visitor = fx.Client();
  TAdminFixture::Login(*visitor, test::kAdminUser, "wrong", {"Accept-Language: en"});
  EXPECT_TRUE(fx.HasLogLine("Неудачный вход в панель с 127.0.0.1"));
  fx.Srv().UpdateSettings([](TSettings& s) { s.UiLanguage = "en"; });
  auto second = fx.LoginClient();
  EXPECT_TRUE(fx.HasLogLine("Sign-in to the control panel from 127.0.0.1"));
}

}  // namespace
