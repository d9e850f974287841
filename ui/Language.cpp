/*
 * Chooses the window's translation and supplies texts in other languages beside it. UseLanguage
 * installs one catalogue for the whole application and needs the QApplication to exist; TextIn
 * instead opens a catalogue just for one lookup, which lets PassShellTexts gather texts in every
 * language. GInstalled and GCurrent hold the choice, so UseLanguage has to run before
 * PassShellTexts. The Russian source is the fallback throughout.
 */
#include "ui/Language.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTranslator>
#include <memory>

#include "core/Config.h"
#include "core/Lang.h"
#include "core/Mime.h"
#include "core/Types.h"
#include "host/ShellMenu.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

// What lupdate must see but only the catalogues translate.
const char* const kLanguageContext = "qv::ui::TLanguage";
// The name of a catalogue's own language, in that language.
const char* const kOwnName = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Русский");
const char* const kMenuText = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Поделиться через Quenvale");
const char* const kAutoRunText =
    QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Файловый сервер Quenvale в области уведомлений");

// The units FormatSize writes.
const char* const kSizeUnits[] = {
    QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Б"), QT_TRANSLATE_NOOP("qv::ui::TLanguage", "КБ"),
    QT_TRANSLATE_NOOP("qv::ui::TLanguage", "МБ"), QT_TRANSLATE_NOOP("qv::ui::TLanguage", "ГБ"),
    QT_TRANSLATE_NOOP("qv::ui::TLanguage", "ТБ")};

// The public group's name as the share store first writes it.
const char* const kPublicGroupName = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Публичная");

// The file-manager entries' errors, each followed by a path.
const char* const kCannotWrite = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Не удалось записать файл ");
const char* const kCannotRemove = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Не удалось удалить ");
const char* const kBadProgramPath = QT_TRANSLATE_NOOP("qv::ui::TLanguage", "Недопустимый путь к программе: ");

QString CatalogueFile(const QString& ACode) {
  return QStringLiteral(":/i18n/quenvale_%1.qm").arg(ACode);
}

// The translator is a child of the application, which may delete it first; QPointer then turns
// null and no dangling pointer remains.
QPointer<QTranslator> GInstalled;
QString GCurrent = QString::fromLatin1(kDefaultLanguage);

// A text in ACode's catalogue; the Russian source when it has none.
QString TextIn(const QString& ACode, const char* ASource) {
  QTranslator catalogue;
  if (ACode != QLatin1String(kDefaultLanguage) && catalogue.load(CatalogueFile(ACode))) {
    const QString text = catalogue.translate(kLanguageContext, ASource);
    if (!text.isEmpty()) return text;
  }
  return QString::fromUtf8(ASource);
}

}  // namespace

QStringList UiLanguages() {
  QStringList codes{QString::fromLatin1(kDefaultLanguage)};
  const QStringList files = QDir(QStringLiteral(":/i18n")).entryList({QStringLiteral("quenvale_*.qm")});
  for (const QString& file : files) {
    // Cuts the 9 characters of the prefix and the 3 of ".qm": "quenvale_en.qm" has 14, which
    // leaves 2, "en".
    const QString code = file.mid(9, file.size() - 9 - 3);
    if (!codes.contains(code)) codes << code;
  }
  return codes;
}

QString LanguageName(const QString& ACode) {
  return TextIn(ACode, kOwnName);
}

// The old translator goes first, so a failed load leaves the source language in force and GCurrent
// in step with it.
bool UseLanguage(const QString& ACode) {
  if (GInstalled) {
    QCoreApplication::removeTranslator(GInstalled);
    delete GInstalled;
  }
  GCurrent = QString::fromLatin1(kDefaultLanguage);
  if (ACode == GCurrent) return true;
  auto catalogue = std::make_unique<QTranslator>(QCoreApplication::instance());
  if (!catalogue->load(CatalogueFile(ACode))) return false;
  QCoreApplication::installTranslator(catalogue.get());
  // The unique_ptr deletes the translator if loading fails; from here the application owns it.
  GInstalled = catalogue.release();
  GCurrent = ACode;
  return true;
}

QString CurrentLanguage() {
  return GCurrent;
}

QString OwnerUiLanguage() {
  const QString wanted = Q(OwnerLanguage(Config().Get().UiLanguage));
  // The setting may ask for a language the program knows but has no desktop catalogue for.
  return UiLanguages().contains(wanted) ? wanted : QString::fromLatin1(kDefaultLanguage);
}

QString SizeText(std::int64_t ASize) {
  const QString text = Q(FormatSize(ASize));
  // The unit is what follows the last blank: "12 КБ" splits into "12 " and "КБ", and only the
  // second part is translated. An unknown unit returns the text unchanged.
  const qsizetype blank = text.lastIndexOf(QLatin1Char(' '));
  const QString unit = text.mid(blank + 1);
  for (const char* known : kSizeUnits)
    if (unit == QString::fromUtf8(known))
      return text.left(blank + 1) + QCoreApplication::translate(kLanguageContext, known);
  return text;
}

QString GroupName(const TGroup& AGroup) {
  // Both tests are needed: the public group renamed by the owner keeps that name, and another
  // group that happens to bear this name is not translated.
  if (AGroup.FId == kPublicGroupId && AGroup.FName == kPublicGroupName)
    return QCoreApplication::translate(kLanguageContext, kPublicGroupName);
  return Q(AGroup.FName);
}

void PassShellTexts() {
  TShellTexts texts;
  texts.Language = S(CurrentLanguage());
  texts.CannotWrite = S(TextIn(CurrentLanguage(), kCannotWrite));
  texts.CannotRemove = S(TextIn(CurrentLanguage(), kCannotRemove));
  texts.BadProgramPath = S(TextIn(CurrentLanguage(), kBadProgramPath));
  // The menu and autostart entries carry every language at once, while the error texts above are
  // needed only in the current one.
  for (const QString& code : UiLanguages()) {
    texts.MenuText[S(code)] = S(TextIn(code, kMenuText));
    texts.AutoRunComment[S(code)] = S(TextIn(code, kAutoRunText));
  }
  SetShellTexts(texts);
}

}  // namespace qv::ui
