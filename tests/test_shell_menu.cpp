// File-manager menu entries and the autostart entry in a temporary HOME:
// written, read back, run, refreshed after the program moved, removed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/ShellMenu.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::test::TSandbox;

namespace {

// Each test works in a temporary home, so the real menus and autostart folder of whoever runs it
// are not touched. The environment and the shell texts belong to the whole process, so SetUp saves
// the former and TearDown puts both back.
class ShellMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // The optional keeps a variable that was not set apart from one that was empty, and the
      // value is copied before setenv can overwrite it.
      FOld.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // With HOME inside the sandbox and both XDG variables removed, the default folders below HOME
    // apply.
    fs::create_directories(FBox.Path("home"));
    ::setenv("HOME", FBox.Path("home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    // Without this the language chosen by one test would carry over into the next.
    SetShellTexts(TShellTexts());
    for (const auto& [name, value] : FOld) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // A stand-in for the program that records how it was called.
  fs::path FakeProgram(const std::string& AFolder) {
    // The shell's printf repeats its format for each argument, so a call leaves one line in
    // "calls" with a bar after each argument. A call with /add and /tmp leaves "/add|/tmp|". Lines
    // are appended, so several runs can be checked together.
    const fs::path exe =
        FBox.Write(AFolder + "/quenvale", "#!/bin/sh\nprintf '%s|' \"$@\" >>'" + FBox.Path("calls").string() +
                                              "'\necho >>'" + FBox.Path("calls").string() + "'\n");
    // The menu script starts this file directly, which needs the execute permission.
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  static bool Contains(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
  }

  // The texts the desktop window hands over when it speaks AOwner.
  static TShellTexts TwoLanguages(const std::string& AOwner) {
    // Only the English texts are filled in. The Russian ones that the tests expect beside them
    // come from the tested code's own texts.
    TShellTexts texts;
    texts.Language = AOwner;
    texts.MenuText["en"] = "Share with Quenvale";
    texts.AutoRunComment["en"] = "Quenvale file server in the notification area";
    return texts;
  }

  TSandbox FBox;
  std::vector<std::pair<std::string, std::optional<std::string>>> FOld;
};

TEST_F(ShellMenuTest, InstallWritesThreeEntriesThatRunTheProgramWithAdd) {
  // The folder name has a space, quotes and a dollar sign, each of which would break the command
  // if it were written unquoted.
  const fs::path exe = FakeProgram("my \"apps\" $x");
  // The old text must be gone after a success, so a caller can trust an empty error.
  std::string error = "old";
  ASSERT_FALSE(ShellMenuInstalled());
  EXPECT_EQ(ShellMenuIcon(), "");
  ASSERT_TRUE(InstallShellMenu(exe.string(), error)) << error;
  EXPECT_EQ(error, "");
  const std::vector<std::string> files = ShellMenuFiles();
  const std::string home = FBox.Path("home").string();
  // The order matters as well: the tests take the Nautilus script as entry 0, the Dolphin menu as
  // 1 and the Nemo action as 2.
  ASSERT_EQ(files,
            (std::vector<std::string>{home + "/.local/share/nautilus/scripts/Поделиться через Quenvale",
                                      home + "/.local/share/kio/servicemenus/quenvale-share.desktop",
                                      home + "/.local/share/nemo/actions/quenvale-share.nemo_action"}));
  for (const std::string& file : files) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(ShellMenuInstalled());
  EXPECT_EQ(ShellMenuIcon(), "quenvale");

  // The Nautilus script runs the program once per selected path, and for
  // the open folder when nothing is selected.
  EXPECT_NE(fs::status(files[0]).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The script is started from the sandbox root, the folder it has to report when nothing is
  // selected. The file name holds a quote, double quotes and $HOME, which must arrive unexpanded.
  const std::string run =
      "cd '" + FBox.Root().string() + "' && '" + files[0] + "' 'it'\\''s a \"file\" $HOME.txt' /tmp";
  ASSERT_EQ(std::system(run.c_str()), 0);
  const std::string noSelection = "cd '" + FBox.Root().string() + "' && '" + files[0] + "'";
  ASSERT_EQ(std::system(noSelection.c_str()), 0);
  // Two selected paths give two calls and the run without a selection gives a third, so the record
  // has exactly three lines in that order.
  EXPECT_EQ(TSandbox::ReadAll(FBox.Path("calls")),
            "/add|it's a \"file\" $HOME.txt|\n/add|/tmp|\n/add|" + FBox.Root().string() + "|\n");

  // Dolphin and Nemo: desktop-entry quoting of the program path.
  const std::string dolphin = TSandbox::ReadAll(files[1]);
  EXPECT_TRUE(Contains(dolphin, "Name=Поделиться через Quenvale\n")) << dolphin;
  // Two layers of escaping meet here. The file holds two backslashes before each inner quote and
  // before the dollar sign; reading the value turns them into one, and the quoting rule of Exec
  // then takes that one away.
  EXPECT_TRUE(Contains(dolphin,
                       "Exec=\"" + FBox.Root().string() + "/my \\\\\"apps\\\\\" \\\\$x/quenvale\" /add %f\n"))
      << dolphin;
  EXPECT_TRUE(Contains(dolphin, "Icon=quenvale\n"));
  EXPECT_NE(fs::status(files[1]).permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string nemo = TSandbox::ReadAll(files[2]);
  // The name must directly follow the group header, so it belongs to that group and not to another
  // one in the file.
  EXPECT_TRUE(Contains(nemo, "[Nemo Action]\nName=Поделиться через Quenvale\n")) << nemo;
  // Nemo gets %F where Dolphin got %f, and Selection=s limits the action to a single selected
  // item.
  EXPECT_TRUE(Contains(nemo, "/add %F\n"));
  EXPECT_TRUE(Contains(nemo, "Selection=s\n"));

  // Installing twice rewrites the same files.
  ASSERT_TRUE(InstallShellMenu(exe.string(), error)) << error;
  // Equal text shows that the second run replaced the file and did not append to it.
  EXPECT_EQ(TSandbox::ReadAll(files[1]), dolphin);
}

TEST_F(ShellMenuTest, RefreshFollowsTheProgramAndItsIcon) {
  const fs::path old = FakeProgram("old");
  std::string error;
  // The program calls refresh without knowing whether the user wants the menu, so with no entries
  // present it must leave things as they are.
  RefreshShellMenu(old.string());
  EXPECT_FALSE(ShellMenuInstalled()) << "refresh installs nothing";
  ASSERT_TRUE(InstallShellMenu(old.string(), error)) << error;

  // Moved: every entry now starts the new path.
  const fs::path moved = FakeProgram("new place");
  RefreshShellMenu(moved.string());
  // Both checks are needed: the new path must be there and no line may still start the old one.
  for (const std::string& file : ShellMenuFiles()) {
    const std::string text = TSandbox::ReadAll(file);
    EXPECT_TRUE(Contains(text, "new place/quenvale")) << file;
    EXPECT_FALSE(Contains(text, "/old/quenvale")) << file;
  }

  // An icon placed beside the program is picked up, and dropped again.
  const fs::path icon = FBox.Write("new place/quenvale.png", "png");
  // The icon is looked for in the program's own folder under its name with .png, and its full path
  // is what goes into the entries.
  EXPECT_EQ(MenuIconPath(moved.string()), icon.string());
  RefreshShellMenu(moved.string());
  EXPECT_EQ(ShellMenuIcon(), icon.string());
  EXPECT_TRUE(Contains(TSandbox::ReadAll(ShellMenuFiles()[2]), "Icon-Name=" + icon.string()));
  fs::remove(icon);
  RefreshShellMenu(moved.string());
  // With the picture gone the entries fall back to the icon name "quenvale", so they do not point
  // at a deleted file.
  EXPECT_EQ(ShellMenuIcon(), "quenvale");
}

TEST_F(ShellMenuTest, RemoveDeletesEveryEntryAndSucceedsWhenNothingIsThere) {
  std::string error = "old";
  // Removing what was never installed counts as success and clears the old error text.
  EXPECT_TRUE(RemoveShellMenu(error));
  EXPECT_EQ(error, "");
  ASSERT_TRUE(InstallShellMenu(FakeProgram("bin").string(), error)) << error;
  EXPECT_TRUE(RemoveShellMenu(error)) << error;
  // ShellMenuFiles lists the places where entries belong whether or not they exist, so it can
  // still be used after the removal.
  for (const std::string& file : ShellMenuFiles()) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(ShellMenuInstalled());
  // A folder where a file must go cannot be written over.
  fs::create_directories(ShellMenuFiles()[0] + "/blocked");
  // A folder with something in it now stands at the script's path, so the write has to fail and
  // the error has to say so.
  EXPECT_FALSE(InstallShellMenu(FakeProgram("bin").string(), error));
  EXPECT_TRUE(Contains(error, "Не удалось записать файл ")) << error;
}

TEST_F(ShellMenuTest, AutoRunEntryStartsTheProgramInTheTray) {
  // A percent sign starts a field code in an Exec line, so it has to be doubled: "apps 100%"
  // becomes "apps 100%%".
  const fs::path exe = FakeProgram("apps 100%");
  EXPECT_FALSE(AutoRunEnabled());
  EXPECT_TRUE(SetAutoRun(exe.string(), false)) << "off when absent succeeds";
  ASSERT_TRUE(SetAutoRun(exe.string(), true));
  EXPECT_TRUE(AutoRunEnabled());
  EXPECT_EQ(AutoRunFile(), FBox.Path("home").string() + "/.config/autostart/quenvale-tray.desktop");
  const std::string entry = TSandbox::ReadAll(AutoRunFile());
  EXPECT_TRUE(Contains(entry, "Exec=\"" + FBox.Root().string() + "/apps 100%%/quenvale\" /tray\n")) << entry;
  // The desktop validator is an optional tool; where it is not installed the check is skipped and
  // the test does not fail.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    const std::string check = "desktop-file-validate '" + AutoRunFile() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
  ASSERT_TRUE(SetAutoRun(exe.string(), false));
  EXPECT_FALSE(AutoRunEnabled());

  // The XDG folders are honoured when set.
  ::setenv("XDG_CONFIG_HOME", FBox.Path("cfg").c_str(), 1);
  // The folder cfg does not exist yet, so switching autostart on must also create the folders on
  // the way to the entry.
  ASSERT_TRUE(SetAutoRun(exe.string(), true));
  EXPECT_TRUE(fs::exists(FBox.Path("cfg/autostart/quenvale-tray.desktop")));
}

TEST_F(ShellMenuTest, EntriesSpeakEveryLanguageAndTheScriptFollowsTheOwners) {
  const fs::path exe = FakeProgram("bin");
  const std::string scripts = FBox.Path("home").string() + "/.local/share/nautilus/scripts/";
  std::string error;
  // No texts have been handed over yet, so the script gets its Russian name.
  ASSERT_TRUE(InstallShellMenu(exe.string(), error)) << error;
  ASSERT_TRUE(fs::exists(scripts + "Поделиться через Quenvale"));

  // An English owner: a start renames the script; the desktop entries carry
  // English as the plain key and Russian beside it.
  SetShellTexts(TwoLanguages("en"));
  EXPECT_TRUE(ShellMenuInstalled()) << "installed under the other language's name";
  // The list follows the current language at once, while the file on disk keeps its old name until
  // the refresh below.
  EXPECT_EQ(ShellMenuFiles()[0], scripts + "Share with Quenvale");
  RefreshShellMenu(exe.string());
  EXPECT_TRUE(fs::exists(scripts + "Share with Quenvale"));
  EXPECT_FALSE(fs::exists(scripts + "Поделиться через Quenvale")) << "one entry, not two";
  const std::string both = "Name=Share with Quenvale\nName[ru]=Поделиться через Quenvale\n";
  // The plain key and the Russian one are checked as one piece right after the group header, which
  // fixes their order and place.
  EXPECT_TRUE(Contains(TSandbox::ReadAll(ShellMenuFiles()[1]), "[Desktop Action quenvaleShare]\n" + both));
  const std::string nemo = TSandbox::ReadAll(ShellMenuFiles()[2]);
  EXPECT_TRUE(Contains(nemo, "[Nemo Action]\n" + both +
                                 "Comment=Share with Quenvale\nComment[ru]=Поделиться через Quenvale\n"))
      << nemo;
  ASSERT_TRUE(SetAutoRun(exe.string(), true));
  const std::string entry = TSandbox::ReadAll(AutoRunFile());
  // Autostart uses its own English comment, and its Name is the program's name without a
  // translated line.
  EXPECT_TRUE(Contains(entry,
                       "Name=Quenvale\nComment=Quenvale file server in the notification area\n"
                       "Comment[ru]=Файловый сервер Quenvale в области уведомлений\n"))
      << entry;
  // The service menu's Type=Service is KDE's own and fails the validator.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    const std::string check = "desktop-file-validate '" + AutoRunFile() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }

  // Back to Russian: renamed again; removing takes whichever name is there.
  SetShellTexts(TwoLanguages("ru"));
  // Changing the texts alone renames nothing; the refresh does, and it has to take away the script
  // under the other name.
  RefreshShellMenu(exe.string());
  EXPECT_TRUE(fs::exists(scripts + "Поделиться через Quenvale"));
  EXPECT_FALSE(fs::exists(scripts + "Share with Quenvale"));
  EXPECT_TRUE(Contains(TSandbox::ReadAll(ShellMenuFiles()[1]), both)) << "the plain key stays English";
  // Errors come in the owner's language too.
  TShellTexts english = TwoLanguages("en");
  english.CannotWrite = "Could not write the file ";
  SetShellTexts(english);
  // Only the English script name is blocked. The failure therefore shows that the install writes
  // under the current owner's name.
  fs::create_directories(scripts + "Share with Quenvale/blocked");
  EXPECT_FALSE(InstallShellMenu(exe.string(), error));
  EXPECT_TRUE(Contains(error, "Could not write the file ")) << error;
  fs::remove_all(scripts + "Share with Quenvale");
  SetShellTexts(TwoLanguages("ru"));
  // Now the script lies there under both names, and removing with Russian texts must delete the
  // English copy too.
  fs::copy_file(scripts + "Поделиться через Quenvale", scripts + "Share with Quenvale");
  ASSERT_TRUE(RemoveShellMenu(error)) << error;
  EXPECT_FALSE(ShellMenuInstalled());
  // An empty folder proves more than ShellMenuInstalled does: no script is left under any name.
  EXPECT_TRUE(fs::is_empty(scripts));
}

}  // namespace
