#include "base/json.h"
#include "base/json_budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/internal/shortest.h"
#include "base/text.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

// ---- Encoding helpers -------------------------------------------------------

// Counter: stands in for the output string where only the size counts.
struct Counter {
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(std::string_view s, size_t pos, size_t count) {
    n += std::min(count, s.size() - pos);
  }
  Counter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

template <class Out>
void AppendQuoted(Out& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (r.size == 1) {  // not valid UTF-8
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[r.r & 0xF]);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

template <class J>
void WriteScalar(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    // A free-form number is a float64 once decoded, whatever its literal.
    case nlohmann::json::value_t::number_integer:
      w.Float(static_cast<double>(v.template get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Float(static_cast<double>(v.template get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      w.Float(v.template get<double>());
      return;
    default:  // null; binary and discarded values have no JSON form
      w.Null();
      return;
  }
}

// WriteValue walks the value with a stack of its own rather than by
// recursion: a value may nest as deeply as its reader allowed, and the
// thread writing it may have a small stack.
template <class J>
void WriteValue(Writer& w, const J& root) {
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto begin = [&](const J& v) {
    if (v.is_array()) {
      w.BeginArray();
    } else if (v.is_object()) {
      w.BeginObject();
    } else {
      WriteScalar(w, v);
      return;
    }
    open.push_back({&v, v.cbegin()});
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      continue;
    }
    auto it = top.next++;
    if (top.container->is_object()) w.Key(it.key());
    begin(*it);  // may grow `open`: `top` is not used after it
  }
}

// ---- Decoding helpers -------------------------------------------------------

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the decoder's messages show it: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  text::AppendRune(rune, c);  // a byte above 0x7f shows as its Latin-1 letter
  std::string q = text::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// StopCheck: a stop token looked at now and then by a long parse, so that
// the look costs nothing next to the work between two looks.
class StopCheck {
 public:
  StopCheck(const std::stop_token& stop, const std::function<void()>& atCheck)
      : stop_(stop), atCheck_(atCheck) {}

  // Now: whether the stop was requested, looked at now.
  bool Now() {
    if (atCheck_) atCheck_();
    stopped_ = stop_.stop_requested();
    return stopped_;
  }
  // Tick: counts one value or event; looks at the token every kEvents.
  bool Tick() {
    if (--countdown_ != 0) return false;
    countdown_ = kEvents;
    return Now();
  }
  // Past: looks at the token each time `pos` passes another kBytes of
  // text, for passes whose values may each be large.
  bool Past(size_t pos) {
    if (pos < next_) return false;
    next_ = pos + kBytes;
    return Now();
  }
  bool Stopped() const { return stopped_; }

 private:
  static constexpr size_t kEvents = 4096;
  static constexpr size_t kBytes = size_t{1} << 20;
  const std::stop_token& stop_;
  const std::function<void()>& atCheck_;
  size_t countdown_ = kEvents;
  size_t next_ = 0;
  bool stopped_ = false;
};

// Syntax check with the decoder's messages, run before nlohmann sees the
// text. It bounds the nesting depth, rejects numbers no double can hold, and
// reports whether strings need rewriting (invalid UTF-8 or unpaired
// surrogate escapes, which the decoder reads as U+FFFD and nlohmann rejects).
class Validator {
 public:
  explicit Validator(std::string_view s, const MemberFn* members = nullptr,
                     size_t maxDepth = kMaxDepth, StopCheck* stop = nullptr,
                     size_t maxValues = 0)
      : s_(s), maxDepth_(maxDepth), maxValues_(maxValues), members_(members), stop_(stop) {}

  Status Run() {
    std::vector<char> stack;  // '[' or '{' per open container
    for (;;) {
      // A value is expected here.
      if (stop_ != nullptr && stop_->Past(i_)) return Canceled();
      SkipSpace();
      if (AtEnd()) return Error(kUnexpectedEnd);
      // Each value passes here once, whatever its kind.
      if (++values_ > maxValues_ && maxValues_ > 0) return TooManyValues("JSON text", maxValues_);
      char c = s_[i_];
      if (members_ != nullptr && stack.size() == 1 && stack[0] == '{') {
        member_.Kind = c;
        valueStart_ = i_;
        pending_ = true;
      }
      if (c == '{' || c == '[') {
        stack.push_back(c);
        if (stack.size() > maxDepth_) return Fail(c, "exceeded max depth");
        ++i_;
        SkipSpace();
        if (AtEnd()) return Error(kUnexpectedEnd);
        char close = c == '{' ? '}' : ']';
        if (s_[i_] == close) {
          stack.pop_back();
          ++i_;
        } else if (c == '{') {
          topKey_ = stack.size() == 1;
          if (Status st = Key(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (Status st = String(); !st) return st;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (Status st = Number(); !st) return st;
      } else if (c == 't') {
        if (Status st = Literal("true"); !st) return st;
      } else if (c == 'f') {
        if (Status st = Literal("false"); !st) return st;
      } else if (c == 'n') {
        if (Status st = Literal("null"); !st) return st;
      } else {
        return Fail(c, "looking for beginning of value");
      }
      // A value ended: close containers or move to the next member.
      for (;;) {
        if (pending_ && stack.size() == 1) {
          pending_ = false;
          member_.Value = s_.substr(valueStart_, i_ - valueStart_);
          (*members_)(member_);
        }
        SkipSpace();
        if (stack.empty()) {
          if (!AtEnd()) return Fail(s_[i_], "after top-level value");
          return Status::Ok();
        }
        if (AtEnd()) return Error(kUnexpectedEnd);
        char n = s_[i_];
        if (stack.back() == '[') {
          if (n == ',') {
            ++i_;
            break;
          }
          if (n != ']') return Fail(n, "after array element");
        } else {
          if (n == ',') {
            ++i_;
            SkipSpace();
            topKey_ = stack.size() == 1;
            if (Status st = Key(); !st) return st;
            break;
          }
          if (n != '}') return Fail(n, "after object key:value pair");
        }
        stack.pop_back();
        ++i_;
      }
    }
  }

  bool NeedsRewrite() const { return rewrite_; }
  // Values: how many values the text holds, once Run has accepted it.
  size_t Values() const { return values_; }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsJSONSpace(s_[i_])) ++i_;
  }
  static Status Fail(char c, std::string_view context) {
    return Error("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " +
                 std::string(context));
  }

  // An object key and its colon; at the key's opening quote (spaces skipped).
  Status Key() {
    if (AtEnd()) return Error(kUnexpectedEnd);
    if (s_[i_] != '"') return Fail(s_[i_], "looking for beginning of object key string");
    const size_t keyStart = i_ + 1;
    if (Status st = String(); !st) return st;
    if (members_ != nullptr && topKey_) {
      member_.Key = s_.substr(keyStart, i_ - 1 - keyStart);
      member_.KeyEscaped = member_.Key.find('\\') != std::string_view::npos;
    }
    SkipSpace();
    if (AtEnd()) return Error(kUnexpectedEnd);
    if (s_[i_] != ':') return Fail(s_[i_], "after object key");
    ++i_;
    return Status::Ok();
  }

  Status String() {
    ++i_;  // opening quote
    for (;;) {
      if (AtEnd()) return Error(kUnexpectedEnd);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Status::Ok();
      }
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return Error(kUnexpectedEnd);
        char e = s_[i_];
        if (e == 'u') {
          ++i_;
          int v = 0;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (AtEnd()) return Error(kUnexpectedEnd);
            int h = HexValue(s_[i_]);
            if (h < 0) return Fail(s_[i_], "in \\u hexadecimal character escape");
            v = v * 16 + h;
          }
          if (v >= 0xD800 && v <= 0xDFFF) rewrite_ = true;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return Fail(e, "in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c < 0x80) {
        ++i_;
        continue;
      }
      text::Rune r = text::DecodeRune(s_.substr(i_));
      if (r.size == 1) rewrite_ = true;
      i_ += r.size;
    }
  }

  Status Number() {
    size_t start = i_;
    bool exponent = false;
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Error(kUnexpectedEnd);
      if (!IsDigit(s_[i_])) return Fail(s_[i_], "in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return Error(kUnexpectedEnd);
      if (!IsDigit(s_[i_])) return Fail(s_[i_], "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      exponent = true;
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return Error(kUnexpectedEnd);
      if (!IsDigit(s_[i_])) return Fail(s_[i_], "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    std::string_view lit = s_.substr(start, i_ - start);
    // Only an exponent or a very long literal can leave the double range.
    if ((exponent || lit.size() > 300) && Overflows(lit)) {
      return Error("json: cannot unmarshal number " + std::string(lit) +
                   " into Go value of type float64");
    }
    return Status::Ok();
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // True when the literal is too large for a double (too small reads as 0).
  static bool Overflows(std::string_view lit) {
    double d = 0;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (res.ec != std::errc::result_out_of_range) return false;
    // Out of range either way: decide by the position of the first
    // significant digit relative to the decimal point.
    size_t p = lit[0] == '-' ? 1 : 0;
    long pos = 0;  // decimal exponent of the first significant digit, roughly
    bool seen = false, afterPoint = false;
    for (; p < lit.size() && lit[p] != 'e' && lit[p] != 'E'; ++p) {
      if (lit[p] == '.') {
        afterPoint = true;
        continue;
      }
      if (!seen && lit[p] == '0') {
        if (afterPoint) --pos;
        continue;
      }
      seen = true;
      if (!afterPoint) ++pos;
    }
    if (p < lit.size()) {
      long e = 0;
      std::string_view es = lit.substr(p + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      auto er = std::from_chars(es.data(), es.data() + es.size(), e);
      if (er.ec == std::errc::result_out_of_range) return es[0] != '-';
      // An exponent near the limit of a long decides alone.
      if (__builtin_add_overflow(pos, e, &pos)) return e > 0;
    }
    return pos > 0;
  }

  Status Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Error(kUnexpectedEnd);
      if (s_[i_] != word[k]) {
        return Fail(s_[i_], "in literal " + std::string(word) + " (expecting " +
                                QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return Status::Ok();
  }

  std::string_view s_;
  const size_t maxDepth_;
  const size_t maxValues_;  // 0: no budget
  size_t values_ = 0;       // values begun so far
  size_t i_ = 0;
  bool rewrite_ = false;
  // Reporting the members of a top-level object (ScanMembers).
  const MemberFn* members_ = nullptr;
  RawMember member_;
  size_t valueStart_ = 0;
  bool pending_ = false;
  bool topKey_ = false;  // the key being read is one of the top-level object's
  StopCheck* stop_ = nullptr;
};

// Rewrites valid JSON text so nlohmann reads its strings as the decoder does:
// each invalid UTF-8 byte becomes U+FFFD, and so does each \u escape of a
// surrogate that is not the first half of a proper pair.
std::string RewriteStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (s[i + 1] != 'u') {
        out.append(s, i, 2);
        i += 2;
        continue;
      }
      auto hex4 = [&](size_t at) {
        int v = 0;
        for (size_t k = 0; k < 4; ++k) v = v * 16 + HexValue(s[at + k]);
        return v;
      };
      int v = hex4(i + 2);
      if (v < 0xD800 || v > 0xDFFF) {
        out.append(s, i, 6);
        i += 6;
        continue;
      }
      if (v <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        int lo = hex4(i + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(s, i, 12);
          i += 12;
          continue;
        }
      }
      out += "\\ufffd";
      i += 6;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  return out;
}

template <class J>
Result<J> ParseAs(std::string_view text, const ParseOptions& options = {}) {
  Validator v(text, nullptr, options.MaxDepth, nullptr, options.MaxValues);
  if (Status st = v.Run(); !st) return Result<J>(st.error());
  if (options.BeforeBuild) {
    if (Status st = options.BeforeBuild(v.Values()); !st) return Result<J>(st.error());
  }
  std::string fixed;
  if (v.NeedsRewrite()) {
    fixed = RewriteStrings(text);
    text = fixed;
  }
  try {
    return Result<J>(J::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    return Result<J>(Error(std::string("invalid JSON: ") + e.what()));
  }
}

// Builder: builds the value of a text the syntax pass accepted, straight
// from the text. Each string is decoded once into a buffer of its own size
// that becomes the value's (each byte that is not UTF-8 and each lone
// surrogate escape as U+FFFD, as the decoder reads them), so building costs
// the value and nothing beside it: nlohmann's parser keeps two growing
// copies of the token it reads, three times the size of a long string at
// its peak. Numbers read as nlohmann reads them: without a fraction or
// exponent an unsigned or (with a minus) a signed integer while one holds
// it, otherwise a double. It looks at the stop now and then, and gives up
// at once when it is requested.
class Builder {
 public:
  using J = nlohmann::json;

  Builder(std::string_view s, StopCheck& stop, bool checkUTF8)
      : s_(s), stop_(stop), checkUTF8_(checkUTF8) {}

  Result<J> Run() {
    // Containers being built, innermost last, each with the key its next
    // member goes under.
    struct Open {
      J value;
      std::string key;
    };
    std::vector<Open> open;
    J root;
    // put: a finished value into the innermost open container, or the root.
    auto put = [&](J v) {
      if (open.empty()) {
        root = std::move(v);
      } else if (open.back().value.is_array()) {
        open.back().value.get_ref<J::array_t&>().push_back(std::move(v));
      } else {
        open.back().value.get_ref<J::object_t&>().insert_or_assign(std::move(open.back().key),
                                                                   std::move(v));
      }
    };
    for (;;) {
      // A value starts here.
      if (stop_.Stopped() || stop_.Tick() || stop_.Past(i_)) return Canceled();
      SkipSpace();
      const char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        open.push_back({c == '{' ? J::object() : J::array(), {}});
        ++i_;
        SkipSpace();
        opened = s_[i_] != (c == '{' ? '}' : ']');
        if (!opened) {
          ++i_;
          J done = std::move(open.back().value);
          open.pop_back();
          put(std::move(done));
        } else if (c == '{') {
          open.back().key = String();
          SkipSpace();
          ++i_;  // ':'
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        put(J(String()));
      } else if (c == 't' || c == 'f' || c == 'n') {
        put(c == 'n' ? J(nullptr) : J(c == 't'));
        i_ += c == 'f' ? 5 : 4;
      } else {
        put(Number());
      }
      // A value ended: close containers, or go on to the next member.
      for (;;) {
        SkipSpace();
        if (open.empty()) return root;
        const char n = s_[i_++];
        if (n == ',') {
          if (open.back().value.is_object()) {
            SkipSpace();
            open.back().key = String();
            SkipSpace();
            ++i_;  // ':'
          }
          break;
        }
        // '}' or ']'
        J done = std::move(open.back().value);
        open.pop_back();
        put(std::move(done));
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsJSONSpace(s_[i_])) ++i_;
  }

  // String: the string at its opening quote, decoded; past its closing
  // quote afterwards.
  std::string String() {
    ++i_;
    // Its raw length first, so its buffer is taken once (escapes only
    // shorten it; a byte that is not UTF-8 may lengthen it): the closing
    // quote is the first one after an even run of backslashes.
    size_t end = i_;
    for (;;) {
      end = s_.find('"', end);
      size_t k = end;
      while (k > i_ && s_[k - 1] == '\\') --k;
      if ((end - k) % 2 == 0) break;
      ++end;
    }
    std::string out;
    out.reserve(end - i_);
    while (i_ < end) {
      if (stop_.Past(i_)) break;
      // A run of bytes kept as they are.
      size_t run = i_;
      if (checkUTF8_) {
        while (run < end && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) < 0x80) ++run;
      } else {
        const void* at = std::memchr(s_.data() + i_, '\\', end - i_);
        run = at == nullptr ? end : static_cast<size_t>(static_cast<const char*>(at) - s_.data());
      }
      out.append(s_, i_, run - i_);
      i_ = run;
      if (i_ >= end) break;
      if (s_[i_] != '\\') {
        text::Rune r = text::DecodeRune(s_.substr(i_, end - i_));
        if (r.size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s_, i_, r.size);
        }
        i_ += r.size;
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:  // '"', '\\', '/'
          out.push_back(e);
          continue;
      }
      char32_t v = Hex4(i_);
      i_ += 4;
      if (v >= 0xD800 && v <= 0xDBFF && i_ + 6 <= end && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        const char32_t low = Hex4(i_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        }
      }
      // A surrogate left alone reads as U+FFFD.
      if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
      text::AppendRune(out, v);
    }
    // Stopped part-way, the rest is skipped: the caller sees the stop.
    i_ = end + 1;
    return out;
  }

  char32_t Hex4(size_t at) const {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexValue(s_[at + k]));
    return v;
  }

  J Number() {
    const size_t start = i_;
    bool integral = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '.' || c == 'e' || c == 'E') {
        integral = false;
      } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
        break;
      }
      ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral && *first == '-') {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return J(v);
    } else if (integral) {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return J(v);
    }
    double d = 0;
    // Too large for a double was refused by the syntax pass: out of range
    // here means too small, which reads as a zero of the literal's sign.
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
      d = *first == '-' ? -0.0 : 0.0;
    }
    return J(d);
  }

  std::string_view s_;
  StopCheck& stop_;
  const bool checkUTF8_;
  size_t i_ = 0;
};

Result<nlohmann::json> ParseStopping(std::string_view text, StopCheck& stop,
                                     const ParseOptions& options = {}) {
  using J = nlohmann::json;
  if (stop.Now()) return Result<J>(Canceled());
  Validator v(text, nullptr, options.MaxDepth, &stop, options.MaxValues);
  if (Status st = v.Run(); !st) return Result<J>(st.error());
  if (options.BeforeBuild) {
    if (Status st = options.BeforeBuild(v.Values()); !st) return Result<J>(st.error());
  }
  Result<J> built = Builder(text, stop, v.NeedsRewrite()).Run();
  if (stop.Stopped()) return Result<J>(Canceled());
  return built;
}

Error TypeError(const nlohmann::json& v, std::string_view goType) {
  std::string what = TypeName(v);
  return Error("json: cannot unmarshal " + what + " into Go value of type " + std::string(goType));
}

Error NumberError(const nlohmann::json& v, std::string_view goType) {
  return Error("json: cannot unmarshal number " + v.dump() + " into Go value of type " +
               std::string(goType));
}

}  // namespace

// ---- Encoding ---------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double v) {
  internal::Decimal d = internal::ShortestDecimal(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = internal::ExponentForm(d);
    // Go writes a small negative exponent with one digit: 1e-7, not 1e-07.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return internal::FixedForm(d);
}

void Writer::Put(char c) {
  if (counting_) {
    ++counted_;
  } else {
    out_.push_back(c);
  }
}

void Writer::Put(std::string_view s) {
  if (counting_) {
    counted_ += s.size();
  } else {
    out_ += s;
  }
}

void Writer::PutQuoted(std::string_view s) {
  if (counting_) {
    Counter c;
    AppendQuoted(c, s);
    counted_ += c.n;
  } else {
    AppendQuoted(out_, s);
  }
}

void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) Put(',');
    hasMember_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  Put('{');
  hasMember_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  Put('}');
  if (!hasMember_.empty()) hasMember_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  Put('[');
  hasMember_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  Put(']');
  if (!hasMember_.empty()) hasMember_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  PutQuoted(key);
  Put(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  PutQuoted(s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  Put(std::to_string(v));
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  Put(std::to_string(v));
  return *this;
}

Writer& Writer::Float(double v) {
  // NaN and infinities have no JSON form; null keeps the document valid.
  if (!std::isfinite(v)) return Null();
  Separate();
  Put(FormatFloat(v));
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  Put(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  Separate();
  Put("null");
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  WriteValue(*this, v);
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& v) {
  WriteValue(*this, v);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  Put(json);
  return *this;
}

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool needIndent = false;  // an opened container whose first member is pending
  bool inString = false;
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (size_t k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (IsJSONSpace(c)) continue;
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        needIndent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty container stays on one line
        } else {
          if (depth > 0) --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Encode(const nlohmann::json& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

std::string Encode(const nlohmann::ordered_json& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

// ---- Decoding ---------------------------------------------------------------

std::string SanitizeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    text::Rune r = text::DecodeRune(bytes.substr(i));
    if (r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, i, r.size);
    }
    i += r.size;
  }
  return out;
}

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }

Result<nlohmann::json> Parse(std::string_view text, size_t maxDepth) {
  return ParseAs<nlohmann::json>(text, ParseOptions{.MaxDepth = maxDepth});
}

Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options) {
  return ParseAs<nlohmann::json>(text, options);
}

Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options,
                             std::stop_token stop) {
  const std::function<void()> none;  // the check keeps a reference to it
  StopCheck check(stop, none);
  return ParseStopping(text, check, options);
}

Error TooManyValues(std::string_view what, size_t max) {
  std::string digits = std::to_string(max);
  std::string grouped;
  for (size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[k]);
  }
  return Error(std::string(what) + " exceeds the " + grouped + "-value limit")
      .WithSentinel(&kErrTooManyValues);
}

