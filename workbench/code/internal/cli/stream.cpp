#include "internal/cli/stream.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/lines.h"
#include "base/tool_limits.h"

namespace workbench::cli {

namespace {

// FirstError: the one error a streaming run keeps; the first writer wins.
class FirstError {
 public:
  void Record(const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = e;
  }
  std::optional<base::Error> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
};

}  // namespace

base::Status StreamCommand(const base::process::Command& command, const LineHandler& onLine,
                           size_t maxBytes) {
  FirstError first;
  LineScanner out;
  LineScanner err;
  // The run ends at the caller's stop or at the bound, whichever comes first.
  std::stop_source cut;
  std::stop_callback chain(command.Stop, [&cut]() noexcept { cut.request_stop(); });
  base::process::Command bounded = command;
  bounded.Stop = cut.get_token();
  std::atomic<size_t> total{0};
  // within: counts `n` more bytes of either stream; false once past the bound,
  // the first time of which records the error and kills the tool.
  auto within = [&](size_t n) {
    size_t before = total.fetch_add(n);
    if (before + n <= maxBytes) return true;
    if (before <= maxBytes) {
      first.Record(base::tool::OutputTooLarge(maxBytes));
      cut.request_stop();
    }
    return false;
  };
  // A handler error on either stream is kept; a scanner error only counts on
  // standard output. Both scanners stop themselves on an error, and the
  // process layer keeps draining the pipes.
  auto onStdout = [&](std::string_view bytes) {
    if (!within(bytes.size())) return;
    base::Status s = out.Write(bytes, onLine);
    if (!s.ok()) first.Record(s.error());
  };
  auto onStderr = [&](std::string_view bytes) {
    if (!within(bytes.size())) return;
    base::Status s = err.Write(bytes, onLine);
    if (!s.ok() && !s.error().Is(&base::kErrTooLong)) first.Record(s.error());
  };
  base::Result<base::process::ExitStatus> ran =
      base::process::Stream(bounded, onStdout, onStderr);
  if (ran.ok() && total.load() <= maxBytes) {
    // Both pipes are at their end: pass on the last unterminated lines (not
    // the pieces a kill at the bound cut off).
    if (base::Status s = out.Close(onLine); !s.ok()) first.Record(s.error());
    if (base::Status s = err.Close(onLine); !s.ok()) first.Record(s.error());
  }
  if (std::optional<base::Error> e = first.Get()) {
    return base::Error::Wrap("streaming error", *e);
  }
  if (!ran.ok()) return base::Error::Wrap("failed to start command", ran.error());
  if (!ran->Success()) return base::Error(base::tool::EndText(*ran));
  return base::Status::Ok();
}

}  // namespace workbench::cli
