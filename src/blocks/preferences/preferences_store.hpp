// The preferences block: a block page keeps a handful of small typed values
// of its own per game (a switch, a limit, a sort order) in one JSON file of
// the local data folder, "block-preferences/<sha256 of the game key>.json":
// one compact object, keys in byte order, at most 64 members and 4096
// bytes, each value a boolean, an integer of at most 2^53 - 1 in size or a
// string of at most 64 bytes.
//
// A page reads, sets and deletes only the keys its admitted manifest
// declares, each value checked against its declared rule. Every call reads
// the file afresh and, when it changes something, writes it whole through
// the durable writer, so a crash leaves the old or the new file. A file
// that breaks the rules is never repaired or removed here: every call on
// that game answers "preferences could not be read" until it is.
//
// Admission (`preferences_worker`) runs in this order, each failure a
// fixed English text: the caller is the main web view at the app's origin,
// the block preview state exists, the mount lock is sound, the page is
// mounted under the call's generation, its permit is current, the permit's
// page digest is the call's, the permit grants "preferences", the page has
// admitted declarations, the request reads. The mount lock is held through
// the store operation, then the store's own lock (that order, always).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/permit/permit.hpp"
#include "content_rules/page_manifest.hpp"
#include "core/async/mutex.hpp"
#include "core/base/result.hpp"
#include "core/json/block_requests.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks::preferences {

using Declarations = std::map<std::string, content_rules::PreferenceRule>;
using PreferencesError = payload::PreferencesBlockError;
using payload::preferences::Code;

inline constexpr std::size_t max_preference_members = 64;
inline constexpr std::size_t max_preferences_bytes = 4096;
inline constexpr std::size_t max_preference_key_bytes = 32;
inline constexpr std::size_t max_preference_string_bytes = 64;
inline constexpr std::int64_t max_stored_integer = 9007199254740991;

// 1 to 32 bytes: a lowercase letter, then lowercase letters, digits, "-".
bool is_valid_preference_key(std::string_view key);
// A boolean, an integer of at most 2^53 - 1 in size, a string of at most
// 64 bytes.
bool is_stored_preference_value(const json::Value& value);
// Whether a value fits a declared rule (a boolean; an integer within
// min..max; one of an enum's strings, byte for byte).
bool preference_value_fits(const content_rules::PreferenceRule& rule, const json::Value& value);
// "<lowercase hex SHA-256 of the game key>.json".
std::string preferences_file_name(std::string_view game_key);

// The arguments of "preferences.set" ({"key", "value"} or [key, value]);
// the failure's text is the reader's and is never shown to the page.
Result<payload::PreferenceSet, std::string> read_preference_update(const json::Value& args);

// The declarations of the built-in preview page's sample manifest
// ("console-mode" boolean, "list-limit" 1..100, "sort-order" "latest" or
// "name"), once they pass the same admission as a signed page's.
std::optional<Declarations> admit_sample_preference_declarations();
// The admission of declared rules: integer bounds within 2^53 - 1 and
// ordered, enum values present, at most 64 bytes and distinct.
bool are_admissible_declarations(const Declarations& declarations);

class PreferencesStore {
public:
  explicit PreferencesStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const noexcept { return folder_; }

  // Get, set or delete one key of the game's file.
  Result<json::Value, PreferencesError> execute(std::string_view game_key, const Declarations& declarations,
                                                const payload::PreferencesRequest& request);

private:
  std::filesystem::path folder_;
  async::Mutex<> lock_;
};

// The mounted page's declarations: those of its admitted signed page
// manifest, else none (the preview template page is handled by the
// worker).
using DeclarationsOfMount = std::function<std::optional<Declarations>(const BlockMount& mount)>;

// The preference declarations of a signed mount's admitted page manifest
// (an empty set when it declares none); none for a mount without a signed
// release. The worker uses it when no other source is given.
std::optional<Declarations> clone_page_preference_declarations(const BlockMount& mount);

struct PreferencesCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
  json::Value request;
};

Result<json::Value, PreferencesError> preferences_worker(const BlockApp& app, PreferencesStore& store,
                                                         const DeclarationsOfMount& declarations_of,
                                                         const PreferencesCall& call, Instant now);

}  // namespace ridod::blocks::preferences