Result<nlohmann::json> Parse(std::string_view text, std::stop_token stop) {
  return ParseStoppable(text, stop, nullptr);
}

Result<nlohmann::json> ParseStoppable(std::string_view text, const std::stop_token& stop,
                                      const std::function<void()>& atCheck) {
  StopCheck check(stop, atCheck);
  return ParseStopping(text, check);
}

// The syntax pass is exactly what decides ParseAs: once it succeeds, strings
// it cannot hand to nlohmann as they are get rewritten, so the parse succeeds.
bool Valid(std::string_view text) { return Validator(text).Run().ok(); }

Status ScanMembers(std::string_view text, const MemberFn& fn) {
  return Validator(text, &fn).Run();
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseAs<nlohmann::ordered_json>(text);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, const ParseOptions& options) {
  return ParseAs<nlohmann::ordered_json>(text, options);
}

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (text::EqualFold(m.key(), name)) return &*m;
  }
  return nullptr;
}

Error TypeMismatch(const nlohmann::json& v, std::string_view goType) {
  return TypeError(v, goType);
}

Status GetTime(const nlohmann::json& v, Time& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return TypeError(v, "time.Time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return Status::Ok();
}

std::string TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Status GetString(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get<std::string>();
  return Status::Ok();
}

Status GetBool(const nlohmann::json& v, bool& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_boolean()) return TypeError(v, "bool");
  out = v.get<bool>();
  return Status::Ok();
}

