// Bulletin documents: an envelope carrying a signed document in Base64 and
// its minisign signature, the document's frame and events, and the text
// filter for titles and summaries. Pure: no files, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content_rules/minisign.hpp"
#include "core/base/result.hpp"

namespace ridod::json {
class Value;
}

namespace ridod::bulletin {

inline constexpr std::uint64_t bulletin_text_cap = 262144;
inline constexpr std::size_t max_bulletin_events = 10;

// One accepted event, its texts unchanged.
struct BulletinItemView {
  std::string id;
  std::string date;
  std::string source;
  std::string title;
  std::string summary;
  std::string kind;
  friend bool operator==(const BulletinItemView&, const BulletinItemView&) = default;
};

struct VerifiedBulletins {
  std::vector<BulletinItemView> entries;  // newest date first, stable
  std::int64_t checked_at = 0;            // seconds since 1970 (UTC)
};

// The two built-in bulletin key texts (build settings); tests replace them
// for the life of a ScopedBulletinKeys.
struct BulletinKeyTexts {
  std::string first;
  std::string second;
};
class ScopedBulletinKeys {
public:
  explicit ScopedBulletinKeys(BulletinKeyTexts keys);
  ~ScopedBulletinKeys();
  ScopedBulletinKeys(const ScopedBulletinKeys&) = delete;
  ScopedBulletinKeys& operator=(const ScopedBulletinKeys&) = delete;

private:
  std::optional<BulletinKeyTexts> previous_;
};

// The keys that parse, first key first.
std::vector<content_rules::MinisignPublicKey> bulletin_public_keys();

// The verified document, or one of the words "tooLarge", "envelope",
// "encoding", "signature", "json", "schema", "events".
Result<VerifiedBulletins, std::string> verify_bulletin_envelope(
    std::string_view text, const std::vector<content_rules::MinisignPublicKey>& keys);

// The text of `key` when the filter accepts it (present string, not blank,
// at most `limit` characters, no control, bidirectional formatting, "/" or
// "\" character, nothing that looks like a web address).
std::optional<std::string> read_bulletin_text(const json::Value& event, std::string_view key, std::size_t limit);

// One event as an entry, or none; a taken id is added to `taken`.
std::optional<BulletinItemView> read_bulletin_event(const json::Value& event, std::set<std::string>& taken);

// Seconds since 1970 of an RFC 3339 date-time with offset, or none.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

}  // namespace ridod::bulletin
