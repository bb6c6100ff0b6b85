#include <gtest/gtest.h>

#include "agent/internal/platform/macos/desktop.hpp"
#include "agent/internal/platform/macos/sim_world.hpp"

namespace quillowmar::platform::mac {
namespace {

struct ClipboardTest : ::testing::Test {
  sim::World world;
  std::shared_ptr<desktop> d;
  void SetUp() override {
    DesktopOptions o;
    o.ClipboardOnly = true;
    d = std::make_shared<desktop>(world.fw(), o, std::make_shared<base::ManualClock>());
  }
  // Every pasteboard message was sent inside an autorelease pool.
  void expectAllInPool() {
    int seen = 0;
    for (const auto& c : world.Calls()) {
      if (c.what.rfind("NSPasteboard", 0) == 0 || c.what.rfind("NSURL", 0) == 0 ||
          c.what.rfind("NSString", 0) == 0) {
        EXPECT_TRUE(c.inPool) << c.what;
        seen++;
      }
    }
    EXPECT_GT(seen, 0);
  }
};

TEST_F(ClipboardTest, TextRoundTrip) {
  uint32_t before = d->ClipboardSequence();
  world.CopyText("Wort");
  uint32_t copied = d->ClipboardSequence();
  EXPECT_NE(copied, before);
  EXPECT_EQ(*d->ClipboardText(), "Wort");
  ASSERT_TRUE(d->SetClipboardText("Grüße „aus“ der Ferne\n"));
  EXPECT_NE(d->ClipboardSequence(), copied);
  EXPECT_EQ(*d->ClipboardText(), "Grüße „aus“ der Ferne\n");
  EXPECT_EQ(world.Text(), "Grüße „aus“ der Ferne\n");
  EXPECT_EQ(world.Types(), std::vector<std::string>{"public.utf8-plain-text"});
  expectAllInPool();
  EXPECT_TRUE(world.Unknown().empty());
}

TEST_F(ClipboardTest, FilesRoundTrip) {
  world.CopyFiles({"/Users/anna/a.txt", "/Users/anna/Bilder/b c.png"});
  EXPECT_EQ(*d->ClipboardFiles(), (std::vector<std::string>{"/Users/anna/a.txt", "/Users/anna/Bilder/b c.png"}));
  EXPECT_EQ(*d->ClipboardText(), "");
  ASSERT_TRUE(d->SetClipboardFiles({"/tmp/x", "/tmp/y z"}));
  EXPECT_EQ(world.Files(), (std::vector<std::string>{"/tmp/x", "/tmp/y z"}));
  EXPECT_EQ(*d->ClipboardFiles(), (std::vector<std::string>{"/tmp/x", "/tmp/y z"}));
  expectAllInPool();
  EXPECT_TRUE(world.Unknown().empty());
}

TEST_F(ClipboardTest, OnlyAbsolutePathsAreListed) {
  world.CopyFiles({"relative/x", "", "/abs"});
  EXPECT_EQ(*d->ClipboardFiles(), std::vector<std::string>{"/abs"});
}

TEST_F(ClipboardTest, ImageOnlyGivesNoTextAndNoFiles) {
  world.CopyImage();
  auto text = d->ClipboardText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  auto files = d->ClipboardFiles();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

// Text or a path that is not UTF-8 makes no NSString on a Mac: a clear
// error, never a nil handed to the pasteboard or to NSURL (both raise).
TEST_F(ClipboardTest, NotUTF8IsAWriteError) {
  world.CopyText("vorher");
  auto text = d->SetClipboardText("a\xff");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "Zwischenablage konnte nicht beschrieben werden");
  EXPECT_EQ(world.Text(), "");  // emptied, as for any refused write
  world.CopyText("vorher");
  const int64_t count = world.ChangeCount();
  auto files = d->SetClipboardFiles({"/tmp/ok", "/tmp/\xc3("});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "Dateien konnten nicht in die Zwischenablage gelegt werden");
  EXPECT_EQ(world.ChangeCount(), count);  // nothing written
  EXPECT_EQ(world.Text(), "vorher");
}

TEST_F(ClipboardTest, RefusedWrites) {
  world.CopyText("alt");
  int64_t count = world.ChangeCount();
  world.RefuseWrites(true);
  auto st = d->SetClipboardText("neu");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Zwischenablage konnte nicht beschrieben werden");
  EXPECT_EQ(world.Text(), "");  // emptied all the same
  EXPECT_GT(world.ChangeCount(), count);
  auto fs = d->SetClipboardFiles({"/tmp/a"});
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().Message(), "Dateien konnten nicht in die Zwischenablage gelegt werden");
  // Every pool was released.
  for (id p : world.Instances("NSAutoreleasePool")) EXPECT_EQ(world.Refs(p), 0);
}

TEST_F(ClipboardTest, SequenceIsTheLow32BitsOfTheChangeCount) {
  for (int i = 0; i < 3; i++) world.CopyText("x");
  EXPECT_EQ(d->ClipboardSequence(), 3u);
}

}  // namespace
}  // namespace quillowmar::platform::mac
