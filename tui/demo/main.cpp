// A small model run in a real terminal: it shows the last key, the last
// paste and the window size, counts ticks, quits on "q" and crashes on "!"
// (to show the terminal is restored even then).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/program.h"
#include "tui/style.h"

namespace {

// An empty type: Update recognises the tick's message by its type alone.
struct TickMsg {};

class Demo : public tui::Model {
 public:
  tui::Cmd Init() override {
    // The batch starts the first tick and a command whose message is the string "started"; Update
    // stores that string as the status.
    return tui::Batch({tick(), [] { return tui::Msg(std::string("started")); }});
  }

  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* k = msg.As<tui::KeyMsg>()) {
      if (k->Key == "q" || k->Key == "ctrl+c") return tui::Quit;
      if (k->Key == "!") std::abort();
      lastKey_ = k->Key;
      ++keys_;
    } else if (auto* p = msg.As<tui::PasteMsg>()) {
      paste_ = p->Text;
    } else if (auto* w = msg.As<tui::WindowSizeMsg>()) {
      width_ = w->Width;
      height_ = w->Height;
    } else if (auto* s = msg.As<std::string>()) {
      status_ = *s;
    } else if (msg.As<TickMsg>()) {
      ++ticks_;
      // Only the first two ticks schedule another, so ticking stops at 3, which the terminal tests
      // wait for.
      if (ticks_ < 3) return tick();
    }
    return {};
  }

  std::string View() override {
    tui::Style box = tui::Style().BorderStyle(tui::RoundedBorder()).Padding(0, 1).Width(30);
    std::string body = "status: " + status_ + "\nkey: " + lastKey_ + " (" + std::to_string(keys_) +
                       ")\npaste: " + paste_ + "\nsize: " + std::to_string(width_) + "x" +
                       std::to_string(height_) + "\nticks: " + std::to_string(ticks_);
    std::string bottom =
        "bottom line that is long enough to be cut on a narrow terminal 0123456789";
    // The bold title is the first line, so a shrunk terminal that keeps the top of the view still
    // shows it.
    return tui::JoinVertical(tui::kLeft,
                             {tui::Style().Bold().Render("tui demo"), box.Render(body), bottom});
  }

 private:
  static tui::Cmd tick() {
    return tui::Tick(base::Duration::Milliseconds(100),
                     [](base::Time) { return tui::Msg(TickMsg{}); });
  }

  std::string status_ = "starting", lastKey_, paste_;
  int keys_ = 0, ticks_ = 0, width_ = 0, height_ = 0;
};

}  // namespace

int main() {
  Demo demo;
  tui::Program program(demo);
  // A failed run prints its error text to stderr and exits with 1; the signal tests in
  // terminal_test.cpp look for that "Error: ..." line and exit code.
  base::Status st = program.Run();
  if (!st.ok()) {
    std::fprintf(stderr, "Error: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("demo finished\n");
  return 0;
}
