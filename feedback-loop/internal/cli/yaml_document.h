// YAML documents of the export command: block style, four-space indentation,
// one document without start or end marker, ending with a new line.
//
// The layout is yaml-cpp's emitter; the style of every text scalar is chosen
// here, so a text always reads back as the same text, by YAML 1.1 and 1.2
// readers alike:
//   - double quotes for text that would read back as another type (the empty
//     text, "1.0", "true", "yes", "~", "0x1F", "2026-01-02", ...) and for text
//     holding characters that need escapes (controls, tabs, U+2028, ...);
//   - single quotes where plain style cannot hold the text ("a: b", "#x",
//     " padded", "it's: here");
//   - a literal block ("|-", "|", "|+" by the number of final line breaks) for
//     text with line breaks, unless its first line starts with a blank or a
//     line holds only blanks, which a literal block cannot carry; those get
//     double quotes;
//   - plain otherwise.
//
//   YamlDocument doc;
//   doc.BeginMap();
//   doc.Key("version");
//   doc.Text("1.0");           // version: "1.0"
//   doc.EndMap();
//   auto text = doc.Finish();  // "version: \"1.0\"\n"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace vesk::cli {

// ScalarStyle: how one text is written.
enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// ChooseScalarStyle: the style of a text value by the rules above. Keys use
// the same rules except that a literal block becomes double quotes.
ScalarStyle ChooseScalarStyle(std::string_view text);

// ReadsAsOtherType: whether plain `text` would be read as something other than
// a string (null, boolean, integer, float, timestamp, merge or value key) by a
// YAML 1.1 or 1.2 reader. Errs on the side of true for number-like text.
bool ReadsAsOtherType(std::string_view text);

// YamlDocument: one document built top-down. Calls must nest correctly
// (Key before each map value); a misuse is reported by Finish.
class YamlDocument {
 public:
  YamlDocument();
  ~YamlDocument();
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  void BeginMap();
  void EndMap();
  void BeginSeq();
  void EndSeq();
  // EmptyMap / EmptySeq: {} and [] in place of a block with no members.
  void EmptyMap();
  void EmptySeq();

  void Key(std::string_view key);
  // Text: a text scalar in its chosen style.
  void Text(std::string_view text);
  // Time: an RFC 3339 timestamp written plain, so it reads back as a time.
  void Time(std::string_view rfc3339);
  void Int(int64_t v);
  // Number: a double in the shortest form that reads back the same ("25",
  // "0.5", "1e+21").
  void Number(double v);
  void Bool(bool v);
  void Null();
  // Value: a free-form JSON value: objects as maps with keys in byte order,
  // arrays as sequences, empty ones as {} and [].
  void Value(const nlohmann::json& v);

  // Finish: the document text, ending with one new line. Errors: the
  // emitter's message when the calls did not form a document.
  base::Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::cli
