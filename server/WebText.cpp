/*
 * Turns the JSON catalogues in the web root's "lang" folder into single texts and finished pages.
 * The public functions all go through Catalogue(), which checks the language code, stats the file
 * and returns a shared read-only entry, either from a mutex-guarded cache or freshly parsed.
 * Lookup() then picks a string or a plural form out of that entry. WebText() and RenderPage() try
 * the requested language, then the default one, then show the key itself. An unreadable or
 * malformed catalogue counts as absent, so it shows up as default texts or bare keys.
 */
#include "server/WebText.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/DataFile.h"
#include "core/Lang.h"
#include "server/share/ShareExtras.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// One catalogue as last read; read again when its file changes, so a
// hand-edited web root shows at once.
struct TCatalogue {
  // Stamp and Size together decide whether a cached entry still matches the file on disk.
  fs::file_time_type Stamp;
  std::uintmax_t Size = 0;
  json Texts;
  // The texts as they travel inside a page: JSON that cannot close the script.
  std::string Embedded;
};

// Guards the map only. Entries are const once stored, so a caller can go on using its shared_ptr
// after another thread has replaced the entry.
std::mutex GCacheLock;
std::map<std::string, std::shared_ptr<const TCatalogue>> GCache;

// The code becomes part of a file name: without '/' and '.' it cannot lead out of the lang folder.
// "pt_br" passes, "pt-BR" is refused for its capitals.
bool IsLanguageCode(const std::string& ACode) {
  if (ACode.empty() || ACode.size() > 16) return false;
  for (const char c : ACode)
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  return true;
}

std::string ScriptSafe(const std::string& AJson) {
  std::string out;
  out.reserve(AJson.size());
  for (const char c : AJson) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::shared_ptr<const TCatalogue> Catalogue(const std::string& AWebRoot, const std::string& ALang) {
  if (!IsLanguageCode(ALang)) return nullptr;
  const fs::path file = fs::path(AWebRoot) / "lang" / (ALang + ".json");
  std::error_code ec;
  // Taken before the read: if the file changes in between, the newer text is stored under the
  // older stamp, and the next call notices the difference and reads again.
  const auto stamp = fs::last_write_time(file, ec);
  if (ec) return nullptr;
  const auto size = fs::file_size(file, ec);
  if (ec) return nullptr;
  const std::string key = file.string();
  {
    std::lock_guard lock(GCacheLock);
    const auto it = GCache.find(key);
    if (it != GCache.end() && it->second->Stamp == stamp && it->second->Size == size) return it->second;
  }
  // Reading and parsing happen outside the lock, so a slow file does not hold up other lookups.
  // Two threads may do the same work at once; the later one replaces the entry.
  std::string text;
  try {
    text = StripBom(ReadFileBytes(file));
  } catch (const std::exception&) {
    return nullptr;
  }
  auto entry = std::make_shared<TCatalogue>();
  entry->Stamp = stamp;
  entry->Size = size;
  // With exceptions off, bad JSON comes back as a discarded value. Failures are not cached, so the
  // next call tries the file again.
  entry->Texts = json::parse(text, nullptr, false);
  if (entry->Texts.is_discarded() || !entry->Texts.is_object()) return nullptr;
  entry->Embedded = ScriptSafe(entry->Texts.dump(-1, ' ', false, json::error_handler_t::replace));
  std::lock_guard lock(GCacheLock);
  GCache[key] = entry;
  return entry;
}

// CLDR categories of the languages whose rule is not "1 is one, the rest other".
std::string PluralCategory(const std::string& ALang, long long ACount) {
  const long long n = ACount < 0 ? -ACount : ACount;
  if (ALang == "ru" || ALang == "uk" || ALang == "be") {
    // 21 is "one", 22 "few", 25 "many". The n % 100 tests take out 11 to 14, so 11, 12 and 112 end
    // in "many".
    if (n % 10 == 1 && n % 100 != 11) return "one";
    if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return "few";
    return "many";
  }
  return n == 1 ? "one" : "other";
}

std::string Fill(std::string AText, const std::vector<std::pair<std::string, std::string>>& AArgs) {
  for (const auto& [name, value] : AArgs) {
    const std::string mark = "{" + name + "}";
    // The search resumes behind the inserted value; a value containing its own mark would
    // otherwise be expanded without end.
    for (std::size_t at = AText.find(mark); at != std::string::npos; at = AText.find(mark, at + value.size()))
      AText.replace(at, mark.size(), value);
  }
  return AText;
}

// The text of AKey in ACatalogue, "" when it has none.
std::optional<std::string> Lookup(const TCatalogue* ACatalogue, const std::string& ALang,
                                  const std::string& AKey, long long ACount) {
  if (!ACatalogue) return std::nullopt;
  const auto it = ACatalogue->Texts.find(AKey);
  if (it == ACatalogue->Texts.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_object()) return std::nullopt;
  // "other" is the second choice, so a plural object lacking the exact category still gives a
  // text.
  for (const std::string& form : {PluralCategory(ALang, ACount), std::string("other")}) {
    const auto f = it->find(form);
    if (f != it->end() && f->is_string()) return f->get<std::string>();
  }
  return std::nullopt;
}

bool IsMarkerName(std::string_view AName) {
  if (AName.empty() || AName.size() > 80) return false;
  for (const char c : AName)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@')) return false;
  return true;
}

}  // namespace

