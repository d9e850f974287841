/*
 * Tests how pages and single texts are filled from the JSON catalogues in web/lang, one per
 * language. WebPages writes a Russian and an English catalogue into a fresh sandbox for each test;
 * English lacks only.ru, which makes the fallback to Russian visible. RenderPage replaces the
 * markers and puts the catalogue into the page, and Embedded reads it back out. The last test
 * renders the pages of the source tree instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/DataFile.h"
#include "server/WebText.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::TSandbox;

namespace {

// A raw string keeps the backslashes, so the JSON parser sees an escaped quote. page.tricky joins
// characters that are special in HTML with a closing script tag.
constexpr const char* kRu = R"({
  "language.name": "Русский",
  "page.title": "Ресурс — Quenvale",
  "page.tricky": "«кавычки» & <теги> \"</script>\"",
  "only.ru": "Только по-русски",
  "count.files": {"one": "{n} файл", "few": "{n} файла", "many": "{n} файлов", "other": "{n} файла"},
  "hello": "Привет, {name}!"
})";
constexpr const char* kEn = R"({
  "language.name": "English",
  "page.title": "Share — Quenvale",
  "page.tricky": "'quotes' & <tags> \"</script>\"",
  "count.files": {"one": "{n} file", "other": "{n} files"},
  "hello": "Hello, {name}!"
})";

class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // One catalogue starts with a byte order mark and the other does not; both have to load.
    FBox.Write("web/lang/ru.json", std::string("\xEF\xBB\xBF") + kRu);
    FBox.Write("web/lang/en.json", kEn);
  }
  std::string Root() const { return FBox.Path("web").string(); }
  TSandbox FBox;
};

// The catalogue a rendered page carries for its scripts.
json Embedded(const std::string& APage) {
  const std::string open = "<script type=\"application/json\" id=\"qv-lang\">";
  const std::size_t from = APage.find(open);
  if (from == std::string::npos) return json();
  // Like a browser, this stops at the first closing tag, so a text that held one unescaped would
  // cut the JSON short.
  const std::size_t to = APage.find("</script>", from + open.size());
  // With exceptions off, bad JSON gives a discarded value, which fails is_object just as the null
  // value returned above does.
  return json::parse(APage.substr(from + open.size(), to - from - open.size()), nullptr, false);
}

TEST_F(WebPages, RendersMarkersEscapedAndEmbedsTheCatalogue) {
  const std::string page =
      "<html lang=\"{{@lang}}\"><head><title>{{page.title}}</title></head>"
      "<body data-x=\"{{page.tricky}}\">{{only.ru}} {{no.such}} {{ page.title }} {{Page.Title}} "
      "{{</body></html>";
  const std::string en = RenderPage(Root(), page, "en");
  EXPECT_NE(en.find("<html lang=\"en\"><head><title>Share — Quenvale</title>"), std::string::npos) << en;
  EXPECT_NE(en.find("data-x=\"&#39;quotes&#39; &amp; &lt;tags&gt; &quot;&lt;/script&gt;&quot;\""),
            std::string::npos)
      << en;
  // A key English lacks reads in Russian; a key nobody has shows itself; what
  // is no marker stays as written.
  EXPECT_NE(en.find(">Только по-русски no.such {{ page.title }} {{Page.Title}} {{</body>"), std::string::npos)
      << en;

  // The catalogue cannot end its script early and arrives whole.
  const std::size_t script = en.find("id=\"qv-lang\">");
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(en.find("</script>\"", script), std::string::npos);
  const json data = Embedded(en);
  // Asserted before the lookups below, because indexing a const value that is not an object
  // throws.
  ASSERT_TRUE(data.is_object()) << en;
  EXPECT_EQ(data["lang"], "en");
  EXPECT_EQ(data["texts"]["page.tricky"], "'quotes' & <tags> \"</script>\"");
  EXPECT_EQ(data["languages"],
            json::parse(R"([{"code":"ru","name":"Русский"},{"code":"en","name":"English"}])"));

  const std::string ru = RenderPage(Root(), page, "ru");
  EXPECT_NE(ru.find("<html lang=\"ru\"><head><title>Ресурс — Quenvale</title>"), std::string::npos) << ru;
  EXPECT_EQ(Embedded(ru)["texts"]["only.ru"], "Только по-русски");
}

TEST_F(WebPages, APageWithoutMarkersOrHeadStaysAsItIs) {
  // Without a head the page gets no catalogue. A root without catalogues still turns a marker into
  // its key, here x, and embeds nothing.
  EXPECT_EQ(RenderPage(Root(), "<p>портал</p>", "en"), "<p>портал</p>");
  EXPECT_EQ(RenderPage(FBox.Path("nowhere").string(), "<html><head></head>{{x}}</html>", "en"),
            "<html><head></head>x</html>");
}

TEST_F(WebPages, PluralFormsAndPlaceholders) {
  const struct {
    const char* Lang;
    long long Count;
    const char* Text;
  } cases[] = {
      {"ru", 1, "1 файл"},   {"ru", 3, "3 файла"},      {"ru", 5, "5 файлов"}, {"ru", 11, "11 файлов"},
      {"ru", 21, "21 файл"}, {"ru", 112, "112 файлов"}, {"ru", 0, "0 файлов"}, {"en", 1, "1 file"},
      {"en", 0, "0 files"},  {"en", 131, "131 files"},
  };
  // The last argument picks the form, while the pair fills {n}. Russian goes by the last digits:
  // 21 takes "one", but 11 and 112, which ends in 12, take "many". In English 131 takes "other".
  for (const auto& c : cases)
    EXPECT_EQ(WebText(Root(), c.Lang, "count.files", {{"n", std::to_string(c.Count)}}, c.Count), c.Text)
        << c.Lang << " " << c.Count;
  EXPECT_EQ(WebText(Root(), "en", "hello", {{"name", "Ann"}}), "Hello, Ann!");
  EXPECT_EQ(WebText(Root(), "en", "only.ru"), "Только по-русски");
  EXPECT_EQ(WebText(Root(), "en", "no.such"), "no.such");
}

TEST_F(WebPages, LanguagesFollowTheCatalogueFiles) {
  EXPECT_EQ(WebLanguage(Root(), "en"), "en");
  // A code that is not an offered language, here one with a path in it, gives the default.
  EXPECT_EQ(WebLanguage(Root(), "../en"), "ru");
  // A catalogue edited in place is read again.
  FBox.Write("web/lang/en.json",
             R"j({"language.name": "English (edited)", "page.title": "Edited share page"})j");
  EXPECT_EQ(WebText(Root(), "en", "page.title"), "Edited share page");
  // The size is asserted first because the next line indexes the second entry; Russian is listed
  // before English.
  ASSERT_EQ(WebLanguages(Root()).size(), 2u);
  EXPECT_EQ(WebLanguages(Root())[1].second, "English (edited)");
  // A broken or missing catalogue leaves the default language.
  FBox.Write("web/lang/en.json", "{not json");
  EXPECT_EQ(WebLanguage(Root(), "en"), "ru");
  std::filesystem::remove(FBox.Path("web/lang/en.json"));
  EXPECT_EQ(WebLanguage(Root(), "en"), "ru");
  EXPECT_EQ(WebLanguages(Root()).size(), 1u);
}

// The client as shipped: every marker of every page has a text in every language.
TEST(WebTextShipped, EveryPageRendersWhole) {
  const std::filesystem::path web = std::filesystem::path(QV_SOURCE_DIR) / "web";
  for (const auto& entry : std::filesystem::directory_iterator(web)) {
    if (entry.path().extension() != ".html") continue;
    for (const auto& [code, name] : WebLanguages(web.string())) {
      const std::string page = RenderPage(web.string(), ReadFileBytes(entry.path()), code);
      SCOPED_TRACE(entry.path().filename().string() + " " + code);
      // Markers with blanks or capitals inside are left as written, so such a slip in a page shows
      // up here.
      EXPECT_EQ(page.find("{{"), std::string::npos);
      EXPECT_NE(page.find("<html lang=\"" + code + "\""), std::string::npos);
      EXPECT_TRUE(Embedded(page).is_object());
    }
  }
}

}  // namespace
