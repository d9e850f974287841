/*
 * Runs the folder indexer over small trees made in a sandbox and compares counts, total size and
 * preview names. IndexPath takes a path, a flag saying whether it is a folder, a preview limit and
 * an item limit. CollectPreviews is the separate, bounded search that supplies previews when the
 * main walk has none, as with audio. The sizes of the written texts matter, since the expected
 * totals are sums of them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Index.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::TSandbox;
using Paths = std::vector<std::string>;

namespace {

// A share-like tree with awkward names: Cyrillic, spaces, emoji, dotfiles.
// Names are chosen so that files sort before subfolders at the top.
void MakeGallery(const TSandbox& ASb) {
  // In UTF-8 "Ф" starts with byte D0 and "ъ" with D1, so byte order puts these files before the
  // subfolders written below.
  for (int i = 0; i < 10; ++i)
    ASb.Write("gallery/Фото " + std::to_string(i) + " 🌊.jpg", std::string(100, 'x'));
  // Neither dot name may show in the results: the file itself is skipped, and so is an image
  // inside a dot folder.
  ASb.Write("gallery/.cover.jpg", "hidden");
  ASb.Write("gallery/.git/HEAD.png", "hidden");
  for (int i = 0; i < 5; ++i) ASb.Write("gallery/ъ sub " + std::to_string(i) + "/clip.mp4", "vvvv");
}

}  // namespace

TEST(Index, FolderOfImagesStopsEnteringSubfoldersOncePreviewsAreFull) {
  TSandbox sb;
  MakeGallery(sb);
  TIndexResult r = IndexPath(sb.Path("gallery").string(), true, kSharePreviewLimit, kShareItemLimit);
  EXPECT_EQ(r.Files, 10);
  EXPECT_EQ(r.Images, 10);
  EXPECT_EQ(r.Folders, 5);
  EXPECT_EQ(r.Videos, 0) << "subfolders are counted but not entered";
  // Ten images of 100 bytes; the dot files and the clips in the subfolders add nothing.
  EXPECT_EQ(r.TotalSize, 1000);
  EXPECT_EQ(r.Previews, (Paths{"Фото 0 🌊.jpg", "Фото 1 🌊.jpg", "Фото 2 🌊.jpg", "Фото 3 🌊.jpg"}));
}

TEST(Index, WalkEntersSubfoldersWhilePreviewsAreMissing) {
  TSandbox sb;
  sb.Write("share/a dir/мультфильм.mkv", "12345");
  sb.Write("share/a dir/notes.txt", "12");
  sb.Write("share/b dir/c/photo.PNG", "1");
  sb.Write("share/readme.md", "123");
  // Only two files here can fill the four preview slots, so the walk never has a reason to stay
  // out of a subfolder. Folders are "a dir", "b dir" and "b dir/c", and the size is 5 + 2 + 1 + 3
  // = 11.
  TIndexResult r = IndexPath(sb.Path("share").string(), true, 4, 20000);
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Folders, 3);
  EXPECT_EQ(r.Videos, 1);
  EXPECT_EQ(r.Images, 1);
  EXPECT_EQ(r.TotalSize, 11);
  EXPECT_EQ(r.Previews, (Paths{"a dir/мультфильм.mkv", "b dir/c/photo.PNG"}));
}

TEST(Index, AudioOnlyFolderTakesPreviewsFromThePreviewSearch) {
  TSandbox sb;
  sb.Write("music/песня 1.mp3", "aaa");
  sb.Write("music/album/track 🎵.flac", "bb");
  sb.Write("music/.hidden.mp3", "c");
  TIndexResult r = IndexPath(sb.Path("music").string(), true, 4, 20000);
  EXPECT_EQ(r.Audios, 2);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Folders, 1);
  // Breadth-first within a folder: the top file before the subfolder's.
  EXPECT_EQ(r.Previews, (Paths{"песня 1.mp3", "album/track 🎵.flac"}));
}

TEST(Index, FileShares) {
  TSandbox sb;
  struct TCase {
    std::string Name;
    int Images, Videos, Audios;
    bool Preview;
  };
  // A PDF gets a preview without counting as image, video or audio. A dot file shared by its own
  // path still counts as one file, unlike one met during a folder walk.
  const TCase cases[] = {
      {"фильм 2024.mp4", 0, 1, 0, true}, {"snap 🙂.JPEG", 1, 0, 0, true}, {"song.ogg", 0, 0, 1, true},
      {"doc.pdf", 0, 0, 0, true},        {"notes.txt", 0, 0, 0, false},     {".dotfile", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto path = sb.Write(c.Name, std::string(37, 'z'));
    TIndexResult r = IndexPath(path.string(), false, 4, 20000);
    EXPECT_EQ(r.Files, 1);
    EXPECT_EQ(r.Folders, 0);
    EXPECT_EQ(r.TotalSize, 37);
    EXPECT_EQ(r.Images, c.Images);
    EXPECT_EQ(r.Videos, c.Videos);
    EXPECT_EQ(r.Audios, c.Audios);
    EXPECT_EQ(r.Previews, c.Preview ? Paths{c.Name} : Paths{});
  }
}

TEST(Index, PathsThatAreNotWhatTheFlagSaysGiveTheEmptyResult) {
  TSandbox sb;
  auto file = sb.Write("a.jpg", "x");
  std::filesystem::create_directories(sb.Path("dir"));
  // A file passed as a folder, a folder passed as a file, a missing path and an empty path must
  // all end in zeros, not in an exception.
  for (auto [path, folder] :
       {std::pair{file.string(), true}, std::pair{sb.Path("dir").string(), false},
        std::pair{sb.Path("missing").string(), true}, std::pair{std::string(), false}}) {
    SCOPED_TRACE(path);
    TIndexResult r = IndexPath(path, folder, 4, 20000);
    EXPECT_EQ(r.Files + r.Folders, 0);
    EXPECT_EQ(r.TotalSize, 0);
    EXPECT_TRUE(r.Previews.empty());
  }
}

TEST(Index, ItemLimitAndDepthBoundTheWalk) {
  TSandbox sb;
  for (int i = 0; i < 30; ++i) sb.Write("many/f" + std::to_string(100 + i) + ".txt", "1");
  TIndexResult r = IndexPath(sb.Path("many").string(), true, 4, 10);
  EXPECT_EQ(r.Files, 11) << "the walk stops once the count is above the limit";

  // One text file per level, eight levels: levels 0..3 are enumerated.
  std::string rel = "deep";
  for (int level = 0; level < 8; ++level) {
    sb.Write(rel + "/t.txt", "1");
    rel += "/d";
  }
  // The files in "deep", "d", "d/d" and "d/d/d" are counted. The fourth "d" is counted as a folder
  // while level 3 is listed, but is not entered, hence 4 and 4.
  r = IndexPath(sb.Path("deep").string(), true, 4, 20000);
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Folders, 4);
}

TEST(Index, PreviewSearchOrderAndBounds) {
  TSandbox sb;
  sb.Write("p/z.jpg", "1");
  sb.Write("p/a/1.jpg", "1");
  sb.Write("p/a/deep/2.jpg", "1");
  sb.Write("p/b/3.jpg", "1");
  sb.Write("p/b/.4.jpg", "1");
  const std::string root = sb.Path("p").string();
  // A folder's own files come before its subfolders, so "z.jpg" leads although "a" sorts earlier.
  // After that each subfolder is finished before the next one: "a/deep/2.jpg" precedes "b/3.jpg",
  // which the limit of 3 cuts off here.
  EXPECT_EQ(CollectPreviews(root, 3, 4000), (Paths{"z.jpg", "a/1.jpg", "a/deep/2.jpg"}));
  EXPECT_EQ(CollectPreviews(root, 10, 4000), (Paths{"z.jpg", "a/1.jpg", "a/deep/2.jpg", "b/3.jpg"}));
  EXPECT_TRUE(CollectPreviews(root, 0, 4000).empty());
  EXPECT_TRUE(CollectPreviews(sb.Path("nope").string(), 3, 4000).empty());

  // The visit counter is shared by the whole search.
  for (int i = 0; i < 10; ++i) sb.Write("budget/a" + std::to_string(i) + ".txt", "1");
  sb.Write("budget/b.jpg", "1");
  // By name "b.jpg" is the eleventh entry, after a0 to a9: a budget of 5 runs out before it and
  // one of 11 just reaches it.
  EXPECT_TRUE(CollectPreviews(sb.Path("budget").string(), 3, 5).empty());
  EXPECT_EQ(CollectPreviews(sb.Path("budget").string(), 3, 11), Paths{"b.jpg"});

  // Six levels below the folder are searched, the seventh is not.
  sb.Write("levels/1/2/3/4/5/6/seen.png", "1");
  sb.Write("levels/1/2/3/4/5/6/7/unseen.png", "1");
  EXPECT_EQ(CollectPreviews(sb.Path("levels").string(), 3, 4000), Paths{"1/2/3/4/5/6/seen.png"});
}

TEST(Index, CanThumb) {
  TSandbox sb;
  std::filesystem::create_directories(sb.Path("папка с фото"));
  EXPECT_TRUE(CanThumb(sb.Path("папка с фото").string()));
  // None of these files exist, so the answer for a file comes from its extension alone, in either
  // letter case. The folder above had to be created, as its name has no extension to go by.
  for (const char* name : {"x.PDF", "a.mp3", "b.webm", "c.svg", "кадр.jpeg"})
    EXPECT_TRUE(CanThumb(name)) << name;
  for (const char* name : {"a.txt", "noext", "a.zip", ""}) EXPECT_FALSE(CanThumb(name)) << name;
}