Status GetInt(const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number()) return TypeError(v, "int64");
  // nlohmann keeps a literal as an integer only when it has no fraction or
  // exponent and fits 64 bits, which is what an integer field accepts.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Status::Ok();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Status::Ok();
  }
  return NumberError(v, "int64");
}

Status GetInt(const nlohmann::json& v, int& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number()) return TypeError(v, "int");
  int64_t wide = 0;
  if (!GetInt(v, wide).ok() || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return NumberError(v, "int");
  }
  out = static_cast<int>(wide);
  return Status::Ok();
}

Status GetFloat(const nlohmann::json& v, double& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number()) return TypeError(v, "float64");
  out = v.get<double>();
  return Status::Ok();
}

Status GetStringList(const nlohmann::json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return TypeError(v, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    std::string s;  // a null element reads as ""
    if (Status st = GetString(e, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Status::Ok();
}

Status GetStringMap(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return TypeError(v, "map[string]string");
  // Like the decoder, members are added to what the map already holds; the
  // map is only changed when every value is a string (or null, read as "").
  std::map<std::string, std::string> read;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (Status st = GetString(it.value(), s); !st) return st;
    read[it.key()] = std::move(s);
  }
  for (auto& [k, s] : read) out[k] = std::move(s);
  return Status::Ok();
}

}  // namespace base::json
