// Drives the demo program in a real terminal (tmux): start, keys, a paste, a
// resize, and the terminal as it was after quitting or being terminated.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/tmux.h"

namespace {

class TerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    term_ = std::make_unique<testkit::Terminal>(60, 15);
  }

  // Starts the demo in a fresh 60x15 terminal.
  void Start() { term_->Start(testkit::Program("tui-demo"), {}); }

  bool WaitFor(const std::string& text) { return term_->WaitFor(text); }

  void ExpectRestored() {
    EXPECT_EQ(term_->SettingsAfter(), term_->SettingsBefore()) << "terminal settings differ";
    EXPECT_EQ(term_->Query("#{alternate_on} #{cursor_flag}"), "0 1")
        << "alternate screen left and cursor shown";
  }

  std::unique_ptr<testkit::Terminal> term_;
};

TEST_F(TerminalTest, KeysPasteResizeAndQuit) {
  Start();
  ASSERT_TRUE(WaitFor("size: 60x15"));
  ASSERT_TRUE(WaitFor("ticks: 3"));
  EXPECT_TRUE(WaitFor("status: started"));
  EXPECT_EQ(term_->Query("#{alternate_on} #{cursor_flag}"), "1 0");

  term_->SendKeys({"Up"});
  EXPECT_TRUE(WaitFor("key: up (1)"));
  term_->SendKeys({"C-d"});
  EXPECT_TRUE(WaitFor("key: ctrl+d (2)"));
  term_->SendKeys({"Escape"});
  EXPECT_TRUE(WaitFor("key: esc (3)"));
  term_->SendKeys({"é"});
  EXPECT_TRUE(WaitFor("key: é (4)"));

  // A paste is one message: its "q" quits nothing, its keys count for none.
  term_->Paste("/tmp/a q.fountain");
  EXPECT_TRUE(WaitFor("paste: /tmp/a q.fountain"));
  EXPECT_NE(term_->Screen().find("key: é (4)"), std::string::npos);

  // Smaller: the top of the view is kept, lines are cut to the width.
  term_->Resize(40, 8);
  ASSERT_TRUE(WaitFor("size: 40x8"));
  std::string small = term_->Screen();
  EXPECT_EQ(small.substr(0, small.find('\n')), "tui demo");
  EXPECT_EQ(small.find("bottom line"), std::string::npos) << small;

  // Larger again: everything is repainted, the long line cut at 50 columns.
  term_->Resize(50, 12);
  ASSERT_TRUE(WaitFor("size: 50x12"));
  EXPECT_TRUE(WaitFor("bottom line that is long enough to be cut on a nar\n"));

  term_->SendKeys({"q"});
  EXPECT_EQ(term_->WaitForExit(), 0);
  ExpectRestored();
  EXPECT_TRUE(WaitFor("demo finished"));
}

TEST_F(TerminalTest, TerminatedByASignalRestoresTheTerminal) {
  struct Case {
    int sig;
    std::string error;
  } cases[] = {
      {SIGTERM, "Error: program was terminated"},
      {SIGHUP, "Error: program's terminal hung up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    term_ = std::make_unique<testkit::Terminal>(60, 15);
    Start();
    ASSERT_TRUE(WaitFor("ticks: 3"));
    pid_t pid = term_->Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    EXPECT_EQ(term_->WaitForExit(), 1);
    ExpectRestored();
    EXPECT_TRUE(WaitFor(c.error));
  }
}

TEST_F(TerminalTest, ACrashRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(WaitFor("ticks: 3"));
  term_->SendKeys({"!"});
  EXPECT_EQ(term_->WaitForExit(), 134);  // 128 + SIGABRT
  ExpectRestored();
}

}  // namespace
