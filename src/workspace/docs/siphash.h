// SipHash with a configurable number of rounds (SipHash-1-3 for fingerprints),
// fed as a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor::workspace {

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds = 1, int d_rounds = 3);
  void write(std::string_view bytes);
  void write_u8(uint8_t b);
  void write_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t ntail_ = 0;
  uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
};

}  // namespace velmor::workspace
