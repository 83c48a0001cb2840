// A set of key names kept as fixed-size fingerprints, for dropping the
// repeats of a Redis SCAN without holding the names: about 9 to 18 bytes a
// key whatever the names' length, and no table of the whole size is ever
// copied while it grows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumio::db {

class KeyFingerprints {
 public:
  // The hash is keyed by `seed` (random per export in production), so key
  // names chosen to collide cannot be prepared in advance.
  explicit KeyFingerprints(std::uint64_t seed);

  // True when the name was not seen before (and is now recorded).
  bool insert(std::string_view name);
  std::size_t size() const noexcept { return size_; }

  // The 128-bit fingerprint of a name: its first 64 bits pick one of the
  // partitions (kPartitionBits of them), the second 64 bits are stored.
  std::array<std::uint64_t, 2> fingerprint(std::string_view name) const noexcept;

  static constexpr int kPartitionBits = 12;

 private:
  // An open-addressing table of 64-bit fingerprints (0 marks a free slot),
  // one per partition: each grows on its own, so growing never needs twice
  // the memory of the whole set.
  struct Partition {
    std::vector<std::uint64_t> slots;
    std::size_t used = 0;
  };
  static bool place(Partition& p, std::uint64_t fp);
  static void grow(Partition& p);

  std::uint64_t seed_[2];
  std::vector<Partition> partitions_;
  std::size_t size_ = 0;
};

}  // namespace lumio::db
