#include "internal/ipc/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/ulid.h"
#include "internal/ipc/params.h"
#include "internal/ipc/validate.h"
#include "internal/ipc/vocabulary.h"

namespace vesk::ipc {
namespace {

daemonIPCError invalidRequest(std::string message, std::string_view field) {
  daemonIPCError e{std::string(kCodeInvalidRequest), std::move(message)};
  e.Details["field"] = std::string(field);
  return e;
}

bool blankText(const nlohmann::json& v) {
  return base::text::TrimSpace(v.get_ref<const std::string&>()).empty();
}

}  // namespace

std::optional<daemonIPCError> validateIPCRequest(const nlohmann::json& request) {
  const nlohmann::json* method = paramValue(request, "method");
  if (method == nullptr || !method->is_string() || blankText(*method)) {
    return invalidRequest("missing required field 'method'", "method");
  }
  if (const nlohmann::json* type = paramValue(request, "type")) {
    if (!type->is_string() || blankText(*type)) {
      return invalidRequest("field 'type' must be a non-empty string", "type");
    }
    if (*type != "req") return invalidRequest("field 'type' must be 'req'", "type");
  }
  if (const nlohmann::json* v = paramValue(request, "v")) {
    if (intReading(*v) != kProtocolVersion) {
      daemonIPCError e = invalidRequest("unsupported protocol version", "v");
      e.Details["expected"] = kProtocolVersion;
      return e;
    }
  }
  return std::nullopt;
}

daemonIPCServer::daemonIPCServer(std::shared_ptr<LineSink> out,
                                 std::shared_ptr<daemonTopicFilter> filter,
                                 std::shared_ptr<base::Clock> clock)
    : out_(std::move(out)),
      topicFilter_(std::move(filter)),
      // The real clock lives as long as the process: borrowed, not owned.
      clock_(clock ? std::move(clock)
                   : std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::RealClock())) {}

void daemonIPCServer::SetHoldLimit(size_t maxBytes, std::function<void()> onOverflow,
                                   std::shared_ptr<base::UnsentBudget> budget,
                                   std::function<bool()> onBudgetFull) {
  maxHeld_ = maxBytes;
  onHoldOverflow_ = std::move(onOverflow);
  budget_ = std::move(budget);
  onBudgetFull_ = std::move(onBudgetFull);
}

void daemonIPCServer::DropHeld() {
  heldDropped_ = true;
  if (budget_) budget_->Give(heldCounted_.exchange(0));
}

void daemonIPCServer::clearHeld() {
  pending_.clear();
  pending_.shrink_to_fit();
  pendingBytes_ = 0;
  if (budget_) budget_->Give(heldCounted_.exchange(0));
}

std::jthread daemonIPCServer::Start(int in, int wakeFd, std::stop_token stop,
                                    std::shared_ptr<const daemonIPCHandlers> handlers) {
  return StartWithDone(in, wakeFd, stop, std::move(handlers), nullptr);
}

std::jthread daemonIPCServer::StartWithDone(int in, int wakeFd, std::stop_token stop,
                                            std::shared_ptr<const daemonIPCHandlers> handlers,
                                            std::function<void()> onDone) {
  return std::jthread([self = shared_from_this(), in, wakeFd, stop, handlers = std::move(handlers),
                       onDone = std::move(onDone)] {
    {
      base::LineReader reader(in, base::LineReader::kMaxLine, wakeFd);
      if (self->lineIdle_.count() >= 0) {
        reader.SetUnfinishedLineLimit(self->lineIdle_, self->lineClock_.get());
      }
      self->Serve(reader, stop, *handlers);
    }
    if (onDone) onDone();
  });
}

void daemonIPCServer::Serve(base::LineReader& reader, std::stop_token stop,
                            const daemonIPCHandlers& handlers) {
  // The daemon's stop reaches the request in flight too.
  std::stop_callback stopHandlers(stop, [this] { handlerStop_.request_stop(); });
  std::string line;
  for (;;) {
    base::Result<bool> more = reader.Next(line);
    // End of input, a read error, an over-long or an idle unfinished line.
    if (!more.ok() || !*more) return;
    if (stop.stop_requested()) return;
    std::string_view trimmed = base::text::TrimSpace(line);
    if (trimmed.empty()) continue;
    handleLine(handlers, trimmed);
  }
}

