// Decoding terminal input bytes into key and paste messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/runtime.h"

namespace tui {

// KeyDecoder: pure and incremental: bytes in, KeyMsg and PasteMsg out. A
// sequence cut between two reads is kept until the rest arrives. The caller
// calls Flush when no byte followed for a short while, which turns a lone
// ESC into "esc" (and ESC + "[" into "alt+["). Answers and reports of the
// terminal (cursor position, device attributes, colour queries, focus and
// mouse reports) and unknown sequences are swallowed, never typed.
class KeyDecoder {
 public:
  // Feed: the messages completed by `bytes`, in order.
  std::vector<Msg> Feed(std::string_view bytes);
  // Pending: bytes wait for more (a lone ESC, a cut sequence or character).
  bool Pending() const { return !buffer_.empty(); }
  // InPaste: inside a bracketed paste whose end has not arrived yet.
  bool InPaste() const { return inPaste_; }
  // Flush: what the pending bytes mean when nothing more comes: a lone ESC
  // is "esc", ESC + one character its alt form; an open paste is delivered
  // with what arrived; other cut sequences are dropped.
  std::vector<Msg> Flush();

 private:
  // Decodes one event at buffer_[pos]; returns bytes consumed, or 0 when the
  // buffer holds only the start of a sequence.
  size_t DecodeOne(size_t pos, std::vector<Msg>& out);
  void DecodePaste(std::vector<Msg>& out);

  std::string buffer_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace tui
