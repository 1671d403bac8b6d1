/*
 * Exercises the record codec of base/record.h on two declared records, Inner nested inside Outer,
 * and on Hex, a type with its own writer and decoder that the generic code reaches through the
 * WriteJSON and DecodeJSON overloads beside it. Each test either encodes a record and compares the
 * exact compact text, or decodes text through the decoded helper and checks members or the error
 * text. Outer carries one member of each kind the codec handles, so the write and read tests pass
 * through every branch of WriteValue and DecodeValue.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace recordtest {
namespace {

using base::Status;
using base::json::Encode;
using base::json::kAlways;
using base::json::kOmitEmpty;
using base::json::Member;
using base::json::Parse;
using base::json::Record;
using base::json::TypeMismatch;
using base::json::Writer;

// A type with its own codec, standing in for records written by hand.
struct Hex {
  int value = 0;
};
// Only 255 has a spelling; any other value, the default 0 included, writes "?", which is why a
// default Outer encodes "colour":"?".
void WriteJSON(Writer& w, const Hex& h) { w.String(h.value == 255 ? "ff" : "?"); }
// A number or any other non-string fails with the mismatch naming test.Hex, as the colour case in
// WrongTypesFailTheWholeRead expects; any string but "ff" decodes to -1.
Status DecodeJSON(const nlohmann::json& v, Hex& out) {
  if (!v.is_string()) return TypeMismatch(v, "test.Hex");
  out.value = v.get<std::string>() == "ff" ? 255 : -1;
  return Status::Ok();
}

struct Inner {
  std::string Name;
  int64_t Count = 0;

  // count is kOmitEmpty, so an Inner whose Count is 0 encodes as its name alone, as the nested and
  // items expectations show.
  static constexpr auto JSONRecord() {
    return Record<Inner>("test.Inner", Member("name", &Inner::Name),
                         Member("count", &Inner::Count, kOmitEmpty));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string ID;
  bool Flag = false;
  double Ratio = 0;
  base::Time At;
  Inner Nested;
  std::optional<Inner> Maybe;
  std::optional<std::vector<std::string>> Tags;
  std::vector<std::string> Notes;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  std::string Comment;
  Hex Colour;
  nlohmann::json Extra;

  // counts passes kAlways only to reach the goType argument: the derived name would be
  // map[string]int64, and the error case expects map[string]int.
  static constexpr auto JSONRecord() {
    return Record<Outer>(
        "test.Outer", Member("id", &Outer::ID), Member("flag", &Outer::Flag, kOmitEmpty),
        Member("ratio", &Outer::Ratio), Member("at", &Outer::At), Member("nested", &Outer::Nested),
        Member("maybe", &Outer::Maybe, kOmitEmpty), Member("tags", &Outer::Tags),
        Member("notes", &Outer::Notes, kOmitEmpty), Member("items", &Outer::Items, kOmitEmpty),
        Member("counts", &Outer::Counts, kAlways, "map[string]int"),
        Member("comment", &Outer::Comment, kOmitEmpty), Member("colour", &Outer::Colour),
        Member("extra", &Outer::Extra, kOmitEmpty));
  }
};

// Parses text and decodes it into a fresh Outer; without a status pointer a failed decode fails
// the test, with one the status is handed back and the partly filled Outer is still returned.
Outer decoded(std::string_view text, Status* status = nullptr) {
  auto parsed = Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  Outer out;
  Status s = base::json::DecodeJSON(*parsed, out);
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_TRUE(s.ok()) << s.error().Text();
  }
  return out;
}

TEST(RecordTest, WritesMembersInOrderWithOmitRules) {
  Outer o;
  // For a default Outer, kOmitEmpty drops the false flag, the absent maybe, the empty notes, items
  // and comment and the null extra, while tags (kAlways, absent) writes null and counts writes {}.
  EXPECT_EQ(Encode(o),
            R"({"id":"","ratio":0,"at":"0001-01-01T00:00:00Z","nested":{"name":""},)"
            R"("tags":null,"counts":{},"colour":"?"})");

  o.ID = "a<b";
  o.Flag = true;
  o.Ratio = 2.5;
  o.At = *base::ParseRFC3339("2026-01-02T03:04:05.5+01:00");
  o.Nested = {"n", 3};
  // A present optional record is written even under kOmitEmpty, because IsEmpty looks only at
  // has_value for optionals of non-lists; the empty Inner then gives {"name":""}.
  o.Maybe = Inner{};
  // Present but empty and kAlways, so it encodes [] where the absent list gave null.
  o.Tags = std::vector<std::string>{};
  o.Notes = {"x"};
  o.Items = {{"i", 0}};
  o.Counts = {{"b", 2}, {"a", 1}};
  o.Comment = "c";
  o.Colour = {255};
  o.Extra = nlohmann::json{{"z", 1}, {"y", 1.0}};
  EXPECT_EQ(Encode(o),
            R"({"id":"a\u003cb","flag":true,"ratio":2.5,"at":"2026-01-02T03:04:05.5+01:00",)"
            R"("nested":{"name":"n","count":3},"maybe":{"name":""},"tags":[],"notes":["x"],)"
            R"("items":[{"name":"i"}],"counts":{"a":1,"b":2},"comment":"c","colour":"ff",)"
            R"("extra":{"y":1,"z":1}})");
}

TEST(RecordTest, OmitEmptyTreatsAnEmptyOptionalListAsEmpty) {
  struct L {
    std::optional<std::vector<int64_t>> Values;
    static constexpr auto JSONRecord() {
      return Record<L>("test.L", Member("values", &L::Values, kOmitEmpty));
    }
  };
  // Absent and present-but-empty both count as empty through IsEmpty's optional-list case, so only
  // a list holding an element is written.
  EXPECT_EQ(Encode(L{}), "{}");
  EXPECT_EQ(Encode(L{std::vector<int64_t>{}}), "{}");
  EXPECT_EQ(Encode(L{std::vector<int64_t>{7}}), R"({"values":[7]})");
}

TEST(RecordTest, DecodesWhatItWrites) {
  Outer o = decoded(
      R"({"id":"x","flag":true,"ratio":0.25,"at":"2026-01-02T03:04:05Z","nested":{"name":"n",)"
      R"("count":2},"maybe":{"count":4},"tags":["t"],"notes":["a","b"],"items":[{"name":"i"}],)"
      R"("counts":{"k":9},"comment":"c","colour":"ff","extra":{"q":[1]}})");
  EXPECT_EQ(o.ID, "x");
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Ratio, 0.25);
  EXPECT_EQ(o.At.FormatRFC3339Nano(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(o.Nested, (Inner{"n", 2}));
  // Maybe was absent, so decoding starts from a default Inner and fills only count, leaving Name
  // empty.
  EXPECT_EQ(o.Maybe, (Inner{"", 4}));
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"t"}));
  EXPECT_EQ(o.Notes, (std::vector<std::string>{"a", "b"}));
  // Each list element starts from a fresh Inner, so the count missing from the text stays 0.
  EXPECT_EQ(o.Items, (std::vector<Inner>{{"i", 0}}));
  EXPECT_EQ(o.Counts, (std::map<std::string, int64_t>{{"k", 9}}));
  EXPECT_EQ(o.Comment, "c");
  EXPECT_EQ(o.Colour.value, 255);
  EXPECT_EQ(o.Extra, nlohmann::json::parse(R"({"q":[1]})"));
}

TEST(RecordTest, GoDecodingRules) {
  // Unknown keys are ignored; a key differing only in case fills the member,
  // an exact key wins over it.
  Outer o = decoded(R"({"unknown":1,"ID":"upper","Comment":"folded","comment":"exact"})");
  // "ID" matches "id" only without regard to case and still fills it.
  EXPECT_EQ(o.ID, "upper");
  // The exact "comment" wins over "Comment" even though the folded key comes first in the text.
  EXPECT_EQ(o.Comment, "exact");

  // Null leaves every kind of member as it was; absent lists stay absent.
  o = decoded(R"({"id":null,"nested":null,"maybe":null,"tags":null,"notes":null,"counts":null})");
  // null for maybe and tags leaves them absent instead of creating empty values.
  EXPECT_EQ(o.ID, "");
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_FALSE(o.Tags.has_value());

  // A present empty list is present.
  o = decoded(R"({"tags":[]})");
  ASSERT_TRUE(o.Tags.has_value());
  EXPECT_TRUE(o.Tags->empty());

  // A null record is no change at all.
  Outer kept;
  kept.ID = "kept";
  ASSERT_TRUE(base::json::DecodeJSON(nlohmann::json(nullptr), kept).ok());
  EXPECT_EQ(kept.ID, "kept");
}

TEST(RecordTest, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A null error text means only the failure is checked; the wording for a bad time is not pinned.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into Go value of type test.Outer"},
      {R"({"id":1})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into Go value of type bool"},
      {R"({"nested":{"count":1.0}})", "json: cannot unmarshal number 1.0 into Go value of type int64"},
      {R"({"nested":"n"})", "json: cannot unmarshal string into Go value of type test.Inner"},
      {R"({"maybe":[]})", "json: cannot unmarshal array into Go value of type test.Inner"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go value of type []string"},
      {R"({"items":[{"name":2}]})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go value of type []test.Inner"},
      {R"({"counts":[]})", "json: cannot unmarshal array into Go value of type map[string]int"},
      {R"({"at":"yesterday"})", nullptr},
      {R"({"colour":3})", "json: cannot unmarshal number into Go value of type test.Hex"},
  };
  for (const Case& c : cases) {
    Status s;
    decoded(c.json, &s);
    ASSERT_FALSE(s.ok()) << c.json;
    if (c.error != nullptr) {
      EXPECT_EQ(s.error().Text(), c.error) << c.json;
    }
  }
}

TEST(RecordTest, FailedOptionalRecordStaysAbsent) {
  Status s;
  // name decodes before count fails, but the optional is assigned only once the whole Inner has
  // decoded, so the partial value never reaches Maybe.
  Outer o = decoded(R"({"maybe":{"name":"n","count":"many"}})", &s);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(o.Maybe.has_value());
}

}  // namespace
}  // namespace recordtest
