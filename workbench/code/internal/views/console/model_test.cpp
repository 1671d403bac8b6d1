#include "internal/views/console/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/messages/messages.h"
#include "tui/testing/keys.h"
#include "tui/testing/run.h"
#include "tui/testing/view.h"

namespace workbench::views::console {
namespace {

using tui::testing::Key;
using tui::testing::TrimLineEnds;

// FakeHistory: the activity history as the application model keeps it; a
// clear leaves the one line the application model logs for it.
class FakeHistory : public AppModel {
 public:
  std::vector<std::string> GetActivityHistory() const override { return lines; }
  void ClearActivityHistory() override { lines = {"activity log cleared"}; }

  void Add(int n, const std::string& prefix = "line ") {
    for (int i = 0; i < n; ++i) lines.push_back(prefix + std::to_string(lines.size()));
  }

  std::vector<std::string> lines;
};

class ConsoleTest : public ::testing::Test {
 protected:
  // Sized: the console opened in a window of w × h.
  // The application model sends the size before the init command.
  Model& Sized(int w, int h) {
    (void)console.Update(tui::WindowSizeMsg{w, h});
    (void)console.Init();
    return console;
  }
  // Tick: one refresh tick; it must arm the next one.
  void Tick() { EXPECT_TRUE(console.Update(refreshTickMsg{})); }
  // Pane: the pane's lines with their trailing blanks removed.
  std::string Pane() { return TrimLineEnds(console.Viewport().View()); }

