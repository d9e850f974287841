// The groups dialog against a private share store: create, save (the
// password cases, the login clash, levels, rights, addresses), delete and
// what Execute reports.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include "core/Security.h"
#include "core/Storage.h"
#include "support/DialogTestKit.h"
#include "support/ModalDriver.h"
#include "ui/GroupsForm.h"
#include "ui/PaintedButton.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;
using qv::ui::TFormGroups;

namespace {

// The status line is the dialog's own account of the last action, so the tests compare its full
// text; a change of wording in the form has to be repeated here.
QString State(QWidget* AForm) {
  return Child<QLabel>(AForm, "lblState")->text();
}

// Turns a group id into a list row by its position in the store, so it relies on the dialog
// listing groups in the order GroupList() returns them. Changing the current row makes the form
// load that group's fields, which the tests read or overwrite straight afterwards. An id that is
// not in the store leaves the selection as it was.
void Select(QWidget* AForm, const std::string& AId) {
  auto* list = Child<QListWidget>(AForm, "lbGroups");
  const auto groups = Storage().GroupList();
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i].FId == AId) list->setCurrentRow(static_cast<int>(i));
}

// Removes every group but the public one and every share.
void ResetStore() {
  // Shares go before groups, because deleting a group moves its shares to the public one and that
  // would be wasted work here. Both loops delete while they iterate, so they need lists that do
  // not change along with the store.
  for (const TShare& share : Storage().ShareList()) Storage().DeleteShare(share.FToken);
  // The public group stays, so every test starts from a list of exactly one group and the counts
  // below include it.
  for (const TGroup& group : Storage().GroupList())
    if (group.FId != kPublicGroupId) Storage().DeleteGroup(group.FId);
}

}  // namespace

