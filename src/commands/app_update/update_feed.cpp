/*
 * Reads the JSON update feed and decides whether it offers this program something to install. The
 * text is parsed to a generic value, then to a private record, and only the entry for this
 * program's platform is examined closely and becomes the package. find_offered_update builds on
 * read_update_feed and adds the version comparison, so a malformed feed is an error whatever
 * version it names.
 */
#include "commands/app_update/update_feed.hpp"

#include <map>

#include "commands/app_update/update_install.hpp"
#include "core/json/json.hpp"

namespace ridod::app_update {
namespace {

struct FeedPlatformEntry {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

// The platform entries stay unparsed values, so a malformed entry for another platform does not
// spoil the feed for this one.
struct FeedText {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, json::Value> platforms;
};

const json::RecordForm<FeedPlatformEntry>& json_record(json::Tag<FeedPlatformEntry>) {
  using E = FeedPlatformEntry;
  // Size and hash are declared as defaulted, but read_update_feed refuses this platform's entry
  // when either is absent.
  static const auto declared = json::RecordForm<E>("FeedPlatformEntry", json::Casing::snake, json::UnknownKeys::skip)
                               .field("url", &E::url)
                               .field("signature", &E::signature)
                               .field("size", &E::size, json::defaulted_field)
                               .field("sha256", &E::sha256, json::defaulted_field);
  return declared;
}

const json::RecordForm<FeedText>& json_record(json::Tag<FeedText>) {
  using F = FeedText;
  static const auto declared = json::RecordForm<F>("UpdateFeed", json::Casing::snake, json::UnknownKeys::skip)
                               .field("version", &F::version)
                               .field("notes", &F::notes, json::defaulted_field)
                               .field("pub_date", &F::pub_date, json::defaulted_field)
                               .field("platforms", &F::platforms);
  return declared;
}

// A SHA-256 is 32 bytes, hence 64 hex digits. Upper and lower case may be mixed, and the text is
// passed on as written.
bool is_lower_or_upper_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<UpdateFeed, std::string> read_update_feed(std::string_view text) {
  // The cap is applied before parsing, so an oversized text costs no parsing work.
  if (text.size() > update_feed_size_cap) return fail(std::string(update_feed_invalid_text));
  auto raw = json::from_text<json::Value>(text);
  if (!raw || !raw->is_object()) return fail(std::string(update_feed_invalid_text));
  auto feed = json::from_value<FeedText>(*raw);
  if (!feed || feed->version.empty()) return fail(std::string(update_feed_invalid_text));
  UpdateFeed out;
  out.version = std::move(feed->version);
  out.notes = std::move(feed->notes);
  out.pub_date = std::move(feed->pub_date);
  // Moved only after the record has been read from it; the whole document is kept beside the
  // extracted fields.
  out.raw = std::move(*raw);
  // A feed without this platform is still valid and leaves `package` empty, whereas an entry that
  // is present but incomplete fails the whole feed.
  if (auto it = feed->platforms.find(std::string(update_platform_key)); it != feed->platforms.end()) {
    auto entry = json::from_value<FeedPlatformEntry>(it->second);
    // This program downloads only what it can check before keeping it.
    if (!entry || !entry->size || !entry->sha256 || !is_lower_or_upper_hex_64(*entry->sha256) ||
        entry->url.empty() || entry->signature.empty()) {
      return fail(std::string(update_feed_invalid_text));
    }
    out.package = UpdatePackage{std::move(entry->url), std::move(entry->signature), *entry->size,
                                std::move(*entry->sha256)};
  }
  return out;
}

// Three outcomes: an error for a feed or version that cannot be judged, an empty optional when
// there is nothing to install, and the feed itself when there is.
Result<std::optional<UpdateFeed>, std::string> find_offered_update(std::string_view feed_text,
                                                                   std::string_view running) {
  auto feed = read_update_feed(feed_text);
  if (!feed) return fail(feed.error());
  auto offer = judge_offered_version(running, feed->version);
  if (!offer) return fail(offer.error());
  // A newer version without a package for this platform counts as no offer, so a returned feed
  // always has its package set.
  if (*offer != UpdateOffer::newer || !feed->package) return std::optional<UpdateFeed>();
  return std::optional<UpdateFeed>(std::move(*feed));
}

}  // namespace ridod::app_update
