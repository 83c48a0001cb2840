#include "db/key_fingerprints.hpp"

#include <cstring>

namespace lumio::db {

namespace {

// The splitmix64 finaliser: a bijection on 64 bits with full avalanche.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

constexpr std::size_t kFirstSlots = 16;

}  // namespace

KeyFingerprints::KeyFingerprints(std::uint64_t seed)
    : seed_{mix(seed ^ 0x9e3779b97f4a7c15ULL), mix(seed + 0x632be59bd9b4e019ULL)},
      partitions_(std::size_t{1} << kPartitionBits) {}

std::array<std::uint64_t, 2> KeyFingerprints::fingerprint(std::string_view name) const noexcept {
  // Two lanes with different seeds and different chaining, each word
  // folded in through a bijective mixer; the length goes in at the end so
  // that names differing only by trailing zero bytes differ.
  std::uint64_t a = seed_[0];
  std::uint64_t b = seed_[1];
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, name.data() + i, 8);
    a = mix(a ^ w);
    b = mix(rotl(b, 23) + w * 0x9e3779b97f4a7c15ULL);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, name.data() + i, name.size() - i);
  a = mix(mix(a ^ tail) ^ name.size());
  b = mix(mix(rotl(b, 23) + tail * 0x9e3779b97f4a7c15ULL) + name.size());
  return {a, b};
}

bool KeyFingerprints::place(Partition& p, std::uint64_t fp) {
  const std::size_t mask = p.slots.size() - 1;
  for (std::size_t at = fp & mask;; at = (at + 1) & mask) {
    if (p.slots[at] == fp) return false;
    if (p.slots[at] == 0) {
      p.slots[at] = fp;
      ++p.used;
      return true;
    }
  }
}

void KeyFingerprints::grow(Partition& p) {
  std::vector<std::uint64_t> old = std::move(p.slots);
  p.slots.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  p.used = 0;
  for (std::uint64_t fp : old)
    if (fp != 0) place(p, fp);
}

bool KeyFingerprints::insert(std::string_view name) {
  const auto [a, b] = fingerprint(name);
  Partition& p = partitions_[a >> (64 - kPartitionBits)];
  // 0 marks a free slot; the one fingerprint that is 0 shares 1's place.
  const std::uint64_t fp = b == 0 ? 1 : b;
  // Grown past 7/8 full: linear probing stays short on a well-mixed hash.
  if ((p.used + 1) * 8 > p.slots.size() * 7) grow(p);
  if (!place(p, fp)) return false;
  ++size_;
  return true;
}

}  // namespace lumio::db
