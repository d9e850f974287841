/*
 * Checks how the interface language is chosen from a saved setting, the browser's Accept-Language
 * header or the system locale, with Russian as the fallback, and that the settings endpoint stores
 * only a language it knows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Lang.h"
#include "tests/support/AdminFixture.h"

using namespace qv;

namespace {

struct TPickCase {
  const char* Saved;
  const char* AcceptLanguage;
  const char* Language;
};

// Among known languages the highest weight wins: ru at 0.6 beats en at 0.5, though en is listed
// first. A weight of 0 rules a language out, and an unreadable one loses even to 0.1. Header tags
// ignore case and region, but the saved value must match exactly, so "EN" falls through to
// Russian.
const TPickCase kPickCases[] = {
    {"", "", "ru"},
    {"", "en", "en"},
    {"", "en-US,en;q=0.9", "en"},
    {"", "de-DE,de;q=0.9,en;q=0.8", "en"},
    {"", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", "ru"},
    {"", "en;q=0.5, ru;q=0.6", "ru"},
    {"", "EN-gb", "en"},
    {"", "fr, de", "ru"},
    {"", "en;q=0", "ru"},
    {"", "en;q=abc, ru;q=0.1", "ru"},
    {"", "*", "ru"},
    {"", ",,;;q=,", "ru"},
    {"en", "ru", "en"},
    {"ru", "en-US", "ru"},
    {"xx", "en", "en"},
    {"EN", "", "ru"},
};

TEST(Lang, PicksTheSavedChoiceThenTheBrowsersThenRussian) {
  for (const TPickCase& c : kPickCases)
    EXPECT_EQ(PickLanguage(c.Saved, c.AcceptLanguage), c.Language) << c.Saved << " | " << c.AcceptLanguage;
}

TEST(Lang, LocaleNamesTheOwnersLanguage) {
  EXPECT_EQ(LocaleLanguage("en_US.UTF-8"), "en");
  EXPECT_EQ(LocaleLanguage("ru_RU.UTF-8"), "ru");
  EXPECT_EQ(LocaleLanguage("C.UTF-8"), "ru");
  EXPECT_EQ(LocaleLanguage("POSIX"), "ru");
  EXPECT_EQ(LocaleLanguage("de_DE@euro"), "ru");
  EXPECT_EQ(OwnerLanguage("en"), "en");
  EXPECT_EQ(OwnerLanguage("ru"), "ru");
}

TEST(Lang, SettingRefusesAnUnknownLanguage) {
  qv::test::TAdminFixture fx;
  auto admin = fx.LoginClient();
  const std::vector<std::string> json = {"Content-Type: application/json"};
  const auto refused = admin->Post("/admin/api/settings", R"({"uiLanguage":"xx"})", json);
  EXPECT_EQ(refused.Status, 400) << refused.Body;
  EXPECT_EQ(qv::test::JsonOf(refused)["field"], "uiLanguage") << refused.Body;
  // The refused value must leave the setting as it was, so this is read before the valid change is
  // sent.
  EXPECT_EQ(Config().Get().UiLanguage, "auto");
  const auto taken = admin->Post("/admin/api/settings", R"({"uiLanguage":"en"})", json);
  EXPECT_EQ(taken.Status, 200) << taken.Body;
  EXPECT_EQ(Config().Get().UiLanguage, "en");
}

}  // namespace
