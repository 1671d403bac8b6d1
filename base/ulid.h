// ULIDs: 48-bit milliseconds and 80 bits of entropy in Crockford base 32 (26
// characters), from one process-wide monotonic, thread-safe source: within one
// millisecond each new id is the previous one plus one in its entropy part, so
// ids sort in creation order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace base {

class UlidSource {
 public:
  using Clock = std::function<uint64_t()>;                       // ms since epoch
  using Entropy = std::function<void(std::array<uint8_t, 10>&)>;  // fills 80 bits
  UlidSource();  // system clock, random entropy from the OS
  UlidSource(Clock clock, Entropy entropy);

  // Next: a new id. Thread-safe.
  std::string Next();

 private:
  std::mutex mu_;
  Clock clock_;
  Entropy entropy_;
  uint64_t lastMs_ = 0;
  std::array<uint8_t, 10> last_{};
  bool have_ = false;
};

// NewULID: Next() of the process-wide source.
std::string NewULID();

// EncodeULID: 26-character Crockford encoding of ms + entropy.
std::string EncodeULID(uint64_t ms, const std::array<uint8_t, 10>& entropy);

}  // namespace base