// Each test prepares groups in the process-wide store, opens a form on top of them, drives the
// widgets by object name and then reads the result back from the store as well as from the form.
// Answers to modal boxes have to be queued before the click that opens them, because that click
// does not return until the box has closed. The sandbox is a member, so it is in place before the
// first slot runs and outlives the last.
class TGroupsTest : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;

 private slots:
  // Qt Test calls this before each test function, so groups left behind by a failed test do not
  // disturb the next one.
  void init() { ResetStore(); }

  void OpensOnTheFirstGroupAndGuardsPublic() {
    TFormGroups form;
    form.show();
    auto* list = Child<QListWidget>(&form, "lbGroups");
    QCOMPARE(form.size(), QSize(720, 470));
    QCOMPARE(form.windowTitle(), QStringLiteral("Группы доступа"));
    QCOMPARE(list->count(), 1);
    QVERIFY(list->item(0)->text().endsWith(QStringLiteral("  ·  открытая")));
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(State(&form), QStringLiteral("Открытая группа: ресурсы доступны без пароля."));
    QVERIFY(!Child<ui::TPaintedButton>(&form, "pbDelete")->isEnabled());
    QVERIFY(!Child<QCheckBox>(&form, "chkClearPassword")->isEnabled());
    QCOMPARE(Child<QComboBox>(&form, "cbLevel")->count(), 3);

    // The handler refuses the public group even when called directly.
    auto log = std::make_shared<TModalLog>();
    // Yes is the dangerous answer: if the guard were missing, the group would really be deleted,
    // and both the log and the store would show it.
    AnswerEveryBox(QMessageBox::Yes, log);
    // The button is disabled and would swallow a click, so the handler is called by name. The name
    // is looked up at run time and must stay that of a slot or invokable method.
    QMetaObject::invokeMethod(&form, "pbDeleteClick", Qt::DirectConnection);
    // Gives a box opened a little later time to appear and be logged before the automatic answers
    // stop.
    QTest::qWait(50);
    StopAnswering();
    QCOMPARE(log->Count(), 0);
    QVERIFY(Storage().GetGroup(kPublicGroupId).has_value());
    QVERIFY(!form.Changed());
  }

  void CreatesAGroupFromTheInputBox() {
    TFormGroups form;
    form.show();
    AnswerNextInput(QStringLiteral("  Семья  "));
    Click(&form, "pbAdd");
    QVERIFY(form.Changed());
    // A local copy of the list; the pointer taken below points into it, so it has to stay alive
    // until the last check.
    const auto groups = Storage().GroupList();
    QCOMPARE(groups.size(), std::size_t(2));
    const TGroup* made = nullptr;
    for (const TGroup& g : groups)
      if (g.FId != kPublicGroupId) made = &g;
    QVERIFY(made);
    QCOMPARE(made->FName, std::string("Семья"));
    // A new group begins open: no password, browse and download allowed, upload not.
    QVERIFY(made->FIsPublic);
    QVERIFY(made->FPasswordHash.empty());
    QVERIFY(made->FRights == (TGroupRights{TGroupRight::grBrowse, TGroupRight::grDownload}));
    QCOMPARE(Child<QLineEdit>(&form, "edName")->text(), QStringLiteral("Семья"));
    QCOMPARE(State(&form), QStringLiteral("Группа создана. Задайте логин, пароль и уровень доступа."));
    QVERIFY(Child<ui::TPaintedButton>(&form, "pbDelete")->isEnabled());

    // Cancelled or blank: nothing.
    for (bool cancel : {true, false}) {
      // A fresh form starts with Changed() false, so the earlier creation cannot hide a wrong
      // report. Two groups remain, the public one and the one made above.
      TFormGroups again;
      again.show();
      AnswerNextInput(QStringLiteral("   "), cancel);
      Click(&again, "pbAdd");
      QVERIFY(!again.Changed());
      QCOMPARE(Storage().GroupList().size(), std::size_t(2));
    }
  }

  // The cases share one group and run in order, each starting from what the previous one saved:
  // old-secret is kept, replaced by new-secret, then by three spaces, then dropped, and finally
  // set to again. Reordering the table changes what each row proves.
  void SavesTheFieldsWithEveryPasswordCase() {
    const TGroup group =
        Storage().AddGroup("Друзья", true, "old-secret", TGroupRights{TGroupRight::grBrowse});
    struct TCase {
      const char* Name;
      QString Password;
      bool Clear;
      std::string Works;  // a password that must verify afterwards, "" = none
    };
    const TCase cases[] = {
        {"empty keeps", "", false, "old-secret"},
        {"typed replaces", "new-secret", false, "new-secret"},
        {"spaces are a password", "   ", false, "   "},
        {"clear drops it", "", true, ""},
        {"typed wins over clear", "again", true, "again"},
    };
    for (const TCase& c : cases) {
      TFormGroups form;
      form.show();
      Select(&form, group.FId);
      QCOMPARE(Child<QLineEdit>(&form, "edName")->text(), QStringLiteral("Друзья"));
      // True for the first four cases and false for the last, which follows the one that dropped
      // the password.
      const bool hadPassword = !Storage().GetGroup(group.FId)->FPasswordHash.empty();
      QCOMPARE(Child<QCheckBox>(&form, "chkClearPassword")->isEnabled(), hadPassword);
      if (hadPassword)
        QCOMPARE(State(&form), QStringLiteral("Вход по паролю. Пустое поле пароля — оставить прежний."));
      Child<QLineEdit>(&form, "edPassword")->setText(c.Password);
      // The last case starts without a password and so with a disabled box; enabling it by hand
      // lets a ticked box and a typed password meet in one save.
      Child<QCheckBox>(&form, "chkClearPassword")->setEnabled(true);
      Child<QCheckBox>(&form, "chkClearPassword")->setChecked(c.Clear);
      // Name and login are typed with padding and must be stored trimmed, unlike the password,
      // where spaces count.
      Child<QLineEdit>(&form, "edName")->setText(QStringLiteral("  Друзья  "));
      Child<QLineEdit>(&form, "edLogin")->setText(QStringLiteral(" friends "));
      Child<QComboBox>(&form, "cbLevel")->setCurrentIndex(1);
      Child<QCheckBox>(&form, "chkBrowse")->setChecked(true);
      Child<QCheckBox>(&form, "chkDownload")->setChecked(false);
      // The text has two addresses among blank lines and stray spaces; lines are trimmed and the
      // blank ones dropped, which leaves two entries.
      Child<QPlainTextEdit>(&form, "mmoIPs")
          ->setPlainText(QStringLiteral(" 10.0.0.1 \n\n192.168.1.0/24\n  \n"));
      Click(&form, "pbSave");
      QVERIFY2(form.Changed(), c.Name);
      QCOMPARE(State(&form), QStringLiteral("Сохранено."));

      const TGroup saved = *Storage().GetGroup(group.FId);
      QCOMPARE(saved.FName, std::string("Друзья"));
      QCOMPARE(saved.FLogin, std::string("friends"));
      QCOMPARE(int(saved.FLevel), 2);
      QVERIFY(saved.FRights == TGroupRights{TGroupRight::grBrowse});
      QCOMPARE(saved.FIPWhitelist, (std::vector<std::string>{"10.0.0.1", "192.168.1.0/24"}));
      if (c.Works.empty()) {
        QVERIFY2(saved.FPasswordHash.empty(), c.Name);
      } else {
        // The store keeps a salted hash, so the password can only be checked by verifying it, not
        // by comparing text.
        QVERIFY2(VerifyPassword(c.Works, saved.FPasswordSalt, saved.FPasswordHash), c.Name);
      }
      // The fields show the saved group again, password field cleared.
      QVERIFY(Child<QLineEdit>(&form, "edPassword")->text().isEmpty());
      QCOMPARE(Child<QLineEdit>(&form, "edName")->text(), QStringLiteral("Друзья"));
    }
  }

  void LevelsAndRightsRoundTrip() {
    const TGroup group = Storage().AddGroup("Уровни", true, "", {});
    // Combo index 0, 1, 2 is stored as level 1, 2, 3. The rights differ in each round: browse
    // alone, download alone, then all three, so a save must also take away rights left from the
    // round before.
    for (int index : {0, 1, 2}) {
      TFormGroups form;
      form.show();
      Select(&form, group.FId);
      Child<QComboBox>(&form, "cbLevel")->setCurrentIndex(index);
      Child<QCheckBox>(&form, "chkBrowse")->setChecked(index != 1);
      Child<QCheckBox>(&form, "chkDownload")->setChecked(index != 0);
      Child<QCheckBox>(&form, "chkUpload")->setChecked(index == 2);
      Click(&form, "pbSave");
      const TGroup saved = *Storage().GetGroup(group.FId);
      QCOMPARE(int(saved.FLevel), index + 1);
      QCOMPARE(saved.FRights.Has(TGroupRight::grBrowse), index != 1);
      QCOMPARE(saved.FRights.Has(TGroupRight::grDownload), index != 0);
      QCOMPARE(saved.FRights.Has(TGroupRight::grUpload), index == 2);

      // Shown again as saved, so a later save keeps the upload right.
      TFormGroups shown;
      // A second form takes its values from the store, not from the widgets just set.
      shown.show();
      Select(&shown, group.FId);
      QCOMPARE(Child<QComboBox>(&shown, "cbLevel")->currentIndex(), index);
      QCOMPARE(Child<QCheckBox>(&shown, "chkUpload")->isChecked(), index == 2);
    }
  }

  void ALoginClashSavesNothing() {
    const TGroup anna = Storage().AddGroup("Анна", true, "", {});
    QVERIFY(Storage().SetGroupAccount(anna.FId, "anna", 2));
    const TGroup other = Storage().AddGroup("Другие", true, "", {});

    TFormGroups form;
    form.show();
    Select(&form, other.FId);
    Child<QLineEdit>(&form, "edName")->setText(QStringLiteral("Переименованная"));
    // Differs from the taken login only in case, so the check has to ignore case. Name and
    // password are changed in the same save to show that nothing is written in part.
    Child<QLineEdit>(&form, "edLogin")->setText(QStringLiteral("ANNA"));
    Child<QLineEdit>(&form, "edPassword")->setText(QStringLiteral("pw"));
    auto log = std::make_shared<TModalLog>();
    AnswerNextBox(QMessageBox::Ok, log);
    Click(&form, "pbSave");
    QCOMPARE(log->Texts, QStringList{QStringLiteral("Такой логин уже занят другой группой.")});
    const TGroup kept = *Storage().GetGroup(other.FId);
    QCOMPARE(kept.FName, std::string("Другие"));
    QVERIFY(kept.FLogin.empty());
    QVERIFY(kept.FPasswordHash.empty());
    QVERIFY(!form.Changed());
    // The fields stay as typed.
    QCOMPARE(Child<QLineEdit>(&form, "edName")->text(), QStringLiteral("Переименованная"));

    // An empty name is refused before anything else.
    Child<QLineEdit>(&form, "edName")->setText(QStringLiteral("   "));
    // A login nobody uses, so the blank name is the one reason left to refuse.
    Child<QLineEdit>(&form, "edLogin")->setText(QStringLiteral("free"));
    AnswerNextBox(QMessageBox::Ok, log);
    Click(&form, "pbSave");
    QCOMPARE(log->Texts.last(), QStringLiteral("Название группы не может быть пустым."));
    QVERIFY(Storage().GetGroup(other.FId)->FLogin.empty());
  }

  void DeleteMovesFirstGroupSharesToPublic() {
    const TGroup a = Storage().AddGroup("A", true, "", {});
    const TGroup b = Storage().AddGroup("B", true, "", {});
    const QString file1 = FSandbox.Write("files/one.txt", "1");
    const QString file2 = FSandbox.Write("files/two.txt", "2");
    const TShare first = Storage().AddShare(file1.toStdString(), a.FId, "one");
    const TShare second = Storage().AddShare(file2.toStdString(), b.FId, "two");
    // The order matters: the first group in the list is what GroupId() returns. This share has B
    // first and A second, so deleting A must leave it in B, while the other share has A alone and
    // falls back to public.
    Storage().SetShareGroups(second.FToken, {b.FId, a.FId});

    TFormGroups form;
    form.show();
    Select(&form, a.FId);
    auto log = std::make_shared<TModalLog>();
    // Declining comes first, on the same form, to show that the question alone changes nothing.
    AnswerNextBox(QMessageBox::No, log);
    Click(&form, "pbDelete");
    QCOMPARE(log->Texts, QStringList{QStringLiteral("Удалить группу? Её ресурсы станут публичными.")});
    QVERIFY(Storage().GetGroup(a.FId).has_value());
    QVERIFY(!form.Changed());

    AnswerNextBox(QMessageBox::Yes, log);
    Click(&form, "pbDelete");
    QVERIFY(!Storage().GetGroup(a.FId).has_value());
    QVERIFY(form.Changed());
    QCOMPARE(State(&form), QStringLiteral("Группа удалена, её ресурсы переведены в публичную."));
    QCOMPARE(Storage().GetShare(first.FToken)->GroupId(), std::string(kPublicGroupId));
    QCOMPARE(Storage().GetShare(second.FToken)->GroupId(), b.FId);
    QCOMPARE(Child<QListWidget>(&form, "lbGroups")->count(), 2);
  }

  void ExecuteReportsAChangeAfterTheCloseBox() {
    const TGroup g = Storage().AddGroup("Закрыть", true, "", {});
    // Execute blocks in its own modal loop, so the handler is registered beforehand and found by
    // the full class name. The group captured by reference is still alive then, since the handler
    // runs inside Execute.
    OnNextModal("qv::ui::TFormGroups", [&](QWidget* AForm) {
      Select(AForm, g.FId);
      Child<QLineEdit>(AForm, "edName")->setText(QStringLiteral("Закрыто"));
      Click(AForm, "pbSave");
      AForm->close();
    });
    QVERIFY(TFormGroups::Execute(nullptr));
    QCOMPARE(Storage().GetGroup(g.FId)->FName, std::string("Закрыто"));

    // Closing without a save must report no change, even though the previous run in this test
    // reported one.
    OnNextModal("qv::ui::TFormGroups", [](QWidget* AForm) { Click(AForm, "pbClose"); });
    QVERIFY(!TFormGroups::Execute(nullptr));
  }
};

// The class with Q_OBJECT is declared in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(TGroupsTest)
#include "test_ui_groups.moc"
