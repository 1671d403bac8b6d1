#include "base/ulid.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <span>

namespace base {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr uint64_t kMaxMs = (uint64_t{1} << 48) - 1;

uint64_t SystemMs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool ReadUrandom(uint8_t* p, size_t n) {
  Result<Fd> fd = fd::Open("/dev/urandom", O_RDONLY);
  if (!fd.ok()) return false;
  while (n > 0) {
    Result<size_t> r = fd::Read(fd->get(), std::span<char>(reinterpret_cast<char*>(p), n), "");
    if (!r.ok() || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

void OsEntropy(std::array<uint8_t, 10>& out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    n -= static_cast<size_t>(r);
  }
  if (n == 0 || ReadUrandom(out.data(), out.size())) return;
  // No OS source at all: ids must still be made; uniqueness then rests on the
  // monotonic increment within this process.
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  for (auto& b : out) b = static_cast<uint8_t>(gen());
}

// Adds one to the 80-bit big-endian value; false when it wrapped to zero.
bool Increment(std::array<uint8_t, 10>& v) {
  for (size_t i = v.size(); i > 0; --i) {
    if (++v[i - 1] != 0) return true;
  }
  return false;
}

}  // namespace

UlidSource::UlidSource() : clock_(SystemMs), entropy_(OsEntropy) {}

UlidSource::UlidSource(Clock clock, Entropy entropy)
    : clock_(std::move(clock)), entropy_(std::move(entropy)) {}

std::string UlidSource::Next() {
  uint64_t ms = clock_() & kMaxMs;
  std::lock_guard<std::mutex> lock(mu_);
  if (have_ && ms <= lastMs_) {
    // Same millisecond, or the clock went back: stay on the last millisecond
    // and count up so ids keep sorting in creation order.
    if (!Increment(last_)) {
      // 2^80 ids in one millisecond: move to the next millisecond rather than
      // wrap around and repeat an earlier id.
      lastMs_ = (lastMs_ + 1) & kMaxMs;
      entropy_(last_);
    }
  } else {
    lastMs_ = ms;
    entropy_(last_);
    have_ = true;
  }
  return EncodeULID(lastMs_, last_);
}

std::string EncodeULID(uint64_t ms, const std::array<uint8_t, 10>& entropy) {
  // 26 characters of 5 bits = 130 bits: the 48-bit time fills the first 10
  // characters (2 bits of padding at the top), the entropy the last 16.
  std::string out(26, '0');
  uint64_t t = ms & kMaxMs;
  for (int i = 9; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[t & 31];
    t >>= 5;
  }
  uint64_t hi = 0;  // top 16 bits of the entropy
  uint64_t lo = 0;  // low 64 bits
  for (size_t i = 0; i < 2; ++i) hi = (hi << 8) | entropy[i];
  for (size_t i = 2; i < 10; ++i) lo = (lo << 8) | entropy[i];
  for (int i = 25; i >= 10; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[lo & 31];
    lo = (lo >> 5) | ((hi & 31) << 59);
    hi >>= 5;
  }
  return out;
}

std::string NewULID() {
  // Never destroyed: threads still running at exit may ask for ids.
  static UlidSource* source = new UlidSource();
  return source->Next();
}

}  // namespace base
