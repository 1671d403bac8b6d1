// Drives the demo program in a real terminal (tmux): start, keys, a paste, a
// resize, and the terminal as it was after quitting or being terminated.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HaveTmux() {
  int st = 0;
  Shell("tmux -V >/dev/null 2>&1", &st);
  return st == 0;
}

class TerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/tui-terminal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tmux_ = "tmux -S " + Quote((dir_ / "sock").string()) + " -f /dev/null ";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Shell(tmux_ + "kill-server >/dev/null 2>&1");
    fs::remove_all(dir_);
  }

  // Starts the demo in a fresh 60x15 terminal; the shell around it records
  // the terminal settings before and after, the exit status and the pid.
  void Start() {
    std::string demo = std::string(TAVIK_BIN_DIR) + "/tui-demo";
    std::string d = Quote(dir_.string());
    std::string script =
        "cd " + d + " || exit 1; stty -g > before; " + Quote(demo) +
        " </dev/tty & echo $! > pid; wait $!; echo $? > rc; stty -g > after; exec sleep 600";
    int st = 0;
    Shell(tmux_ + "new-session -d -x 60 -y 15 " + Quote("sh -c " + Quote(script)), &st);
    ASSERT_EQ(st, 0);
  }

  std::string Screen() { return Shell(tmux_ + "capture-pane -p -t 0"); }
  std::string Tmux(const std::string& args) { return Shell(tmux_ + args + " 2>&1"); }

  // Waits until the screen shows `text`; fails with the last screen.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n" << screen;
    return false;
  }

  bool WaitForFile(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // "rc" is written before "after"; wait for the last file of the shell.
      if (fs::exists(dir_ / name) && !ReadFile(dir_ / name).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << name << " never appeared";
    return false;
  }

  void ExpectRestored() {
    ASSERT_TRUE(WaitForFile("after"));
    EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before")) << "terminal settings differ";
    EXPECT_EQ(Tmux("display -p -t 0 '#{alternate_on} #{cursor_flag}'"), "0 1\n")
        << "alternate screen left and cursor shown";
  }

  fs::path dir_;
  std::string tmux_;
};

TEST_F(TerminalTest, KeysPasteResizeAndQuit) {
  Start();
  ASSERT_TRUE(WaitFor("size: 60x15"));
  ASSERT_TRUE(WaitFor("ticks: 3"));
  EXPECT_TRUE(WaitFor("status: started"));
  EXPECT_EQ(Tmux("display -p -t 0 '#{alternate_on} #{cursor_flag}'"), "1 0\n");

  Tmux("send-keys -t 0 Up");
  EXPECT_TRUE(WaitFor("key: up (1)"));
  Tmux("send-keys -t 0 C-d");
  EXPECT_TRUE(WaitFor("key: ctrl+d (2)"));
  Tmux("send-keys -t 0 Escape");
  EXPECT_TRUE(WaitFor("key: esc (3)"));
  Tmux("send-keys -t 0 é");
  EXPECT_TRUE(WaitFor("key: é (4)"));

  // A paste is one message: its "q" quits nothing, its keys count for none.
  Tmux("set-buffer -b p " + Quote("/tmp/a q.fountain"));
  Tmux("paste-buffer -p -b p -t 0");
  EXPECT_TRUE(WaitFor("paste: /tmp/a q.fountain"));
  EXPECT_NE(Screen().find("key: é (4)"), std::string::npos);

  // Smaller: the top of the view is kept, lines are cut to the width.
  Tmux("resize-window -t 0 -x 40 -y 8");
  ASSERT_TRUE(WaitFor("size: 40x8"));
  std::string small = Screen();
  EXPECT_EQ(small.substr(0, small.find('\n')), "tui demo");
  EXPECT_EQ(small.find("bottom line"), std::string::npos) << small;

  // Larger again: everything is repainted, the long line cut at 50 columns.
  Tmux("resize-window -t 0 -x 50 -y 12");
  ASSERT_TRUE(WaitFor("size: 50x12"));
  EXPECT_TRUE(WaitFor("bottom line that is long enough to be cut on a nar\n"));

  Tmux("send-keys -t 0 q");
  ASSERT_TRUE(WaitForFile("rc"));
  EXPECT_EQ(ReadFile(dir_ / "rc"), "0\n");
  ExpectRestored();
  EXPECT_TRUE(WaitFor("demo finished"));
}

TEST_F(TerminalTest, TerminatedByASignalRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(WaitFor("ticks: 3"));
  ASSERT_TRUE(WaitForFile("pid"));
  pid_t pid = std::stoi(ReadFile(dir_ / "pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForFile("rc"));
  EXPECT_EQ(ReadFile(dir_ / "rc"), "1\n");
  ExpectRestored();
  EXPECT_TRUE(WaitFor("Error: program was terminated"));
}

TEST_F(TerminalTest, ACrashRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(WaitFor("ticks: 3"));
  Tmux("send-keys -t 0 !");
  ASSERT_TRUE(WaitForFile("rc"));
  EXPECT_EQ(ReadFile(dir_ / "rc"), "134\n");  // 128 + SIGABRT
  ExpectRestored();
}

}  // namespace
