// SHA-256 (FIPS 180-4), for the identity of a persistent launcher's tree: the packer hashes the record
// stream as it compresses it. Self-contained and host only; the launcher never computes it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korval {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  // Adds bytes to the message.
  void update(std::span<const uint8_t> bytes);
  // The digest of everything added. The hash takes no more input afterwards.
  Digest finish();

 private:
  void compressBlock(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_{};
  size_t blockLength_ = 0;
  uint64_t messageBytes_ = 0;
  bool finished_ = false;
};

}  // namespace korval
