// An animated spinner driven by timer ticks.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "tui/runtime.h"
#include "tui/style.h"

namespace tui {

// SpinnerFrames: the frames of an animation and the time each is shown.
struct SpinnerFrames {
  std::vector<std::string> Frames;
  base::Duration Interval;
};

// Frame sets.
// LineSpinner: "|", "/", "-", "\" at 10 frames a second.
SpinnerFrames LineSpinner();
// DotSpinner: eight braille frames, each followed by a blank ("⣾ " ...
// "⣷ "), at 10 frames a second.
SpinnerFrames DotSpinner();
// MiniDotSpinner: ten braille frames ("⠋" ... "⠏") at 12 frames a second.
SpinnerFrames MiniDotSpinner();

// SpinnerTickMsg: one tick of a spinner. It carries the spinner's id and the
// tag the spinner expects next; any other spinner, and the same spinner once
// it has moved on, ignores it.
struct SpinnerTickMsg {
  base::Time Time;
  int ID = 0;
  int Tag = 0;
};

// Spinner: a value type. Each spinner gets a process-unique id when built;
// copies share it (a copy is the same spinner held elsewhere).
//
// Ticking: Tick() starts a chain; each tick the spinner accepts advances one
// frame and returns the next tick, one interval later. A tick is accepted
// only when it carries the spinner's id and current tag, and accepting it
// moves the tag on, so when Tick() is called while a chain is running (a
// restart) the two chains' ticks share a tag and only the first to arrive
// survives: the spinner never runs faster than its interval. A parent that
// stops handing ticks to the spinner stops it.
class Spinner {
 public:
  Spinner();
  explicit Spinner(SpinnerFrames frames);

  SpinnerFrames Frames;
  Style FrameStyle;

  int ID() const { return id_; }
  // Tick: a command that yields a tick for this spinner at once.
  Cmd Tick() const;
  // Update: on this spinner's current tick, the next frame and the next
  // tick's command; any other message changes nothing and gives none.
  Cmd Update(const Msg& msg);
  // View: the current frame in FrameStyle.
  std::string View() const;
  // Frame: the index of the current frame.
  int Frame() const { return frame_; }

 private:
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace tui
