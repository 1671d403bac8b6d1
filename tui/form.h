// Forms: groups of questions answered with the keyboard.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tui/binding.h"
#include "tui/runtime.h"
#include "tui/style.h"

namespace tui {

// SelectOption: one choice of a select field: what is shown, what it means.
struct SelectOption {
  std::string Label;
  std::string Value;
};

// FormField: one question, a yes/no confirmation or a choice among options.
// The answer is read back by the field's key once the form is completed.
class FormField {
 public:
  enum class Kind { kConfirm, kSelect };

  // Confirm: a yes/no question; `value` is the preselected answer.
  static FormField Confirm(std::string key, std::string title, std::string affirmative = "Yes",
                           std::string negative = "No", bool value = false);
  // Select: a choice; the option whose value equals `value` is preselected,
  // the first option when none does.
  static FormField Select(std::string key, std::string title, std::vector<SelectOption> options,
                          std::string_view value = "");

  Kind GetKind() const { return kind_; }
  const std::string& Key() const { return key_; }
  const std::string& Title() const { return title_; }
  // BoolValue: a confirm field's answer (false for a select field).
  bool BoolValue() const { return confirmed_; }
  // StringValue: the chosen option's value (empty for a confirm field or a
  // select without options).
  std::string StringValue() const;
  const std::vector<SelectOption>& Options() const { return options_; }
  int Cursor() const { return cursor_; }

 private:
  friend class Form;
  Kind kind_ = Kind::kConfirm;
  std::string key_, title_;
  std::string affirmative_, negative_;
  bool confirmed_ = false;
  std::vector<SelectOption> options_;
  int cursor_ = 0;
};

// FormGroup: fields shown together, one page of the form.
struct FormGroup {
  std::vector<FormField> Fields;
};

enum class FormState { kNormal, kCompleted, kAborted };

// FormKeyMap: the form's keys.
struct FormKeyMap {
  Binding Next = NewBinding({"enter", "tab"}, "next", "enter");
  Binding Prev = NewBinding({"shift+tab"}, "back");
  Binding Abort = NewBinding({"esc", "ctrl+c"}, "cancel", "esc");
  // Confirm fields.
  Binding Toggle = NewBinding({"left", "right", "h", "l"}, "toggle", "←/→");
  Binding Accept = NewBinding({"y", "Y"}, "yes");
  Binding Reject = NewBinding({"n", "N"}, "no");
  // Select fields.
  Binding Up = NewBinding({"up", "k", "ctrl+p"}, "up", "↑");
  Binding Down = NewBinding({"down", "j", "ctrl+n"}, "down", "↓");
  Binding First = NewBinding({"home", "g"}, "first");
  Binding Last = NewBinding({"end", "G"}, "last");
};

// FormStyles: the look of fields. The focused field has a bar on its left.
struct FormStyles {
  Style FocusedBar;
  Style Title;
  Style SelectedOption;
  Style Option;
  Style FocusedButton;
  Style BlurredButton;
};
FormStyles DefaultFormStyles();

// Form: a value type. Only the current group is shown. "enter" (or tab)
// answers the focused field and moves to the next, from the last field of a
// group to the next group, and from the last field of the last group it
// completes the form; shift+tab goes back. esc (or ctrl+c) aborts. Once
// completed or aborted the form ignores every message.
class Form {
 public:
  explicit Form(std::vector<FormGroup> groups);

  FormKeyMap KeyMap;
  FormStyles Styles = DefaultFormStyles();

  // Width: columns for the form; 0 means as wide as its text. Titles wrap,
  // options are cut.
  void SetWidth(int w) { width_ = std::max(0, w); }
  int Width() const { return width_; }

  // Init: the form's start command (none is needed; it is empty).
  Cmd Init() { return {}; }
  // Update: navigation and answers on keys; never returns a command.
  Cmd Update(const Msg& msg);
  std::string View() const;

  FormState State() const { return state_; }
  int GroupIndex() const { return group_; }
  int FieldIndex() const { return field_; }

  // Field: the field with that key, or null.
  const FormField* Field(std::string_view key) const;
  // GetBool / GetString: the answer of the field with that key (false /
  // empty when there is none).
  bool GetBool(std::string_view key) const;
  std::string GetString(std::string_view key) const;

 private:
  FormField* Focused();
  void NextField();
  void PrevField();
  std::string FieldView(const FormField& f, bool focused) const;

  std::vector<FormGroup> groups_;
  int group_ = 0;
  int field_ = 0;
  int width_ = 0;
  FormState state_ = FormState::kNormal;
};

}  // namespace tui
