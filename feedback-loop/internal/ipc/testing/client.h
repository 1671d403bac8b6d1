// A protocol client for tests: connects to a daemon's socket, sends request
// lines and reads what comes back with a time-out on every wait. Header-only;
// tests link base and nothing else of the daemon.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/unixsock.h"

namespace vesk::ipc::testing {

class Client {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr ms kDefaultTimeout{60000};

  // Connect: a connection to the socket at `path`.
  static base::Result<Client> Connect(const std::string& path, ms timeout = kDefaultTimeout) {
    base::Result<base::Fd> fd = base::unixsock::Connect(path, timeout);
    if (!fd.ok()) return fd.error();
    Client c;
    c.fd_ = std::move(*fd);
    return c;
  }

  // Send: one line; the line feed is added.
  base::Status Send(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    return base::unixsock::SendAll(fd_.get(), data);
  }

  // Call: sends {"id":<next>,"method","params"} and waits for the response
  // with that id; lines read meanwhile stay for later reads.
  base::Result<nlohmann::json> Call(std::string_view method,
                                    const nlohmann::json& params = nlohmann::json::object(),
                                    ms timeout = kDefaultTimeout) {
    const int64_t id = nextId_++;
    base::json::Writer w;
    w.BeginObject().Key("id").Int(id).Key("method").String(method).Key("params").Value(params);
    w.EndObject();
    if (base::Status st = Send(w.str()); !st.ok()) return st.error();
    return Response(id, timeout);
  }

  // Response: the response whose "id" equals `id`, taken out of what was read.
  base::Result<nlohmann::json> Response(const nlohmann::json& id, ms timeout = kDefaultTimeout) {
    return take(
        [&](const nlohmann::json& j) {
          return j.value("type", "") == "res" && j.contains("id") && j.at("id") == id;
        },
        timeout);
  }

  // Event: the next event of `topic`, taken out of what was read.
  base::Result<nlohmann::json> Event(std::string_view topic, ms timeout = kDefaultTimeout) {
    return take(
        [&](const nlohmann::json& j) {
          return j.value("type", "") == "evt" && j.value("topic", "") == topic;
        },
        timeout);
  }

  // ReadLine: the next line not yet taken, in arrival order, without its
  // line feed.
  base::Result<std::string> ReadLine(ms timeout = kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.empty()) {
      if (base::Status st = readMore(deadline); !st.ok()) return st.error();
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Closed: waits until the daemon ends the connection, by closing or
  // resetting it (true), or the time runs out (false); what arrives
  // meanwhile is kept.
  bool Closed(ms timeout = kDefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!readMore(deadline).ok()) return eof_;
    }
    return true;
  }

  // HungUp: waits, reading nothing, until the daemon has shut the connection
  // (true) or the time runs out (false). Reading would take bytes off the
  // daemon's queue and so count as progress: a client checked for being cut
  // as a stalled reader must stay silent while it waits.
  // A zero timeout looks once without waiting.
  bool HungUp(ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (eof_) return true;
      auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = ms(0);
      struct pollfd p = {fd_.get(), POLLRDHUP, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return false;
      if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
      if (left.count() == 0) return false;
    }
  }

  // Unsent: the bytes sent that the daemon has not read yet (still in the
  // socket); nullopt when that cannot be asked.
  std::optional<int> Unsent() const {
    int unread = -1;
    if (::ioctl(fd_.get(), SIOCOUTQ, &unread) != 0) return std::nullopt;
    return unread;
  }

  // Pending: the lines read and not yet taken.
  const std::deque<std::string>& Pending() const { return lines_; }
  int fd() const { return fd_.get(); }
  void Close() { fd_ = base::Fd(); }

 private:
  Client() = default;

  template <class Pred>
  base::Result<nlohmann::json> take(Pred pred, ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = 0;
    for (;;) {
      for (; checked < lines_.size(); ++checked) {
        base::Result<nlohmann::json> j = base::json::Parse(lines_[checked]);
        if (j.ok() && j->is_object() && pred(*j)) {
          lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(checked));
          return std::move(*j);
        }
      }
      if (base::Status st = readMore(deadline); !st.ok()) return st.error();
    }
  }

  // readMore: waits for input until `deadline` and splits it into lines.
  base::Status readMore(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return base::Error("connection closed");
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error("timed out");
    base::Result<uint32_t> ready = base::fd::WaitReadable({fd_.get()}, left);
    if (!ready.ok()) return ready.error();
    if (*ready == 0) return base::Error("timed out");
    char buf[65536];
    base::Result<size_t> n = base::fd::Read(fd_.get(), buf, "socket");
    if (!n.ok()) {
      eof_ = true;  // a reset ends the connection as well
      return n.error();
    }
    if (*n == 0) {
      eof_ = true;
      return base::Error("connection closed");
    }
    partial_.append(buf, *n);
    // Cut the complete lines out in one pass: erasing each from the front
    // would move the rest of the buffer once per line.
    size_t from = 0;
    for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines_.push_back(partial_.substr(from, nl - from));
    }
    partial_.erase(0, from);
    return base::Status::Ok();
  }

  base::Fd fd_;
  std::string partial_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  int64_t nextId_ = 1;
};

}  // namespace vesk::ipc::testing
