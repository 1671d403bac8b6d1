/*
 * Implements a keyboard-driven form whose fields, built by the Confirm and Select factories, are
 * split into groups shown one at a time. Form holds the position (group_, field_) and a state;
 * Update turns each key, through KeyMap, into a focus move or a change to the focused field's
 * answer, and View draws only the current group by calling FieldView for each field. Answers are
 * read back by key, searching every group. Once the state leaves kNormal, Update returns at once
 * and View draws no focus bar.
 */
#include "tui/form.h"

#include <algorithm>

#include "tui/ansi.h"

namespace tui {

namespace {

// Each pair is a light-background and a dark-background variant; the background detected at start
// picks one.
const AdaptiveColor kAccent{Color("#5A4FCF"), Color("#9B8FFF")};
const AdaptiveColor kMuted{Color("#6B7280"), Color("#9CA3AF")};

// Cuts a line to `width` columns, giving its last column to an ellipsis: "abcdef" at width 4
// becomes "abc…". A width of 0 means no limit.
std::string Fit(std::string_view line, int width) {
  if (width <= 0 || tui::Width(line) <= width) return std::string(line);
  return TruncateLine(line, width - 1) + "…";
}

}  // namespace

FormStyles DefaultFormStyles() {
  FormStyles s;
  s.FocusedBar = Style().Foreground(kAccent);
  s.Title = Style().Bold().Foreground(kAccent);
  s.SelectedOption = Style().Foreground(kAccent);
  s.Option = Style();
  s.FocusedButton = Style().Bold().Foreground(kAccent);
  s.BlurredButton = Style().Foreground(kMuted);
  return s;
}

FormField FormField::Confirm(std::string key, std::string title, std::string affirmative,
                             std::string negative, bool value) {
  FormField f;
  f.kind_ = Kind::kConfirm;
  f.key_ = std::move(key);
  f.title_ = std::move(title);
  f.affirmative_ = std::move(affirmative);
  f.negative_ = std::move(negative);
  f.confirmed_ = value;
  return f;
}

FormField FormField::Select(std::string key, std::string title, std::vector<SelectOption> options,
                            std::string_view value) {
  FormField f;
  f.kind_ = Kind::kSelect;
  f.key_ = std::move(key);
  f.title_ = std::move(title);
  f.options_ = std::move(options);
  // With duplicate values the first match wins; with no match cursor_ keeps 0, the first option.
  for (size_t i = 0; i < f.options_.size(); ++i) {
    if (f.options_[i].Value == value) {
      f.cursor_ = static_cast<int>(i);
      break;
    }
  }
  return f;
}

std::string FormField::StringValue() const {
  if (kind_ != Kind::kSelect || options_.empty()) return "";
  // Update keeps cursor_ within 0..size-1, so the index is valid whenever options exist.
  return options_[static_cast<size_t>(cursor_)].Value;
}

Form::Form(std::vector<FormGroup> groups) : groups_(std::move(groups)) {
  // Empty groups would leave nothing to focus.
  std::erase_if(groups_, [](const FormGroup& g) { return g.Fields.empty(); });
}

// Indexing is valid because the constructor dropped empty groups and NextField and PrevField keep
// both indices inside them.
FormField* Form::Focused() {
  if (groups_.empty()) return nullptr;
  return &groups_[static_cast<size_t>(group_)].Fields[static_cast<size_t>(field_)];
}

void Form::NextField() {
  if (groups_.empty()) {
    state_ = FormState::kCompleted;
    return;
  }
  if (field_ + 1 < static_cast<int>(groups_[static_cast<size_t>(group_)].Fields.size())) {
    ++field_;
  } else if (group_ + 1 < static_cast<int>(groups_.size())) {
    // Entering the next group always starts at its first field.
    ++group_;
    field_ = 0;
  } else {
    // Completing leaves the indices on the last field, so View still shows that group.
    state_ = FormState::kCompleted;
  }
}

// At the first field of the first group nothing moves.
void Form::PrevField() {
  if (field_ > 0) {
    --field_;
  } else if (group_ > 0) {
    --group_;
    // Lands on the previous group's last field; groups are never empty, so this is at least 0.
    field_ = static_cast<int>(groups_[static_cast<size_t>(group_)].Fields.size()) - 1;
  }
}

Cmd Form::Update(const Msg& msg) {
  if (state_ != FormState::kNormal) return {};
  const KeyMsg* key = msg.As<KeyMsg>();
  if (key == nullptr) return {};
  // Abort is tested first, then Next and Prev, so these keys act the same on either kind of field
  // before any field-specific key is looked at.
  if (KeyMap.Abort.Matches(*key)) {
    state_ = FormState::kAborted;
    return {};
  }
  if (KeyMap.Next.Matches(*key)) {
    NextField();
    return {};
  }
  if (KeyMap.Prev.Matches(*key)) {
    PrevField();
    return {};
  }
  FormField* f = Focused();
  if (f == nullptr) return {};
  if (f->kind_ == FormField::Kind::kConfirm) {
    if (KeyMap.Toggle.Matches(*key)) {
      f->confirmed_ = !f->confirmed_;
    } else if (KeyMap.Accept.Matches(*key)) {
      f->confirmed_ = true;
    } else if (KeyMap.Reject.Matches(*key)) {
      f->confirmed_ = false;
    }
  } else {
    // For a select without options last is 0, so the cursor cannot leave 0.
    int last = std::max(0, static_cast<int>(f->options_.size()) - 1);
    if (KeyMap.Up.Matches(*key)) {
      f->cursor_ = std::max(0, f->cursor_ - 1);
    } else if (KeyMap.Down.Matches(*key)) {
      f->cursor_ = std::min(last, f->cursor_ + 1);
    } else if (KeyMap.First.Matches(*key)) {
      f->cursor_ = 0;
    } else if (KeyMap.Last.Matches(*key)) {
      f->cursor_ = last;
    }
  }
  return {};
}

std::string Form::FieldView(const FormField& f, bool focused) const {
  // Two columns go to the bar prefix ("┃ " or two spaces), so width 20 leaves 18 for titles and
  // options; a width of 0 leaves inner at 0, meaning no wrap and no cut.
  int inner = width_ > 0 ? std::max(1, width_ - 2) : 0;
  std::vector<std::string> lines;
  std::string title = inner > 0 ? Wrap(f.title_, inner) : f.title_;
  for (std::string_view line : SplitLines(title)) lines.push_back(Styles.Title.Render(line));
  if (f.kind_ == FormField::Kind::kConfirm) {
    // "[ label ]" and "  label  " take the same width, so toggling moves neither button.
    auto button = [&](const std::string& label, bool chosen) {
      return chosen ? Styles.FocusedButton.Render("[ " + label + " ]")
                    : Styles.BlurredButton.Render("  " + label + "  ");
    };
    lines.push_back("");
    lines.push_back(Fit(
        button(f.affirmative_, f.confirmed_) + "  " + button(f.negative_, !f.confirmed_), inner));
  } else {
    for (size_t i = 0; i < f.options_.size(); ++i) {
      bool chosen = static_cast<int>(i) == f.cursor_;
      std::string text = Fit((chosen ? "> " : "  ") + f.options_[i].Label, inner);
      lines.push_back(chosen ? Styles.SelectedOption.Render(text) : Styles.Option.Render(text));
    }
  }
  // Unfocused fields get two spaces in place of the bar so all fields line up.
  std::string bar = focused ? Styles.FocusedBar.Render("┃") + " " : "  ";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += bar + lines[i];
  }
  return out;
}

std::string Form::View() const {
  if (groups_.empty()) return "";
  const FormGroup& g = groups_[static_cast<size_t>(group_)];
  std::string out;
  for (size_t i = 0; i < g.Fields.size(); ++i) {
    if (i > 0) out += "\n\n";
    // Focus is drawn only while the form is in progress; a completed or aborted form shows no bar.
    bool focused = state_ == FormState::kNormal && static_cast<int>(i) == field_;
    out += FieldView(g.Fields[i], focused);
  }
  return out;
}

// Searches every group, not just the shown one; with duplicate keys the first field wins.
const FormField* Form::Field(std::string_view key) const {
  for (const auto& g : groups_) {
    for (const auto& f : g.Fields) {
      if (f.key_ == key) return &f;
    }
  }
  return nullptr;
}

bool Form::GetBool(std::string_view key) const {
  const FormField* f = Field(key);
  return f != nullptr && f->BoolValue();
}

std::string Form::GetString(std::string_view key) const {
  const FormField* f = Field(key);
  return f == nullptr ? "" : f->StringValue();
}

}  // namespace tui
