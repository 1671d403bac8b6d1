/*
 * Builds the stock frame sets and runs a spinner's tick chain. Tick() yields a message carrying
 * the spinner's id and current tag. Update() accepts only a matching message, advances the frame,
 * moves the tag on and schedules the next tick through tui::Tick. View() renders the current
 * frame.
 */
#include "tui/spinner.h"

#include <atomic>

namespace tui {

namespace {

int NextID() {
  // Shared by every spinner; the atomic increment keeps ids distinct across threads, and the first
  // id is 1.
  static std::atomic<int> last{0};
  return ++last;
}

}  // namespace

SpinnerFrames LineSpinner() { return {{"|", "/", "-", "\\"}, base::Duration::Milliseconds(100)}; }

SpinnerFrames DotSpinner() {
  return {{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, base::Duration::Milliseconds(100)};
}

SpinnerFrames MiniDotSpinner() {
  return {{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"},
          base::Duration::Nanoseconds(1000000000 / 12)};
}

Spinner::Spinner() : Spinner(LineSpinner()) {}

Spinner::Spinner(SpinnerFrames frames) : Frames(std::move(frames)), id_(NextID()) {}

Cmd Spinner::Tick() const {
  // The id and tag are fixed now, so an accepted tick makes this command's tick stale; the time is
  // stamped only when the command runs.
  SpinnerTickMsg msg{base::Time(), id_, tag_};
  return [msg]() mutable -> Msg {
    msg.Time = base::Time::NowLocal();
    return msg;
  };
}

Cmd Spinner::Update(const Msg& msg) {
  const SpinnerTickMsg* tick = msg.As<SpinnerTickMsg>();
  if (tick == nullptr || tick->ID != id_ || tick->Tag != tag_) return {};
  if (!Frames.Frames.empty()) {
    // With four frames, frame 3 wraps to 0; an empty set leaves frame_ as it is.
    frame_ = (frame_ + 1) % static_cast<int>(Frames.Frames.size());
  }
  ++tag_;
  int id = id_;
  int tag = tag_;
  // A zero or negative interval falls back to 100 ms.
  base::Duration interval =
      Frames.Interval > base::Duration() ? Frames.Interval : base::Duration::Milliseconds(100);
  return tui::Tick(interval, [id, tag](base::Time t) -> Msg { return SpinnerTickMsg{t, id, tag}; });
}

std::string Spinner::View() const {
  if (Frames.Frames.empty()) return "";
  size_t i = static_cast<size_t>(frame_) % Frames.Frames.size();
  return FrameStyle.Render(Frames.Frames[i]);
}

}  // namespace tui