std::string WebLanguage(const std::string& AWebRoot, const std::string& ALang) {
  return Catalogue(AWebRoot, ALang) ? ALang : std::string(kDefaultLanguage);
}

std::vector<std::pair<std::string, std::string>> WebLanguages(const std::string& AWebRoot) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& code : Languages()) {
    const auto catalogue = Catalogue(AWebRoot, code);
    if (!catalogue) continue;
    out.emplace_back(code, Lookup(catalogue.get(), code, "language.name", 0).value_or(code));
  }
  return out;
}

std::string WebText(const std::string& AWebRoot, const std::string& ALang, const std::string& AKey,
                    const std::vector<std::pair<std::string, std::string>>& AArgs, long long ACount) {
  // The temporary shared_ptr lives until the end of the statement and Lookup() returns a copy, so
  // the raw pointer does not outlast its catalogue.
  auto text = Lookup(Catalogue(AWebRoot, ALang).get(), ALang, AKey, ACount);
  if (!text) text = Lookup(Catalogue(AWebRoot, kDefaultLanguage).get(), kDefaultLanguage, AKey, ACount);
  return Fill(text.value_or(AKey), AArgs);
}

std::string RenderPage(const std::string& AWebRoot, const std::string& APage, const std::string& ALang) {
  const auto own = Catalogue(AWebRoot, ALang);
  const auto fallback = Catalogue(AWebRoot, kDefaultLanguage);
  std::string out;
  out.reserve(APage.size() + APage.size() / 4);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = APage.find("{{", pos);
    const std::size_t close = open == std::string::npos ? std::string::npos : APage.find("}}", open + 2);
    if (close == std::string::npos) break;
    const std::string name = APage.substr(open + 2, close - open - 2);
    if (!IsMarkerName(name)) {
      // Only the "{{" is passed through and the search goes on right behind it, so in "{{ x
      // {{key}}" the inner marker is still found.
      out.append(APage, pos, open + 2 - pos);
      pos = open + 2;
      continue;
    }
    out.append(APage, pos, open - pos);
    if (name == "@lang") {
      out += ALang;
    } else {
      auto text = Lookup(own.get(), ALang, name, 0);
      if (!text) text = Lookup(fallback.get(), kDefaultLanguage, name, 0);
      // Catalogue texts are plain text here: markup in them is escaped and shown literally.
      out += HtmlEscape(text.value_or(name));
    }
    pos = close + 2;
  }
  out.append(APage, pos, std::string::npos);

  const std::size_t head = out.find("</head>");
  // Without a catalogue of its own, or without a "</head>", the page goes out with its markers
  // replaced but no embedded data.
  if (head == std::string::npos || !own) return out;
  ordered_json languages = ordered_json::array();
  for (const auto& [code, name] : WebLanguages(AWebRoot))
    languages.push_back({{"code", code}, {"name", name}});
  const std::string script =
      "<script type=\"application/json\" id=\"qv-lang\">{\"lang\":" + ScriptSafe(ordered_json(ALang).dump()) +
      ",\"languages\":" + ScriptSafe(languages.dump(-1, ' ', false, json::error_handler_t::replace)) +
      ",\"texts\":" + own->Embedded + "}</script>\n  ";
  out.insert(head, script);
  return out;
}

}  // namespace qv