void daemonIPCServer::handleLine(const daemonIPCHandlers& handlers, std::string_view line) {
  beginRequest();
  struct EndRequest {
    daemonIPCServer* s;
    ~EndRequest() { s->endRequest(); }
  } end{this};

  base::Result<nlohmann::json> parsed = base::json::Parse(line, kMaxRequestDepth);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
    respondError(nullptr, daemonIPCError{std::string(kCodeInvalidRequest), "invalid JSON request"});
    return;
  }
  // The line "null" reads as an empty object, which then has no method.
  const nlohmann::json request = parsed->is_null() ? nlohmann::json::object() : std::move(*parsed);
  // The id is echoed where it lies: a copy would recurse once per level of
  // nesting, and an id may nest as deep as the decoder allows.
  static const nlohmann::json kNullID;
  const nlohmann::json* idp = paramValue(request, "id");
  const nlohmann::json& id = idp != nullptr ? *idp : kNullID;
  if (std::optional<daemonIPCError> e = validateIPCRequest(request)) {
    respondError(id, std::move(*e));
    return;
  }
  const std::string& method = request.at("method").get_ref<const std::string&>();
  const nlohmann::json* paramsp = paramValue(request, "params");
  if (paramsp != nullptr && !paramsp->is_object()) {
    respondError(id, daemonIPCError{std::string(kCodeInvalidParams), "params must be an object"});
    return;
  }
  // Bound where it lies too: a conditional whose other side is a temporary
  // would copy the whole tree, one stack frame per level.
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const nlohmann::json& params = paramsp != nullptr ? *paramsp : kNoParams;
  if (std::optional<daemonIPCError> e = validateIPCParams(method, params)) {
    respondError(id, std::move(*e));
    return;
  }
  // From here the handler may take long (a job, a tool's answer): the
  // daemon's shutdown may have to answer in its place.
  awaitAnswer(id);
  std::optional<MethodResult> result = Dispatch(handlers, method, params);
  if (!result) {
    respondError(
        id, daemonIPCError{std::string(kCodeMethodNotFound), "unknown method '" + method + "'"});
    return;
  }
  if (result->AnswerLease) {
    answerCounted(id, method, std::move(*result));
    return;
  }
  std::string response = responseLine(id, *result);
  if (response.size() > maxResponse_) {
    const size_t size = response.size();
    // The answer goes before its replacement is built: it may be most of
    // the memory this request took.
    std::string().swap(response);
    result.reset();
    respondTooLarge(id, method, size);
    return;
  }
  answer(std::move(response));
}

void daemonIPCServer::respondTooLarge(const nlohmann::json& id, std::string_view method,
                                      size_t size) {
  const bool pages = methodPages(method);
  daemonIPCError e{std::string(pages ? kCodeInvalidParams : kCodeIOError),
                   fmt::format("response too large: {} bytes, more than the {} one response may "
                               "hold{}",
                               size, maxResponse_,
                               pages ? "; ask for less with the limit and offset parameters" : "")};
  e.Details["bytes"] = size;
  e.Details["maxBytes"] = maxResponse_;
  respondError(id, std::move(e));
}

void daemonIPCServer::respondError(const nlohmann::json& id, daemonIPCError error) {
  MethodResult r(std::move(error));
  answer(responseLine(id, r));
}

