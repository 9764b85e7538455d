#include "blocks/foundation/task_store.hpp"

#include <array>
#include <cstring>

namespace ridod::blocks::detail {

std::uint64_t store_hash_seed() {
  std::array<std::uint8_t, 8> bytes{};
  if (!platform::fill_random(bytes)) {
    // Without the random source the seed still differs between runs.
    const auto now = platform::monotonic_now().time_since_epoch().count();
    return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ULL;
  }
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

namespace {
std::size_t mix(std::size_t h, std::size_t v) noexcept {
  return h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}
std::size_t hash_text(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }
}  // namespace

std::size_t hash_scope(const Scope& scope, std::uint64_t seed) noexcept {
  std::size_t h = static_cast<std::size_t>(seed);
  h = mix(h, std::hash<std::uint64_t>{}(scope.account));
  h = mix(h, hash_text(scope.game));
  h = mix(h, scope.install ? hash_text(*scope.install) + 1 : 0);
  h = mix(h, scope.local_player ? hash_text(*scope.local_player) + 1 : 0);
  return h;
}

bool fingerprints_equal(const json::Value& a, const json::Value& b) {
  // Values keep unsigned, signed and floating numbers apart and objects in
  // key order, so structural equality is the rule.
  return a == b;
}

}  // namespace ridod::blocks::detail
