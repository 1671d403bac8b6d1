// Signal records: one finding of the rules and the lines of the signal log
// (metadata/signals.jsonl), with their JSON encoding and decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"
#include "base/time.h"

namespace vesk::signal {

// Severity: "high", "medium" or "low" from the rules; empty in lifecycle records.
using Severity = std::string;
// Domain: "structure", "character", "relationships", "dialogue",
// "scene-purpose" or "pacing" from the rules; empty in lifecycle records.
using Domain = std::string;

// The five lifecycle event types callers write, and the one of a detection.
inline constexpr std::string_view kEventDetected = "detected";
inline constexpr std::string_view kEventAcknowledged = "acknowledged";
inline constexpr std::string_view kEventDeferred = "deferred";
inline constexpr std::string_view kEventResolved = "resolved";
inline constexpr std::string_view kEventIgnored = "ignored";
inline constexpr std::string_view kEventArchived = "archived";

// The values a signal's state, severity and domain take, in the order a
// refusal lists them: the six event types above; the rules' three
// severities; the rules' six domains.
const std::vector<std::string>& SignalStates();
const std::vector<std::string>& SignalSeverities();
const std::vector<std::string>& SignalDomains();

// UnknownFilterValue: why `value` cannot select signals by `field` ("state",
// "severity" or "domain"), in the words every caller uses: "unknown state
// 'ack' (states: detected, acknowledged, deferred, resolved, ignored,
// archived)". Nothing when `value` is empty (no filter) or one of the field's
// values (exactly: case and white space count). A filter that names nothing
// would match nothing, which reads as a clean project.
std::optional<std::string> UnknownFilterValue(std::string_view field, std::string_view value);

// Scope: what a finding is about. Targets absent is written as null, present
// and empty as [].
struct Scope {
  std::string Kind;
  std::optional<std::vector<std::string>> Targets;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<Scope>("signal.Scope", Member("kind", &Scope::Kind),
                                     Member("targets", &Scope::Targets));
  }
  friend bool operator==(const Scope&, const Scope&) = default;
};

// Provenance: who produced a finding; the deterministic rules leave it empty.
// Always written, as {} when every member is empty.
struct Provenance {
  std::string Engine;
  std::string Prompt;
  std::string Version;

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return base::json::Record<Provenance>(
        "signal.Provenance", Member("engine", &Provenance::Engine, kOmitEmpty),
        Member("prompt", &Provenance::Prompt, kOmitEmpty),
        Member("version", &Provenance::Version, kOmitEmpty));
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// Signal: one finding.
struct Signal {
  std::string SignalID;
  signal::Severity Severity;
  signal::Domain Domain;
  signal::Scope Scope;
  std::string Message;
  signal::Provenance Provenance;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<Signal>(
        "signal.Signal", Member("signalId", &Signal::SignalID),
        Member("severity", &Signal::Severity), Member("domain", &Signal::Domain),
        Member("scope", &Signal::Scope), Member("message", &Signal::Message),
        Member("provenance", &Signal::Provenance));
  }
  friend bool operator==(const Signal&, const Signal&) = default;
};

// SignalEventRecord: one line of the signal log. A "detected" record embeds
// the full finding; every other record embeds an all-empty signal.
//
// A restatement is a "detected" record of a signal the log already holds,
// written when the rules find it again with other figures (its message differs
// from the one the log shows only in its numbers): it carries the finding as
// found now and "restatement": true, and the timestamp of the signal's first
// detected record. It brings the signal's details up to date and is no event
// of its own: the signal's state, its first and last event and its count of
// events stay as they were. Readers that know nothing of the member read it
// as a second detection at the time of the first, so they too show the new
// message (the later detected record gives the details) and keep the state
// (a record no newer than the newest one never sets it); they count one event
// more.
struct SignalEventRecord {
  std::string SignalEventID;
  std::string SignalID;
  std::string EventType;
  base::Time Timestamp;
  signal::Signal Signal;
  std::string Note;          // omitted when empty
  bool Restatement = false;  // omitted when false

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using R = SignalEventRecord;
    return base::json::Record<R>(
        "signal.SignalEventRecord", Member("signalEventId", &R::SignalEventID),
        Member("signalId", &R::SignalID), Member("eventType", &R::EventType),
        Member("timestamp", &R::Timestamp), Member("signal", &R::Signal),
        Member("note", &R::Note, base::json::kOmitEmpty),
        Member("restatement", &R::Restatement, base::json::kOmitEmpty));
  }

  // IsRestatement: whether the record restates a detection (see above).
  bool IsRestatement() const { return Restatement && EventType == kEventDetected; }
};

// Each record above is written with base::json::WriteJSON and read with
// base::json::DecodeJSON (Go's rules, see base/record.h); a timestamp that is
// not an RFC 3339 text fails the read.

// EncodeSignalEventRecord: the compact JSON text of one log line, without the
// line feed. Example:
//   {"signalEventId":"01J...","signalId":"01J...","eventType":"resolved",
//    "timestamp":"2026-01-02T03:04:05.5Z","signal":{"signalId":"","severity":"",
//    "domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}},
//    "note":"fixed"}
std::string EncodeSignalEventRecord(const SignalEventRecord& record);

// ParseSignalEventLine: one log line (already trimmed) as a record. Fails when
// the line is not JSON, is not an object (a line holding `null` included) or
// does not decode.
base::Result<SignalEventRecord> ParseSignalEventLine(std::string_view line);

}  // namespace vesk::signal
