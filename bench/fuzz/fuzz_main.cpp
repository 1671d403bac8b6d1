// The libFuzzer entry of one target of targets.h, chosen when it is built
// (TAVIK_FUZZ_TARGET names the body). Built by bench/fuzz/run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavik::fuzz::TAVIK_FUZZ_TARGET(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
