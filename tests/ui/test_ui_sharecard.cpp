// The share card against a private share store: one share's fields, the
// empty-title refusal, cancel, the many-shares mode with the common groups,
// and the link with its QR code (read back by a QR decoder when one is
// installed).

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>

#include "core/DateTime.h"
#include "core/Storage.h"
#include "support/DialogTestKit.h"
#include "support/ModalDriver.h"
#include "ui/PaintedButton.h"
#include "ui/QrCode.h"
#include "ui/ShareCard.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;
using qv::ui::TFormShareCard;

namespace {

// Opens the share card on shares in the store, lets a handler act as the user inside it, and
// judges the run by the return value of EditShare or EditMany and by the share read back from
// Storage(). The handler must be armed before the card opens and must end by closing it, because
// the call returns only then. Group lists are compared sorted, by Ticked for the names shown and
// by Sorted for the stored ids, so their order does not matter. The last test works without the
// card and checks the drawn QR code itself.
QStringList Ticked(QWidget* AForm) {
  QStringList names;
  auto* list = Child<QListWidget>(AForm, "clbGroups");
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) names << list->item(i)->text();
  names.sort();
  return names;
}

// An item reads as the name, two spaces and the kind, such as "A  (открытая)". Matching the name
// together with both spaces keeps "A" from also hitting a group called "AB". If no item matches,
// nothing changes.
void Tick(QWidget* AForm, const QString& AName, bool AOn) {
  auto* list = Child<QListWidget>(AForm, "clbGroups");
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text().startsWith(AName + "  "))
      list->item(i)->setCheckState(AOn ? Qt::Checked : Qt::Unchecked);
}

// Takes the vector by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> AIds) {
  std::sort(AIds.begin(), AIds.end());
  return AIds;
}

}  // namespace

