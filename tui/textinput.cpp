/*
 * Edits and draws one line of text held as two parallel vectors: chars_ holds the grapheme
 * clusters and widths_ holds their display columns. Insert and DeleteRange are the only places
 * that change the text. Both keep the two vectors the same length and move cursor_ to match.
 * Update sends a focused input's pastes and keys to these edits; the first KeyMap binding that
 * matches wins, and otherwise typed text is inserted. View is const but updates the mutable
 * offset_, so the horizontal scroll position carries over from one View call to the next.
 */
#include "tui/textinput.h"

#include <algorithm>

#include "base/width.h"
#include "tui/ansi.h"

namespace tui {

namespace {

// Typed or pasted text as it may enter a single line.
std::string Clean(std::string_view text) {
  // Tabs and newlines remain after StripControls and become blanks here. The paste test shows
  // "1\n2\t3" becoming "1 2 3", while escape sequences and the bell are dropped.
  std::string s = StripControls(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

}  // namespace

std::string TextInput::Value() const {
  std::string out;
  for (const auto& c : chars_) out += c;
  return out;
}

void TextInput::SetValue(std::string_view text) {
  chars_.clear();
  widths_.clear();
  // offset_ is reset as well, so the next View works out the scroll position from the new text.
  cursor_ = 0;
  offset_ = 0;
  Insert(text);
}

void TextInput::SetCursor(int pos) { cursor_ = std::clamp(pos, 0, Length()); }

Cmd TextInput::Focus() {
  focused_ = true;
  return {};
}

void TextInput::Insert(std::string_view text) {
  std::string clean = Clean(text);
  std::vector<std::string> add;
  std::vector<int> addWidths;
  std::string_view rest = clean;
  while (!rest.empty()) {
    // The limit counts the characters already held plus those collected so far. With CharLimit 5
    // and 2 held, a paste of 7 characters adds only 3.
    if (CharLimit > 0 && Length() + static_cast<int>(add.size()) >= CharLimit) break;
    base::text::Grapheme g = base::text::NextGrapheme(rest);
    // An empty cluster would leave rest unchanged, so stopping here prevents an endless loop.
    if (g.text.empty()) break;
    add.emplace_back(g.text);
    addWidths.push_back(g.width);
    rest.remove_prefix(g.text.size());
  }
  // Clusters are collected first and inserted in one step at the cursor, which leaves the cursor
  // just after the inserted text.
  auto at = static_cast<std::ptrdiff_t>(cursor_);
  chars_.insert(chars_.begin() + at, add.begin(), add.end());
  widths_.insert(widths_.begin() + at, addWidths.begin(), addWidths.end());
  cursor_ += static_cast<int>(add.size());
}

void TextInput::DeleteRange(int from, int to) {
  from = std::clamp(from, 0, Length());
  // to is clamped to at least from, so a range reaching past either end shrinks. Backspace at
  // position 0 asks for [-1, 0), which becomes empty and deletes nothing.
  to = std::clamp(to, from, Length());
  chars_.erase(chars_.begin() + from, chars_.begin() + to);
  widths_.erase(widths_.begin() + from, widths_.begin() + to);
  // A cursor after the range moves left by the range's length, and a cursor inside it moves to
  // from. For example, "abc" with the cursor at 3 after deleting [2, 3) has the cursor at 2.
  if (cursor_ > to) {
    cursor_ -= to - from;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
}

// Only a single blank counts. Clean has already turned tabs and newlines into blanks. i must lie
// in 0..Length()-1.
bool TextInput::IsBlank(int i) const { return chars_[static_cast<size_t>(i)] == " "; }

int TextInput::WordLeft() const {
  // Blanks just left of the cursor are skipped first, then the word before them. In "one two
  // three" with the cursor at 14, the result is 9.
  int i = cursor_;
  while (i > 0 && IsBlank(i - 1)) --i;
  while (i > 0 && !IsBlank(i - 1)) --i;
  return i;
}

int TextInput::WordRight() const {
  // For "one two three" with the cursor at 3, the blank is skipped and then "two", which gives 7.
  int i = cursor_;
  while (i < Length() && IsBlank(i)) ++i;
  while (i < Length() && !IsBlank(i)) ++i;
  return i;
}

Cmd TextInput::Update(const Msg& msg) {
  // An input that is not focused ignores every message, including pastes.
  if (!focused_) return {};
  if (const PasteMsg* paste = msg.As<PasteMsg>()) {
    Insert(paste->Text);
    return {};
  }
  const KeyMsg* key = msg.As<KeyMsg>();
  if (key == nullptr) return {};
  const TextInputKeyMap& k = KeyMap;
  // Bindings are tested in this order, so a key listed in two bindings goes to the earlier one.
  // Named keys that match no binding carry no Text and type nothing.
  if (k.CharacterForward.Matches(*key)) {
    SetCursor(cursor_ + 1);
  } else if (k.CharacterBackward.Matches(*key)) {
    SetCursor(cursor_ - 1);
  } else if (k.WordForward.Matches(*key)) {
    SetCursor(WordRight());
  } else if (k.WordBackward.Matches(*key)) {
    SetCursor(WordLeft());
  } else if (k.DeleteWordBackward.Matches(*key)) {
    DeleteRange(WordLeft(), cursor_);
  } else if (k.DeleteWordForward.Matches(*key)) {
    DeleteRange(cursor_, WordRight());
  } else if (k.DeleteAfterCursor.Matches(*key)) {
    DeleteRange(cursor_, Length());
  } else if (k.DeleteBeforeCursor.Matches(*key)) {
    DeleteRange(0, cursor_);
  } else if (k.DeleteCharacterBackward.Matches(*key)) {
    DeleteRange(cursor_ - 1, cursor_);
  } else if (k.DeleteCharacterForward.Matches(*key)) {
    DeleteRange(cursor_, cursor_ + 1);
  } else if (k.LineStart.Matches(*key)) {
    CursorStart();
  } else if (k.LineEnd.Matches(*key)) {
    CursorEnd();
  } else if (!key->Text.empty()) {
    Insert(key->Text);
  }
  return {};
}

std::string TextInput::View() const {
  std::string out = Prompt.empty() ? std::string() : PromptStyle.Render(Prompt);
  if (chars_.empty()) {
    if (Placeholder.empty()) {
      if (focused_) out += CursorStyle.Render(" ");
      return out;
    }
    std::string_view ph = Placeholder;
    if (Width > 0) ph = base::text::Truncate(ph, Width);
    if (!focused_) return out + PlaceholderStyle.Render(ph);
    // When focused, the cursor is drawn on the placeholder's first character and the rest keeps
    // the placeholder style.
    base::text::Grapheme first = base::text::NextGrapheme(ph);
    out += CursorStyle.Render(first.text);
    if (ph.size() > first.text.size()) out += PlaceholderStyle.Render(ph.substr(first.text.size()));
    return out;
  }

  int len = Length();
  int first = 0;
  int last = len;  // one past the last character shown
  if (Width > 0) {
    // Each character takes at least one column, and index len (the cursor cell at the end) takes
    // exactly one.
    auto cell = [&](int i) { return i < len ? std::max(1, widths_[static_cast<size_t>(i)]) : 1; };
    auto span = [&](int from, int to) {  // columns of characters [from, to)
      int w = 0;
      for (int i = from; i < to; ++i) w += cell(i);
      return w;
    };
    int end = focused_ && cursor_ == len ? len + 1 : len;  // the end cursor takes a column
    // Clamping offset_ to cursor_ keeps the cursor from ever falling left of the window.
    offset_ = std::clamp(offset_, 0, cursor_);
    while (offset_ < cursor_ && span(offset_, cursor_ + 1) > Width) ++offset_;
    // Text deleted at the right: show more of the left again.
    while (offset_ > 0 && span(offset_ - 1, end) <= Width) --offset_;
    // Example: "abcdefgh" with Width 5 and the cursor at 8 moves offset_ up to 4, where span(4, 9)
    // = 5. The view then shows "efgh" and the cursor cell.
    first = offset_;
    last = first;
    int used = 0;
    while (last < len && used + cell(last) <= Width) used += cell(last++);
  }

  std::string text;
  for (int i = first; i < last; ++i) {
    const std::string& c = chars_[static_cast<size_t>(i)];
    // Text runs between cursor positions are rendered as one TextStyle call each. The character
    // under the cursor gets its own CursorStyle call.
    if (focused_ && i == cursor_) {
      if (!text.empty()) out += TextStyle.Render(text);
      text.clear();
      out += CursorStyle.Render(c);
    } else {
      text += c;
    }
  }
  if (!text.empty()) out += TextStyle.Render(text);
  if (focused_ && cursor_ == len) out += CursorStyle.Render(" ");
  return out;
}

}  // namespace tui