  base::FakeClock clock;
  FakeHistory history;
  Model console{history, clock};
};

TEST_F(ConsoleTest, PaneSizeFollowsTheTerminalWithMinimums) {
  struct Case {
    int w, h, paneW, paneH;
  };
  for (const Case& c : {Case{20, 10, 20, 6}, Case{100, 40, 96, 33}, Case{0, 0, 20, 6},
                        Case{25, 14, 21, 6}}) {
    (void)console.Update(tui::WindowSizeMsg{c.w, c.h});
    EXPECT_EQ(console.Viewport().Width(), c.paneW) << c.w << "x" << c.h;
    EXPECT_EQ(console.Viewport().Height(), c.paneH) << c.w << "x" << c.h;
  }
}

// The help wraps between its entries and the pane gives up the rows it
// takes, so "q quit" stays on screen at 80 columns and wider.
TEST_F(ConsoleTest, HelpFitsWholeAndThePaneMakesRoom) {
  history.lines = std::vector<std::string>(100, "line");
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Sized(w, h);
    EXPECT_EQ(tui::testing::HelpFits(console.View(), w, h,
                                     {"j/k scroll", "pgup/pgdown page", "r refresh", "c clear",
                                      "b/esc back", "q quit"}),
              "");
    EXPECT_EQ(tui::Height(console.View()), h);
  }
}

TEST_F(ConsoleTest, NothingBeforeTheFirstSizeThenTheFullScreen) {
  EXPECT_EQ(Model(history, clock).Viewport().Width(), 80);
  EXPECT_EQ(Model(history, clock).Viewport().Height(), 20);
  (void)console.Init();
  EXPECT_EQ(console.View(), "");
  Sized(30, 12);  // a pane of 26 × 6
  std::string view = console.View();
  EXPECT_EQ(TrimLineEnds(view),
            "Activity Console\n"
            "\n"
            "Session activity and command history\n"
            "╭────────────────────────────╮\n"
            "│ No activity yet.           │\n"
            "│                            │\n"
            "│                            │\n"
            "│                            │\n"
            "│                            │\n"
            "│                            │\n"
            "╰────────────────────────────╯\n"
            "\n"
            "j/k scroll\n"
            "pgup/pgdown page  |  r refresh\n"
            "c clear  |  b/esc back\n"
            "q quit");
}

TEST_F(ConsoleTest, LongLinesWrapToThePaneAndKeepTheirEnd) {
  history.lines = {"12:00:00 ERRO app error error=\"ParseScreenplay: failed to execute parse "
                   "command: exit status 1\"",
                   "short"};
  Sized(30, 20);  // a pane 26 wide, 10 high under four lines of help
  EXPECT_EQ(Pane(),
            "12:00:00 ERRO app error\n"
            "error=\"ParseScreenplay:\n"
            "failed to execute parse\n"
            "command: exit status 1\"\n"
            "short\n\n\n\n\n");
  // A wider pane takes the lines as they are.
  (void)console.Update(tui::WindowSizeMsg{120, 20});
  EXPECT_EQ(console.Viewport().TotalLineCount(), 2);
}

TEST_F(ConsoleTest, TickArmsItselfEvery350ms) {
  Sized(40, 12);
  tui::Cmd tick = console.Init();
  base::Time start = clock.Now();
  tui::Msg msg = tui::testing::RunCmd(tick, clock);
  EXPECT_NE(msg.As<refreshTickMsg>(), nullptr);
  EXPECT_EQ(clock.Now().Sub(start), kRefreshInterval);
  tui::Cmd next = console.Update(msg);
  EXPECT_NE(tui::testing::RunCmd(next, clock).As<refreshTickMsg>(), nullptr);
}

TEST_F(ConsoleTest, NewLinesScrollToTheBottomAtTheNextTick) {
  history.Add(30);
  Sized(40, 13);  // a pane of 6 lines
  EXPECT_TRUE(console.Viewport().AtBottom());
  (void)console.Update(Key("k"));
  (void)console.Update(Key("k"));
  int scrolled = console.Viewport().YOffset();
  // Nothing new: the tick leaves the reader where they are.
  Tick();
  EXPECT_EQ(console.Viewport().YOffset(), scrolled);

  history.Add(1);
  EXPECT_EQ(console.Viewport().YOffset(), scrolled);  // not before the tick
  Tick();
  EXPECT_TRUE(console.Viewport().AtBottom());
  EXPECT_EQ(Pane(), "line 25\nline 26\nline 27\nline 28\nline 29\nline 30");
}

TEST_F(ConsoleTest, RefreshAndResizeKeepAScrolledPosition) {
  history.Add(30);
  Sized(40, 13);
  (void)console.Update(Key("pgup"));
  int scrolled = console.Viewport().YOffset();
  ASSERT_LT(scrolled, 24);
  history.Add(2);
  EXPECT_FALSE(console.Update(Key("r")));
  EXPECT_EQ(console.Viewport().YOffset(), scrolled);
  EXPECT_EQ(console.Viewport().TotalLineCount(), 32);
  (void)console.Update(tui::WindowSizeMsg{40, 14});
  EXPECT_EQ(console.Viewport().YOffset(), scrolled);

  // A resize at the bottom stays at the bottom.
  (void)console.Update(Key("end"));
  (void)console.Update(tui::WindowSizeMsg{40, 12});
  EXPECT_TRUE(console.Viewport().AtBottom());

  // At the bottom, "r" follows the new lines.
  (void)console.Update(Key("end"));
  history.Add(1);
  (void)console.Update(Key("r"));
  EXPECT_TRUE(console.Viewport().AtBottom());
}

TEST_F(ConsoleTest, ClearShowsOnlyTheClearingLine) {
  history.Add(10);
  Sized(40, 13);
  EXPECT_FALSE(console.Update(Key("c")));
  EXPECT_EQ(history.lines, std::vector<std::string>{"activity log cleared"});
  EXPECT_EQ(Pane(), "activity log cleared\n\n\n\n\n");
}

TEST_F(ConsoleTest, BackAndEscapeAskToReturn) {
  Sized(40, 13);
  for (const char* k : {"b", "esc"}) {
    tui::Cmd cmd = console.Update(Key(k));
    ASSERT_TRUE(cmd) << k;
    EXPECT_NE(cmd().As<messages::ConsoleBackMsg>(), nullptr) << k;
  }
}

TEST_F(ConsoleTest, AFullHistoryStillFollowsItsNewestLine) {
  history.Add(2000);
  Sized(40, 13);
  (void)console.Update(Key("k"));
  // The bounded history drops its oldest line for each new one: the count
  // stays 2,000.
  history.lines.erase(history.lines.begin());
  history.lines.push_back("newest");
  Tick();
  EXPECT_TRUE(console.Viewport().AtBottom());
  EXPECT_TRUE(Pane().ends_with("\nnewest")) << Pane();
}

TEST_F(ConsoleTest, HistoryLinesAreStrippedOfControlSequences) {
  history.lines = {"opened \x1b]0;evil\x07title\x1b[2J", "next"};
  Sized(40, 13);
  EXPECT_EQ(Pane(), "opened title\nnext\n\n\n\n");
}

}  // namespace
}  // namespace workbench::views::console
