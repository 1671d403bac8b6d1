/*
 * Parses command-line arguments into caller-owned variables under Go's flag-package rules, and
 * formats the matching help text. Each definition method stores a Flag record in a name-ordered
 * map. Parse walks the arguments, looks up each name and calls the record's Set. Set converts the
 * text by kind (ParseBool, ParseInt built on ParseUintBase0, or ParseDuration) and writes through
 * the untyped target pointer. Parse records the names it set in set_ and leaves the unconsumed
 * arguments in args_. Parse errors other than a help request go through Fail, which writes the
 * message line and then the usage text through Write.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/fd.h"
#include "base/text.h"

namespace base::flags {
namespace {

// Causes as Go's flag package reduces strconv's errors to them.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";
// A duration without its unit ("5") is the usual slip: the cause says what
// the value should look like.
constexpr const char* kDurationError = "parse error (expected a duration such as \"350ms\")";

// Setting bit 0x20 turns an ASCII capital into its small letter and leaves small letters
// unchanged, e.g. Lower('X') == 'x'. For other characters the result is only compared against
// letter ranges.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit.
// Go: strconv.underscoreOK.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else. An underscore is accepted only right after '0'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Only a full two-character prefix counts, and it counts as a digit, so "0x_1F" passes while
  // "_1" fails at its first character.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore breaks the rule, e.g. the 'a' in "1_a" without a hex
    // prefix.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is rejected.
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange };

// Go: strconv.ParseUint(s, 0, bits), base chosen by prefix.
UintStatus ParseUintBase0(std::string_view s, int bits, uint64_t& out) {
  // out is set on every path: 0 on syntax errors, the largest value for bits on range errors.
  out = 0;
  if (s.empty()) return UintStatus::kSyntax;
  const std::string_view s0 = s;
  int base = 10;
  // A prefix needs at least one character after it. "0x" alone falls to the octal branch, where
  // 'x' is not an octal digit, giving kSyntax. A bare leading 0 means octal, so "017" is 15 and
  // "08" fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff would overflow when multiplied by base; for base 16 cutoff is 2^60.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t maxVal =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d = 0;
    // Underscores are skipped here and checked against the whole text only after all digits have
    // parsed.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    if (n >= cutoff) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches wrap-around of the addition; n1 > maxVal enforces the bit size.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return UintStatus::kRange;
    }
    n = n1;
  }
  // s0 keeps the base prefix, which UnderscoreOK needs in order to allow "0x_1F".
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  out = n;
  return UintStatus::kOk;
}

enum class Kind { kString, kBool, kInt, kInt64, kDuration };

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) {
  // Bit sizes outside 1..64 fall back to 64.
  if (bits <= 0 || bits > 64) bits = 64;
  if (s.empty()) return Error(kParseError);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  // The magnitude may use the full unsigned width of bits, so the checks below can tell
  // -2^(bits-1) apart from +2^(bits-1).
  const UintStatus st = ParseUintBase0(s, bits, un);
  if (st == UintStatus::kSyntax) return Error(kParseError);
  // cutoff is 2^(bits-1). For 32 bits, 2147483648 is too large but -2147483648 is allowed, since a
  // negative value may reach it.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (st == UintStatus::kRange) return Error(kRangeError);
  if (!neg && un >= cutoff) return Error(kRangeError);
  if (neg && un > cutoff) return Error(kRangeError);
  // Two's-complement negation in unsigned arithmetic, which yields INT64_MIN from
  // 9223372036854775808 without signed overflow.
  if (neg) return static_cast<int64_t>(~un + 1);
  return static_cast<int64_t>(un);
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; mixed case such as "tRUE" and surrounding spaces
  // fail.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Error(kParseError);
}

// target points to the caller's variable and its real type is chosen by kind, so kind and target
// must agree as the definition methods pair them.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the default as text, as Go keeps it
  Kind kind;
  void* target;

  bool IsBool() const { return kind == Kind::kBool; }

  // Sets the variable from text; on failure returns the cause.
  Status Set(std::string_view v) const {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(v);
        return Status::Ok();
      case Kind::kBool: {
        auto b = ParseBool(v);
        if (!b) return b.error();
        *static_cast<bool*>(target) = *b;
        return Status::Ok();
      }
      case Kind::kInt: {
        // digits + 1 counts the sign bit, so the range is the C++ int's. With a 32-bit int,
        // "99999999999" fails as out of range before the narrowing cast.
        auto n = ParseInt(v, std::numeric_limits<int>::digits + 1);
        if (!n) return n.error();
        *static_cast<int*>(target) = static_cast<int>(*n);
        return Status::Ok();
      }
      case Kind::kInt64: {
        auto n = ParseInt(v, 64);
        if (!n) return n.error();
        *static_cast<int64_t*>(target) = *n;
        return Status::Ok();
      }
      case Kind::kDuration: {
        auto d = ParseDuration(v);
        // The cause from ParseDuration is replaced by one that shows the expected form.
        if (!d) return Error(kDurationError);
        *static_cast<Duration*>(target) = *d;
        return Status::Ok();
      }
    }
    return Error(kParseError);
  }

  // The text form of this kind's zero value (Go's isZeroValue compares texts).
  std::string ZeroText() const {
    switch (kind) {
      case Kind::kString:
        return "";
      case Kind::kBool:
        return "false";
      case Kind::kInt:
      case Kind::kInt64:
        return "0";
      case Kind::kDuration:
        return "0s";
    }
    return "";
  }

  const char* KindName() const {
    switch (kind) {
      case Kind::kString:
        return "string";
      case Kind::kBool:
        // Switches show no value word, so a bool entry is just "  -json".
        return "";
      case Kind::kInt:
      case Kind::kInt64:
        return "int";
      case Kind::kDuration:
        return "duration";
    }
    return "value";
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Redefining a name replaces the earlier definition.
void FlagSet::AddFlag(std::shared_ptr<Flag> f) {
  std::string key = f->name;
  flags_[std::move(key)] = std::move(f);
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  AddFlag(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), std::move(def), Kind::kString, p}));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  AddFlag(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, p}));
}

void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  AddFlag(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt, p}));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  AddFlag(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt64, p}));
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  // The zero default is hidden only if String gives "0s", the text ZeroText compares against.
  AddFlag(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), def.String(), Kind::kDuration, p}));
}

// Presence alone counts: a flag given its default value on the command line is still reported.
bool FlagSet::IsSet(std::string_view name) const { return set_.find(name) != set_.end(); }

void FlagSet::Write(std::string_view s) const {
  if (out_) {
    out_(s);
    return;
  }
  (void)fd::WriteAll(2, s, "/dev/stderr");
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  // flags_ is a std::map, so entries come out in name order.
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    // A back-quoted word in the help text names the value; the quotes go.
    std::string kind = f->KindName();
    std::string usage = f->usage;
    // Only the first pair of back quotes is used; a single unmatched quote leaves the help text as
    // it is.
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        kind = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + kind + usage.substr(j + 1);
      }
    }
    if (!kind.empty()) {
      b += ' ';
      b += kind;
    }
    // A one-letter switch keeps its help on the same line.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      b += c;
      // Each new line in the help gets the same indent, so continuation lines line up.
      if (c == '\n') b += "    \t";
    }
    // Defaults are compared as text, so "0", "false", "0s" and "" are hidden, while -1 or true
    // appear.
    if (f->defValue != f->ZeroText()) {
      if (f->kind == Kind::kString) {
        b += " (default " + text::Quote(f->defValue) + ")";
      } else {
        b += " (default " + f->defValue + ")";
      }
    }
    b += '\n';
    out += b;
  }
  return out;
}

std::string FlagSet::DefaultUsageText() const {
  // An unnamed set gets a plain heading.
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + DefaultsText();
}

void FlagSet::CallUsage() const {
  if (usage_) {
    usage_();
  } else {
    Write(DefaultUsageText());
  }
}

Status FlagSet::Fail(std::string message) {
  // The message line comes before the usage text. With reporting off only the usage is written,
  // and the message is still returned as the error.
  if (reportErrors_) Write(message + "\n");
  CallUsage();
  return Error(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // args_ starts as a full copy; rest() later erases the first next entries, leaving the
  // positional arguments.
  args_ = args;
  size_t next = 0;
  auto rest = [&] { args_.erase(args_.begin(), args_.begin() + static_cast<ptrdiff_t>(next)); };

  while (next < args_.size()) {
    const std::string& s = args_[next];
    // An empty argument or a lone "-" is positional and stops parsing.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::string msg = "bad flag syntax: " + s;
      rest();
      return Fail(std::move(msg));
    }
    ++next;

    bool hasValue = false;
    std::string value;
    // The search starts at 1 because a leading '=' was rejected above. Only the first '=' splits,
    // so "-note=a=b" sets "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      rest();
      // Help names are recognised only when no flag of that name is defined, and a joined value,
      // as in "-help=x", is ignored.
      if (name == "help" || name == "h") {
        CallUsage();
        return Error(kErrHelp.name).WithSentinel(&kErrHelp);
      }
      return Fail("flag provided but not defined: -" + name);
    }
    const Flag& f = *it->second;
    if (f.IsBool()) {
      // A switch never consumes the next argument: "-json false" sets true and leaves "false"
      // positional.
      if (!hasValue) value = "true";
      if (Status st = f.Set(value); !st) {
        rest();
        return Fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": " +
                    st.error().Text());
      }
    } else {
      // The next argument is taken whatever it looks like, even "-json" or "--".
      if (!hasValue && next < args_.size()) {
        value = args_[next++];
        hasValue = true;
      }
      if (!hasValue) {
        rest();
        return Fail("flag needs an argument: -" + name);
      }
      if (Status st = f.Set(value); !st) {
        rest();
        return Fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " +
                    st.error().Text());
      }
    }
    // Recorded only after Set succeeds, so a failed value leaves the name unset.
    set_[name] = true;
  }
  // args_ keeps everything from the stopping point; a "--" was already counted in next, so it is
  // dropped.
  rest();
  return Status::Ok();
}

}  // namespace base::flags
