/*
 * Exercises a list of hidden paths kept in memory and saved to a JSON file. Apart from the
 * accessor test, the lists are built on paths inside a sandbox that belongs to the fixture.
 * SetHidden both changes memory and writes the file, while Load replaces memory with what the file
 * holds, so a second list on the same path has to call Load before it sees earlier changes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Hidden.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::TSandbox;
namespace fs = std::filesystem;

namespace {

class HiddenTest : public ::testing::Test {
 protected:
  std::string File() const { return FSb.Path("data/hidden.json").string(); }
  TSandbox FSb;
};

}  // namespace

TEST_F(HiddenTest, KeysAreNormalisedAndFoldersHideWhatIsInside) {
  THiddenList list(File());
  list.Load();
  EXPECT_FALSE(list.IsHidden("/share/photos"));
  // Loading when there is no file gives an empty list and must not create one; the first SetHidden
  // does that.
  EXPECT_FALSE(fs::exists(File()));

  // The key is kept without the outer spaces and the last slash, with letters folded, so it
  // matches as "/share/photos".
  list.SetHidden("  /Share/Photos/ ", true);
  struct TCase {
    const char* Path;
    bool Hidden, Inside;
  };
  // Being inside needs a slash right after the key: "/Share/Photos 2" begins with the same letters
  // but goes on with a space, so it is not covered.
  const TCase cases[] = {
      {"/share/photos", true, true},
      {"/SHARE/PHOTOS/", true, true},
      {"/Share/Photos/2020/a.jpg", false, true},
      {"/Share/Photos 2", false, false},
      {"/Share", false, false},
      {"/Share/Photos\\2020", false, false},  // "\" is an ordinary character here
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(list.IsHidden(c.Path), c.Hidden);
    EXPECT_EQ(list.IsHiddenOrInside(c.Path), c.Inside);
  }
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(HiddenTest, OnlyAsciiLettersAreFolded) {
  THiddenList list(File());
  list.SetHidden("/Фото/Лето", true);
  EXPECT_TRUE(list.IsHidden("/Фото/Лето"));
  EXPECT_FALSE(list.IsHidden("/фото/лето"));
  EXPECT_TRUE(list.IsHiddenOrInside("/Фото/Лето/🌊 пляж.jpg"));
  list.SetHidden("/a\\B", true);
  EXPECT_TRUE(list.IsHidden("/A\\b"));
  EXPECT_FALSE(list.IsHidden("/a/b"));
}

TEST_F(HiddenTest, ChangesAreSavedAndReadBack) {
  {
    // The inner scope ends this list before the file is read, so the checks below rest on what
    // reached the disk.
    THiddenList list(File());
    list.SetHidden("/x/Hidden Folder", true);
    list.SetHidden("/x/.dotfile", true);
    list.SetHidden("/x/gone", true);
    list.SetHidden("/x/gone", false);
  }
  const std::string text = TSandbox::ReadAll(File());
  EXPECT_EQ(text.rfind(kUtf8Bom, 0), 0u);
  EXPECT_NE(text.find("{\n  \"hidden\": [\n    \""), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(File() + ".tmp"));

  THiddenList again(File());
  again.Load();
  EXPECT_EQ(again.Count(), 2);
  EXPECT_TRUE(again.IsHidden("/X/HIDDEN FOLDER"));
  EXPECT_TRUE(again.IsHidden("/x/.dotfile"));
  EXPECT_FALSE(again.IsHidden("/x/gone"));

  // Unhiding what is not hidden still writes the file.
  fs::remove(File());
  again.SetHidden("/never/hidden", false);
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_EQ(again.Count(), 2);
}

TEST_F(HiddenTest, BrokenFilesLoadWhatTheyCanAndNeverThrow) {
  struct TCase {
    const char* Text;
    int Count;
  };
  // In the last row the number 7 is not dropped: it counts beside the two strings, which gives 3.
  const TCase cases[] = {
      {"not json at all", 0},
      {"[\"/a\"]", 0},
      {R"({"hidden":"/a"})", 0},
      {R"({"other":["/a"]})", 0},
      {"\xEF\xBB\xBF{\"hidden\":[\" /A/B/ \", 7, \"/c\"]}", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    THiddenList list(File());
    // An entry made before Load must vanish even when the text is unusable, so the expected count
    // is 0 and not 1.
    list.SetHidden("/before/load", true);
    FSb.Write("data/hidden.json", c.Text);
    EXPECT_NO_THROW(list.Load());
    EXPECT_EQ(list.Count(), c.Count);
    if (c.Count == 3) {
      EXPECT_TRUE(list.IsHidden("/a/b")) << "elements are normalised again on reading";
    }
    list.SetHidden("/after", true);
    EXPECT_TRUE(list.IsHidden("/after"));
    EXPECT_EQ(list.Count(), c.Count + 1);
  }

  // A file that cannot be written is swallowed too; memory stays in force.
  fs::create_directories(FSb.Path("blocked/hidden.json.tmp"));
  // A directory already sits at the temporary name, so the save cannot open its file there.
  THiddenList blocked(FSb.Path("blocked/hidden.json").string());
  EXPECT_NO_THROW(blocked.SetHidden("/z", true));
  EXPECT_TRUE(blocked.IsHidden("/z"));
}

TEST_F(HiddenTest, AccessorUsesTheDataDirectory) {
  SetDataDirectoryOverride(FSb.Root().string());
  EXPECT_EQ(HiddenList().FileName(), (FSb.Root() / "hidden.json").string());
  EXPECT_EQ(&HiddenList(), &HiddenList());
}