// There is no init() here: shares of earlier tests stay in the store, and each test uses file
// names of its own. The three groups are made once and shared.
class TShareCardTest : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;
  TGroup FA, FB, FC;

  // AddShare files the share under the public group and SetShareGroups then replaces that with
  // AGroups. The share is read again at the end because the first copy predates the change.
  TShare NewShare(const QString& AName, const std::vector<std::string>& AGroups) {
    const QString path = FSandbox.Write("files/" + AName, "x");
    const TShare share = Storage().AddShare(path.toStdString(), kPublicGroupId, AName.toStdString());
    Storage().SetShareGroups(share.FToken, AGroups);
    return *Storage().GetShare(share.FToken);
  }

 private slots:
  void initTestCase() {
    FA = Storage().AddGroup("A", true, "", {});
    // Only B has a password, which is why the card labels it "(по паролю)" and A and C
    // "(открытая)".
    FB = Storage().AddGroup("B", true, "secret", {});
    FC = Storage().AddGroup("C", true, "", {});
  }

  void UnknownTokenOpensNothing() {
    // No handler is armed, so neither call may open a card. An empty list is refused here, unlike
    // a list of tokens whose shares are gone, which still opens one.
    QVERIFY(!TFormShareCard::EditShare(nullptr, "no-such-token"));
    QVERIFY(!TFormShareCard::EditMany(nullptr, {}));
  }

  void SingleShareShowsAndSavesItsFields() {
    const TShare share = NewShare("card.txt", {FA.FId, FB.FId});
    Storage().SetShareInfo(share.FToken, "Отчёт", "строка 1\nстрока 2");
    // Disabled on purpose, so the unticked box shows that the card reads the stored state.
    Storage().SetShareEnabled(share.FToken, false);
    // The caller supplies the link; the card has to show, copy and encode exactly this text.
    const std::string link = "http://203.0.113.9:8443/s/" + share.FToken;

    auto log = std::make_shared<TModalLog>();
    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      QCOMPARE(AForm->windowTitle(), QStringLiteral("Свойства ресурса"));
      QCOMPARE(Child<QLineEdit>(AForm, "edTitle")->text(), QStringLiteral("Отчёт"));
      QCOMPARE(Child<QPlainTextEdit>(AForm, "mmoDescription")->toPlainText(),
               QStringLiteral("строка 1\nстрока 2"));
      QCOMPARE(Child<QLabel>(AForm, "lblPath")->toolTip(), QString::fromStdString(share.FPath));
      QVERIFY(!Child<QCheckBox>(AForm, "chkEnabled")->isChecked());
      QCOMPARE(Child<QLabel>(AForm, "lblHint")->text(),
               QStringLiteral("Ресурс доступен участникам любой из отмеченных групп."));
      QCOMPARE(Ticked(AForm), (QStringList{"A  (открытая)", "B  (по паролю)"}));
      // The link column beside the card, with the QR code of the link.
      QCOMPARE(Child<QPlainTextEdit>(AForm, "mmoLink")->toPlainText(), QString::fromStdString(link));
      QVERIFY(Child<ui::TQrView>(AForm, "qrLink")->isVisible());
      // 21 modules is the side of the smallest QR code, so a smaller matrix would mean that
      // nothing was encoded.
      QVERIFY(Child<ui::TQrView>(AForm, "qrLink")->Matrix().Size >= 21);
      Click(AForm, "pbCopyLink");
      QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(link));

      // A title of spaces is refused and the card stays open.
      Child<QLineEdit>(AForm, "edTitle")->setText(QStringLiteral("   "));
      // Armed before the click, since the refusal box opens inside it.
      AnswerNextBox(QMessageBox::Ok, log);
      Click(AForm, "pbOk");
      QVERIFY(AForm->isVisible());

      Child<QLineEdit>(AForm, "edTitle")->setText(QStringLiteral(" Новый отчёт "));
      Child<QPlainTextEdit>(AForm, "mmoDescription")->setPlainText(QStringLiteral("описание"));
      Child<QCheckBox>(AForm, "chkEnabled")->setChecked(true);
      // Starting from A and B, dropping A and adding C must leave B and C in the store.
      Tick(AForm, "A", false);
      Tick(AForm, "C", true);
      Click(AForm, "pbOk");
    });
    QVERIFY(TFormShareCard::EditShare(nullptr, share.FToken, link));
    // Exactly one text: the refusal of the empty title. The successful save afterwards asks
    // nothing.
    QCOMPARE(log->Texts, QStringList{QStringLiteral("Название не может быть пустым.")});
    const TShare saved = *Storage().GetShare(share.FToken);
    QCOMPARE(saved.FTitle, std::string("Новый отчёт"));
    QCOMPARE(saved.FDescription, std::string("описание"));
    QVERIFY(saved.FEnabled);
    QCOMPARE(Sorted(saved.FGroups), Sorted({FB.FId, FC.FId}));
  }

  void LinkLimitsShowAndSave() {
    const TShare share = NewShare("limits.txt", {FA.FId});
    // 2030-05-17 14:30 local time, two downloads of at most five so far.
    const QDateTime until(QDate(2030, 5, 17), QTime(14, 30));
    // Expiry is stored as a TDateTime, which counts in days, so the Unix seconds are converted
    // first.
    QVERIFY(Storage().SetShareLimits(share.FToken, ToDateTime(until.toSecsSinceEpoch()), 5));
    Storage().RegisterDownload(share.FToken, 1);
    Storage().RegisterDownload(share.FToken, 1);
    const TShare before = *Storage().GetShare(share.FToken);

    // Expires, Until and Max are entered in the card; WantExpires and WantMax are what the store
    // must hold afterwards. Zero stands for no expiry and no limit.
    struct TCase {
      const char* Name;
      bool Expires;
      QDateTime Until;
      int Max;
      TDateTime WantExpires;
      int WantMax;
    };
    // The 41 seconds are there to be lost: the card keeps minutes, so 09:05:41 must be stored as
    // 09:05:00. The difference is far larger than the one second the comparison allows.
    const QDateTime later(QDate(2031, 1, 2), QTime(9, 5, 41));
    // The rows run on the same share, each starting from what the previous one saved. The last
    // still enters a date, which must be ignored because its expiry box is off.
    const TCase cases[] = {
        {"kept as shown", true, until, 5, before.FExpires, 5},
        {"seconds dropped, limit raised", true, later, 9,
         ToDateTime(QDateTime(QDate(2031, 1, 2), QTime(9, 5)).toSecsSinceEpoch()), 9},
        {"no expiry, no limit", false, later, 0, 0, 0},
    };
    bool first = true;
    for (const TCase& c : cases) {
      OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
        auto* expires = Child<QCheckBox>(AForm, "chkExpires");
        auto* edit = Child<QDateTimeEdit>(AForm, "dtExpires");
        auto* max = Child<QSpinBox>(AForm, "spnMaxDownloads");
        // The original limits can be seen only in the first round; after that the card shows what
        // the round before stored.
        if (first) {
          QVERIFY(expires->isVisible());
          QVERIFY(expires->isChecked());
          QVERIFY(edit->isEnabled());
          QCOMPARE(edit->dateTime(), until);
          QCOMPARE(max->value(), 5);
          QCOMPARE(Child<QLabel>(AForm, "lblDownloads")->text(), QStringLiteral("Скачиваний сейчас: 2"));
        }
        expires->setChecked(c.Expires);
        QCOMPARE(edit->isEnabled(), c.Expires);
        edit->setDateTime(c.Until);
        max->setValue(c.Max);
        Click(AForm, "pbOk");
      });
      QVERIFY2(TFormShareCard::EditShare(nullptr, share.FToken), c.Name);
      first = false;
      const TShare saved = *Storage().GetShare(share.FToken);
      // Dates are floating-point days, so they are compared to within one second, written as a
      // fraction of a day.
      QVERIFY2(std::abs(saved.FExpires - c.WantExpires) < 1.0 / kSecondsPerDay, c.Name);
      QVERIFY2(saved.FMaxDownloads == c.WantMax, c.Name);
      // Changing the limits must not restart the count of downloads.
      QVERIFY2(saved.FDownloads == 2, c.Name);
    }

    // Many shares at once: no link column, so nothing about limits.
    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      QVERIFY(!Child<QCheckBox>(AForm, "chkExpires")->isVisible());
      QVERIFY(!Child<QSpinBox>(AForm, "spnMaxDownloads")->isVisible());
      Click(AForm, "pbCancel");
    });
    QVERIFY(!TFormShareCard::EditMany(nullptr, {share.FToken}));
  }

  void CancelChangesNothing() {
    const TShare share = NewShare("cancel.txt", {FA.FId});
    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      Child<QLineEdit>(AForm, "edTitle")->setText(QStringLiteral("другое"));
      Tick(AForm, "C", true);
      Click(AForm, "pbCancel");
    });
    QVERIFY(!TFormShareCard::EditShare(nullptr, share.FToken));
    const TShare kept = *Storage().GetShare(share.FToken);
    // The share was read after its groups were set, so title and groups can be compared directly.
    QCOMPARE(kept.FTitle, share.FTitle);
    QCOMPARE(kept.FGroups, share.FGroups);
  }

  void GroupIdsMatchWithoutLetterCase() {
    const TShare share = NewShare("case.txt", {FA.FId});
    // The file is edited by hand below, so the new share has to be in it first.
    Storage().Save();
    // Another writer stored the id in other letter case.
    QFile file(QString::fromStdString(Storage().FileName()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    // A UTF-8 byte order mark takes three bytes; it is cut off before parsing and not written
    // back.
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    QJsonObject doc = QJsonDocument::fromJson(text).object();
    QJsonArray shares = doc["shares"].toArray();
    for (int i = 0; i < shares.size(); ++i) {
      QJsonObject s = shares[i].toObject();
      if (s["token"].toString() == QString::fromStdString(share.FToken)) {
        // Picks the letter case that differs from the real id: "AB12" becomes "ab12", and "ab12"
        // becomes "AB12".
        s["groups"] = QJsonArray{QString::fromStdString(FA.FId).toUpper() == QString::fromStdString(FA.FId)
                                     ? QString::fromStdString(FA.FId).toLower()
                                     : QString::fromStdString(FA.FId).toUpper()};
        // toObject() and toArray() return copies, so the changed share goes back into the array
        // and the array back into the document.
        shares[i] = s;
      }
    }
    doc["shares"] = shares;
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(doc).toJson());
    file.close();
    Storage().Load();
    // Makes sure the test has something to test: the id came back from the file in the other case,
    // so matching it to the group is left to the card.
    QVERIFY(Storage().GetShare(share.FToken)->FGroups.at(0) != FA.FId);

    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      QCOMPARE(Ticked(AForm), QStringList{"A  (открытая)"});
      Click(AForm, "pbCancel");
    });
    QVERIFY(!TFormShareCard::EditShare(nullptr, share.FToken));
  }

  void ManySharesGetOneSetOfGroups() {
    const TShare one = NewShare("one.txt", {FA.FId, FB.FId});
    const TShare two = NewShare("two.txt", {FB.FId, FC.FId});
    // The token in the middle belongs to no share. It still counts in the title, which says 3, but
    // gets no groups.
    const std::vector<std::string> tokens{one.FToken, "gone-token", two.FToken};
    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      QCOMPARE(AForm->windowTitle(), QStringLiteral("Группы доступа: выбрано ресурсов — 3"));
      QCOMPARE(Child<QLabel>(AForm, "lblPath")->text(), QStringLiteral("3 ресурсов"));
      QVERIFY(!Child<QLineEdit>(AForm, "edTitle")->isEnabled());
      QVERIFY(Child<QLineEdit>(AForm, "edTitle")->text().isEmpty());
      QVERIFY(!Child<QPlainTextEdit>(AForm, "mmoDescription")->isEnabled());
      QVERIFY(!Child<QCheckBox>(AForm, "chkEnabled")->isVisible());
      QVERIFY(!Child<ui::TQrView>(AForm, "qrLink")->isVisible());
      QCOMPARE(AForm->width(), 560);
      QCOMPARE(Child<QLabel>(AForm, "lblHint")->text(),
               QStringLiteral("Отмеченные группы будут назначены всем выбранным ресурсам, прежняя "
                              "принадлежность заменяется."));
      // Only groups common to the existing shares are ticked: A and B against B and C leave B. The
      // missing share is passed over, otherwise nothing would be ticked.
      QCOMPARE(Ticked(AForm), QStringList{"B  (по паролю)"});
      Tick(AForm, "C", true);
      Click(AForm, "pbOk");  // no title needed here
    });
    QVERIFY(TFormShareCard::EditMany(nullptr, tokens));
    // Both shares end with the same set, so the first has lost A, which was not ticked.
    for (const std::string& token : {one.FToken, two.FToken})
      QCOMPARE(Sorted(Storage().GetShare(token)->FGroups), Sorted({FB.FId, FC.FId}));
  }

  void ManyWithNoShareLeftStillOpens() {
    OnNextModal("qv::ui::TFormShareCard", [&](QWidget* AForm) {
      // With no share left there are no common groups, so the list starts unticked; OK still
      // returns true.
      QVERIFY(Ticked(AForm).isEmpty());
      Tick(AForm, "A", true);
      Click(AForm, "pbOk");
    });
    QVERIFY(TFormShareCard::EditMany(nullptr, {"gone-1", "gone-2"}));
  }

  void QrCodeReadsBackAsTheLink() {
    const std::string link = "https://files.example.org:8443/s/AbCdEfGhJkLmNpQrStUvWx";
    ui::TQrView view(nullptr);
    view.resize(176, 176);
    view.SetText(link);
    const ui::TQrMatrix& m = view.Matrix();
    // The side of a QR code is 17 plus a multiple of 4, starting at 21.
    QVERIFY(m.Size >= 21 && (m.Size - 17) % 4 == 0);
    // The finder pattern's corner and the quiet zone around it.
    const QImage image = view.grab().toImage();
    // Whole pixels per module, with the rest split evenly as a margin. With 33 modules and a quiet
    // zone of 4, for example, 176 / 41 gives 4, the margin is 6, and the code starts at 6 + 16 =
    // 22.
    const int scale = 176 / (m.Size + 2 * ui::kQrQuietModules);
    const int origin = (176 - (m.Size + 2 * ui::kQrQuietModules) * scale) / 2 + ui::kQrQuietModules * scale;
    // Half a module inwards is the middle of the corner module, which is always dark in a finder
    // pattern. One module outwards lies in the quiet zone and must be white.
    QCOMPARE(QColor(image.pixel(origin + scale / 2, origin + scale / 2)), QColor(Qt::black));
    QCOMPARE(QColor(image.pixel(origin - scale, origin - scale)), QColor(Qt::white));

    const QString zbar = QStandardPaths::findExecutable("zbarimg");
    // The size and pixel checks have already run, so a machine without the decoder misses only the
    // reading back.
    if (zbar.isEmpty()) QSKIP("zbarimg is not installed");
    const QString png = FSandbox.Root() + "/qr.png";
    QVERIFY(image.save(png));
    QProcess decode;
    // With --raw the tool prints the bare content without the name of the code type; trimmed()
    // removes the line end after it.
    decode.start(zbar, {"--quiet", "--raw", png});
    QVERIFY(decode.waitForFinished(20000));
    QCOMPARE(QString::fromUtf8(decode.readAllStandardOutput()).trimmed(), QString::fromStdString(link));
  }
};

QTEST_MAIN(TShareCardTest)
#include "test_ui_sharecard.moc"
