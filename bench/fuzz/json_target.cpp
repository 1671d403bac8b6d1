#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "bench/fuzz/check.h"
#include "bench/fuzz/targets.h"

namespace tavik::fuzz {

namespace {

// ParseOrdered keeps an object's members in a list that each new key is
// looked up in, so an object of n members costs n^2/2 comparisons: seconds
// for the thousands a 64 KiB input holds. It reads only the tools stand-in's
// own graph files; outside input goes through Parse. It is checked on inputs
// of up to this size.
constexpr size_t kMaxOrderedInput = 4096;

}  // namespace

void JSONReader(std::string_view input) {
  base::Result<nlohmann::json> doc = base::json::Parse(input);
  const bool checkOrdered = input.size() <= kMaxOrderedInput;
  base::Result<nlohmann::ordered_json> ordered =
      checkOrdered ? base::json::ParseOrdered(input) : base::Result<nlohmann::ordered_json>(
                                                           base::Error("not checked"));
  const bool valid = base::json::Valid(input);
  size_t members = 0;
  base::Status scanned = base::json::ScanMembers(input, [&](const base::json::RawMember& m) {
    // Views into the input: reading them catches one that runs past it.
    members += m.Key.size() + m.Value.size();
  });
  (void)members;

  // The syntax pass exists to refuse exactly what Parse refuses without
  // building the value; a reader that trusts Valid or ScanMembers and then
  // parses must never be surprised.
  Require(!checkOrdered || ordered.ok() == doc.ok(), "ParseOrdered accepts what Parse accepts");
  Require(valid == doc.ok(), "Valid accepts what Parse accepts");
  Require(scanned.ok() == doc.ok(), "ScanMembers accepts what Parse accepts");
  if (!doc.ok()) {
    const std::string text = doc.error().Text();
    Require(!checkOrdered || ordered.error().Text() == text,
            "ParseOrdered fails with Parse's error");
    Require(scanned.error().Text() == text, "ScanMembers fails with Parse's error");
    return;
  }

  // What we write from a value we read is JSON we read back, and from the
  // second round on nothing changes (numbers settle as float64, bad UTF-8 as
  // U+FFFD). The first round may still change one thing: the integer literal
  // -0 reads as 0, while -0.0 writes as -0.
  const std::string encoded = base::json::Encode(*doc);
  base::Result<nlohmann::json> again = base::json::Parse(encoded);
  Require(again.ok(), "the encoding of a parsed document parses");
  const std::string reencoded = base::json::Encode(*again);
  if (reencoded != encoded) {
    base::Result<nlohmann::json> third = base::json::Parse(reencoded);
    Require(third.ok() && base::json::Encode(*third) == reencoded,
            "encoding a re-read document changes nothing");
  }
  if (checkOrdered) {
    Require(base::json::Valid(base::json::Encode(*ordered)), "the ordered encoding is valid");
  }
}

}  // namespace tavik::fuzz
