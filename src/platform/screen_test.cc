/*
 * Feeds characters and cursor moves to small screens and checks the rows and the cursor, then
 * checks what PipeRenderer leaves in a temporary file. Type sends carriage returns and line feeds
 * to their own methods and puts every other byte as a cell. In PipeOutput the renderer collects
 * its lines in Output until Written flushes them and reads the file back.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/renderers.h"

namespace {

void Type(Screen& screen, std::string_view text) {
  for (const char c : text) {
    if (c == '\r') {
      screen.CarriageReturn();
    } else if (c == '\n') {
      screen.LineFeed();
    } else {
      screen.Put(Cell::Of(std::string_view(&c, 1)));
    }
  }
}

TEST(Screen, WritingPastTheLastColumnContinuesOnTheNextRow) {
  Screen screen(10, 3);
  Type(screen, "0123456789ab");
  EXPECT_EQ(screen.RowText(1), "0123456789");
  EXPECT_EQ(screen.RowText(2), "ab");
  EXPECT_EQ(screen.x(), 3);
  EXPECT_EQ(screen.y(), 2);
}

TEST(Screen, TextEndingInTheLastCellOfTheBottomRowScrolls) {
  Screen screen(4, 2);
  // The final t fills column 4 of row 2 and wraps at once, so the screen scrolls: "top" is gone
  // and the cursor waits on an empty row 2.
  Type(screen, "top\r\nlast");
  EXPECT_EQ(screen.RowText(1), "last");
  EXPECT_TRUE(screen.RowBlank(2));
  EXPECT_EQ(screen.x(), 1);
  EXPECT_EQ(screen.y(), 2);
}

TEST(Screen, CarriageReturnAndLineFeedMoveSeparately) {
  Screen screen(10, 3);
  Type(screen, "abc\n");
  EXPECT_EQ(screen.x(), 4);
  EXPECT_EQ(screen.y(), 2);
  Type(screen, "\rX");
  EXPECT_EQ(screen.RowText(2), "X");
}

TEST(Screen, GotoOutsideTheWindowLeavesTheCursor) {
  Screen screen(80, 25);
  screen.GotoXY(5, 6);
  for (const auto& [x, y] : {std::pair{0, 1}, {1, 0}, {81, 1}, {1, 26}, {0, 0}}) {
    screen.GotoXY(x, y);
    EXPECT_EQ(screen.x(), 5) << x << "," << y;
    EXPECT_EQ(screen.y(), 6) << x << "," << y;
  }
  screen.GotoXY(80, 25);
  EXPECT_EQ(screen.x(), 80);
  EXPECT_EQ(screen.y(), 25);
}

TEST(Screen, DoubleWidthCharacterThatDoesNotFitStartsTheNextRow) {
  Screen screen(3, 2);
  Type(screen, "ab");
  // Three bytes, two columns: only column 3 is left after "ab", so the character takes columns 1
  // and 2 of row 2.
  screen.Put(Cell::Of("\xE5\xAD\x97"), 2);
  EXPECT_EQ(screen.RowText(1), "ab");
  EXPECT_EQ(screen.RowText(2), "\xE5\xAD\x97");
  EXPECT_EQ(screen.x(), 3);
}

TEST(Screen, ResizeKeepsTheCursorRow) {
  Screen screen(10, 5);
  screen.GotoXY(8, 5);
  // Leaves the cursor at column 9 of row 5; the resize drops two rows, giving row 3, and clamps
  // column 9 to 6.
  Type(screen, "z");
  screen.Resize(6, 3);
  EXPECT_EQ(screen.y(), 3);
  EXPECT_EQ(screen.x(), 6);
}

// What the pipe renderer writes for a sequence of screen operations.
class PipeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    out_ = std::make_unique<Output>(fileno(file_));
    renderer_ = std::make_unique<PipeRenderer>(*out_);
    screen_.set_renderer(renderer_.get());
  }
  void TearDown() override { std::fclose(file_); }

  std::string Written() {
    out_->Flush();
    // Finish does not clear the row, so a second call of Written would add a row that shows text
    // once more.
    renderer_->Finish(screen_);
    out_->Flush();
    std::string text(4096, '\0');
    const ssize_t size = pread(fileno(file_), text.data(), text.size(), 0);
    text.resize(static_cast<size_t>(size));
    return text;
  }

  // One row high, so each line feed scrolls and blanks the row.
  Screen screen_{Screen::kMaxSize, 1};
  std::FILE* file_ = nullptr;
  std::unique_ptr<Output> out_;
  std::unique_ptr<PipeRenderer> renderer_;
};

TEST_F(PipeOutput, EachRowBecomesALineWithoutTrailingBlanks) {
  Type(screen_, "COPYING a --> b   \r\n\r\nend");
  EXPECT_EQ(Written(), "COPYING a --> b\n\nend\n");
}

TEST_F(PipeOutput, RowIsWrittenBeforeItIsOverwrittenFromColumnOne) {
  screen_.GotoXY(52, 1);
  Type(screen_, "[bar 0]");
  screen_.GotoXY(1, 1);
  // The R in column 1 makes the renderer write out the row with "[bar 0]" first. The two texts
  // then fill columns 1 to 27, which leaves 24 blanks before column 52.
  Type(screen_, "Resume at 96)");
  Type(screen_, "Resuming at 96");
  screen_.GotoXY(52, 1);
  Type(screen_, "[bar 5]");
  screen_.GotoXY(28, 1);
  Type(screen_, "\r\n");
  EXPECT_EQ(Written(), std::string(51, ' ') + "[bar 0]\n" + "Resume at 96)Resuming at 96" +
                           std::string(24, ' ') + "[bar 5]\n");
}

TEST_F(PipeOutput, NothingForAnEmptyLastRow) {
  Type(screen_, "line\r\n");
  EXPECT_EQ(Written(), "line\n");
}

TEST_F(PipeOutput, LongTextStaysOnOneLineUpTo255Columns) {
  const std::string path(200, 'p');
  Type(screen_, path);
  EXPECT_EQ(Written(), path + "\n");
}

}  // namespace