namespace {

// writeEnvelope: the response envelope of `result` with the id already
// encoded, into `w`.
void writeEnvelope(base::json::Writer& w, std::string_view encodedID, const MethodResult& result) {
  w.BeginObject();
  if (result.Error) {
    w.Key("error");
    result.Error->WriteJSON(w);
  }
  w.Key("id").Raw(encodedID);
  w.Key("ok").Bool(!result.Error);
  if (!result.Error) {
    w.Key("result");
    result.Result.Write(w);
  }
  w.Key("type").String("res").Key("v").Int(kProtocolVersion).EndObject();
}

// responseLineRaw: responseLine with the id already encoded.
std::string responseLineRaw(std::string_view encodedID, const MethodResult& result) {
  base::json::Writer w;
  writeEnvelope(w, encodedID, result);
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

}  // namespace

void daemonIPCServer::answerCounted(const nlohmann::json& id, std::string_view method,
                                    MethodResult result) {
  std::shared_ptr<base::answer::Lease> lease = std::move(result.AnswerLease);
  base::json::Writer idWriter;
  idWriter.Value(id);
  const std::string encodedID = idWriter.Take();
  // Sized before it is built: a line past the limit is refused without
  // being built, and one within it is given its room first.
  base::json::Writer counting = base::json::Writer::Counting();
  writeEnvelope(counting, encodedID, result);
  const size_t size = counting.Size() + 1;
  if (size > maxResponse_) {
    result = MethodResult();
    lease.reset();
    respondTooLarge(id, method, size);
    return;
  }
  const size_t valueShare = lease->Held();
  // Waits for room only while its client is there and the daemon runs.
  if (base::Status room = lease->Reserve(size, HandlerStop()); !room.ok()) {
    result = MethodResult();
    lease.reset();
    respondError(id, mapErrorToIPC(room.error()));
    return;
  }
  base::json::Writer w;
  w.Reserve(size);
  writeEnvelope(w, encodedID, result);
  std::string line = w.Take();
  line.push_back('\n');
  // The value goes, and its room with it; the line's stays until written.
  result = MethodResult();
  lease->Release(valueShare);
  answer(std::move(line), std::move(lease));
}

void daemonIPCServer::awaitAnswer(const nlohmann::json& id) {
  base::json::Writer w;
  w.Value(id);
  std::lock_guard lock(answerMu_);
  awaiting_ = true;
  answeredInPlace_ = false;
  awaitingID_ = w.Take();
}

void daemonIPCServer::answer(std::string line, std::shared_ptr<void> hold) {
  {
    std::lock_guard lock(answerMu_);
    const bool answered = answeredInPlace_;
    awaiting_ = false;
    answeredInPlace_ = false;
    awaitingID_.clear();
    if (answered) return;
  }
  if (hold) {
    out_->WriteHeld(std::move(line), std::move(hold));
  } else {
    out_->Write(std::move(line));
  }
}

bool daemonIPCServer::AnswerInFlight(const daemonIPCError& error) {
  // Held throughout: the handler's answer() waits, then drops its own, and
  // its endRequest finds the hold-back ended.
  std::lock_guard lock(answerMu_);
  if (!awaiting_ || answeredInPlace_) return false;
  answeredInPlace_ = true;
  out_->WriteNoWait(responseLineRaw(awaitingID_, MethodResult(error)));
  std::lock_guard events(eventMu_);
  if (!released_) {
    releaseHeldLocked();
    released_ = true;
  }
  return true;
}

void daemonIPCServer::writeResponse(const nlohmann::json& id, const MethodResult& result) {
  out_->Write(responseLine(id, result));
}

std::string responseLine(const nlohmann::json& id, const MethodResult& result) {
  base::json::Writer w;
  w.Value(id);
  return responseLineRaw(w.str(), result);
}

void daemonIPCServer::writeJSONLine(std::string encoded) {
  encoded.push_back('\n');
  out_->Write(std::move(encoded));
}

void daemonIPCServer::SendEvent(std::string_view topic, const std::optional<Value>& data) {
  if (!isTopicSubscribed(topic)) return;
  base::json::Writer w;
  w.BeginObject();
  if (data) {
    w.Key("data");
    data->Write(w);
  }
  w.Key("id").String(base::NewULID());
  w.Key("topic").String(topic);
  w.Key("ts").String(clock_->Now().UTC().FormatRFC3339Nano());
  w.Key("type").String("evt").Key("v").Int(kProtocolVersion).EndObject();
  emitEvent(w.Take());
}

void daemonIPCServer::beginRequest() {
  std::lock_guard lock(eventMu_);
  ++inFlight_;
}

// The sink never blocks, so events are handed to it under eventMu_: an event
// found free to go can then never overtake a response started meanwhile.
void daemonIPCServer::endRequest() {
  std::lock_guard lock(eventMu_);
  if (released_) {
    // The shutdown ended this request's hold-back already.
    released_ = false;
    return;
  }
  releaseHeldLocked();
}

void daemonIPCServer::releaseHeldLocked() {
  if (inFlight_ > 0) --inFlight_;
  if (inFlight_ > 0) return;
  std::vector<std::string> held = std::move(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  // Counted once the sink takes them instead.
  if (budget_) budget_->Give(heldCounted_.exchange(0));
  if (heldDropped_) return;
  for (std::string& e : held) {
    e.push_back('\n');
    out_->WriteEvent(std::move(e));
  }
}

void daemonIPCServer::emitEvent(std::string encoded) {
  {
    std::lock_guard lock(eventMu_);
    if (inFlight_ == 0) {
      encoded.push_back('\n');
      out_->WriteEvent(std::move(encoded));
      return;
    }
    if (heldDropped_) {
      clearHeld();
      return;
    }
    // Held events are output the peer has not been sent yet: a request that
    // waits long (an analysis) must not let them grow without end.
    const size_t size = encoded.size() + 1;
    bool room = size <= maxHeld_ - std::min(pendingBytes_, maxHeld_);
    if (room && budget_) {
      // Making room may close this very connection.
      while (!budget_->TryTake(size)) {
        if (!onBudgetFull_ || !onBudgetFull_() || heldDropped_) {
          room = false;
          break;
        }
      }
    }
    if (room) {
      pendingBytes_ += size;
      pending_.push_back(std::move(encoded));
      if (budget_) {
        heldCounted_ += size;
        // Dropped meanwhile by another thread, which may not have seen this.
        if (heldDropped_) clearHeld();
      }
      return;
    }
    if (heldDropped_) {
      clearHeld();
      return;
    }
  }
  if (onHoldOverflow_) onHoldOverflow_();
}

std::vector<std::string> daemonIPCServer::setSubscriptions(const std::vector<std::string>& t) {
  return topicFilter_->Set(t);
}
std::vector<std::string> daemonIPCServer::addSubscriptions(const std::vector<std::string>& t) {
  return topicFilter_->Add(t);
}
std::vector<std::string> daemonIPCServer::removeSubscriptions(const std::vector<std::string>& t) {
  return topicFilter_->Remove(t);
}
std::vector<std::string> daemonIPCServer::currentSubscriptions() const {
  return topicFilter_->Current();
}
bool daemonIPCServer::isTopicSubscribed(std::string_view topic) const {
  return topicFilter_->Match(topic);
}

}  // namespace vesk::ipc
