// A single-line text input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/binding.h"
#include "tui/runtime.h"
#include "tui/style.h"

namespace tui {

// TextInputKeyMap: the editing keys. Keys that type text (KeyMsg::Text) are
// inserted at the cursor unless one of these bindings takes them first.
struct TextInputKeyMap {
  Binding CharacterForward = NewBinding({"right", "ctrl+f"}, "right");
  Binding CharacterBackward = NewBinding({"left", "ctrl+b"}, "left");
  Binding WordForward = NewBinding({"alt+right", "ctrl+right", "alt+f"}, "word right");
  Binding WordBackward = NewBinding({"alt+left", "ctrl+left", "alt+b"}, "word left");
  Binding DeleteWordBackward = NewBinding({"alt+backspace", "ctrl+w"}, "delete word left");
  Binding DeleteWordForward = NewBinding({"alt+delete", "alt+d"}, "delete word right");
  Binding DeleteAfterCursor = NewBinding({"ctrl+k"}, "delete to end");
  Binding DeleteBeforeCursor = NewBinding({"ctrl+u"}, "delete to start");
  Binding DeleteCharacterBackward = NewBinding({"backspace", "ctrl+h"}, "delete left");
  Binding DeleteCharacterForward = NewBinding({"delete", "ctrl+d"}, "delete right");
  Binding LineStart = NewBinding({"home", "ctrl+a"}, "start");
  Binding LineEnd = NewBinding({"end", "ctrl+e"}, "end");
};

// TextInput: one line of editable text with a cursor. A value type.
//
// The text is kept as characters (grapheme clusters): the cursor moves, and
// the limit counts, by whole characters, and widths are display columns.
// Only a focused input reacts to keys and pastes. Typed and pasted text is
// cleaned: new lines and tabs become one blank each, other control
// characters and escape sequences are dropped.
class TextInput {
 public:
  TextInput() = default;

  std::string Prompt = "> ";
  std::string Placeholder;
  // CharLimit: most characters the text may hold; 0 means no limit. Typing
  // or pasting past it is cut at the limit.
  int CharLimit = 0;
  // Width: columns for the text (prompt not included); 0 means as wide as
  // the text. A longer text scrolls sideways to keep the cursor in view.
  int Width = 0;
  Style PromptStyle;
  Style TextStyle;
  Style PlaceholderStyle = Style().Foreground(AdaptiveColor{Color("#8A8A8A"), Color("#6C6C6C")});
  Style CursorStyle = Style().Reverse();
  TextInputKeyMap KeyMap;

  // Value: the text. SetValue replaces it (cleaned and cut to the limit)
  // and puts the cursor at its end.
  std::string Value() const;
  void SetValue(std::string_view text);
  void Reset() { SetValue(""); }

  // Position: the cursor, in characters from the start (0..length).
  int Position() const { return cursor_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(Length()); }
  int Length() const { return static_cast<int>(chars_.size()); }

  // Focus: the input takes keys and shows its cursor. The cursor does not
  // blink, so no command is needed; the returned one is empty.
  Cmd Focus();
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Update: edits on keys (KeyMap, typed text) and PasteMsg while focused.
  // Never returns a command.
  Cmd Update(const Msg& msg);
  // View: prompt, then the text (or the placeholder when it is empty) with
  // the cursor drawn in CursorStyle when focused. The cursor at the end of
  // the text takes one blank column.
  std::string View() const;

 private:
  void Insert(std::string_view text);
  void DeleteRange(int from, int to);
  int WordLeft() const;
  int WordRight() const;
  bool IsBlank(int i) const;

  std::vector<std::string> chars_;
  std::vector<int> widths_;
  int cursor_ = 0;
  mutable int offset_ = 0;  // first character shown when the text scrolls (kept by View)
  bool focused_ = false;
};

}  // namespace tui
