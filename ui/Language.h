#pragma once

// The desktop window's language. Russian is the source text of every tr();
// any other language is a catalogue built from ui/lang/quenvale_<code>.ts and
// embedded as :/i18n/quenvale_<code>.qm, so a language is added by adding
// its .ts file.

#include <QString>
#include <QStringList>
#include <cstdint>

namespace qv {
class TGroup;
}

namespace qv::ui {

// Russian first, then the language of every embedded catalogue.
QStringList UiLanguages();
// A language's name in itself ("Русский", "English"), from its catalogue.
QString LanguageName(const QString& ACode);
// Puts ACode's catalogue in place of the one before (Russian: none); false
// when ACode has no catalogue, leaving Russian.
bool UseLanguage(const QString& ACode);
// The language UseLanguage put in place.
QString CurrentLanguage();
// The language the owner's uiLanguage setting asks for ("auto": the
// locale's), Russian when it has no catalogue.
QString OwnerUiLanguage();
// FormatSize with its unit in the window's language.
QString SizeText(std::int64_t ASize);
// A group's name as the window shows it: the public group's name the store
// gave it, in the window's language; any other name as the owner wrote it.
QString GroupName(const TGroup& AGroup);
// Hands the file-manager entries and the autostart entry their texts in every
// language, the Nautilus script named in the current one.
void PassShellTexts();

}  // namespace qv::ui
