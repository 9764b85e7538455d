/*
 * Keeps the preferences of each game in a JSON file of its own, and decides whether a page's get,
 * set or delete may reach that file. A request enters at preferences_worker, which checks the
 * caller, the mounted generation, the permit and its permission group, then finds the declarations
 * that apply and hands them to PreferencesStore::execute. That method tests key and value against
 * the declarations before it reads the file, then answers or rewrites the file whole. The worker
 * holds the mount lock while the store takes its own, so code that needs both must take them in
 * that order.
 */
#include "blocks/preferences/preferences_store.hpp"

#include <set>
#include <utility>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::preferences {
namespace stdfs = std::filesystem;
namespace cr = content_rules;

namespace store_detail {

PreferencesError refusal(Code code, std::string_view message) { return PreferencesError{code, std::string(message)}; }

// Gives none for an unsigned number above INT64_MAX, which the signed type cannot hold:
// 9223372036854775807 passes, 9223372036854775808 does not.
std::optional<std::int64_t> integer_of(const json::Value& value) {
  if (value.kind() == json::Kind::unsigned_int) {
    if (value.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.as_unsigned());
  }
  if (value.kind() == json::Kind::signed_int) return value.as_signed();
  return std::nullopt;  // floating point, 1.0 included
}

// The stored object: empty when the file is missing; none when it breaks
// the rules or cannot be read.
std::optional<json::Object> load_stored(const stdfs::path& path) {
  // Probing first separates a missing file, which counts as no preferences yet, from a failed
  // read. If a failure passed for an empty object, the next set would overwrite the preferences
  // already stored.
  auto probe = platform::metadata_no_follow(path);
  if (!probe) {
    if (probe.error().is_not_found()) return json::Object{};
    return std::nullopt;
  }
  auto text = fs::read_regular_file_capped(path, max_preferences_bytes);
  if (!text) return std::nullopt;
  json::TextReader reader(*text);
  auto value = reader.value(json::DuplicateKeys::refuse);
  if (!value || !reader.end() || !value->is_object()) return std::nullopt;
  const json::Object& object = value->as_object();
  if (object.size() > max_preference_members) return std::nullopt;
  for (const auto& [key, stored] : object) {
    // One bad member rejects the whole file, and execute then refuses even a get of a good key.
    if (!is_valid_preference_key(key) || !is_stored_preference_value(stored)) return std::nullopt;
  }
  return std::move(value->as_object());
}

}  // namespace store_detail

using namespace store_detail;

bool is_valid_preference_key(std::string_view key) {
  if (key.empty() || key.size() > max_preference_key_bytes) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Judges a value without its declaration, since load_stored has none at hand. Null, arrays,
// objects and floating-point numbers fail.
bool is_stored_preference_value(const json::Value& value) {
  if (value.is_bool()) return true;
  if (value.is_string()) return value.as_string().size() <= max_preference_string_bytes;
  const auto integer = integer_of(value);
  return integer && *integer >= -max_stored_integer && *integer <= max_stored_integer;
}

bool preference_value_fits(const cr::PreferenceRule& rule, const json::Value& value) {
  if (std::holds_alternative<cr::BooleanPreference>(rule)) return value.is_bool();
  if (const auto* range = std::get_if<cr::IntegerPreference>(&rule)) {
    const auto integer = integer_of(value);
    return integer && *integer >= range->min && *integer <= range->max;
  }
  const auto& choices = std::get<cr::EnumPreference>(rule).values;
  return value.is_string() && std::find(choices.begin(), choices.end(), value.as_string()) != choices.end();
}

// Hashing gives a name of fixed length, 64 hex digits and .json, so no character of the game key
// itself reaches the path.
std::string preferences_file_name(std::string_view game_key) { return crypto::sha256_hex(game_key) + ".json"; }

Result<payload::PreferenceSet, std::string> read_preference_update(const json::Value& args) {
  auto read = json::from_value<payload::PreferenceSet>(args);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Ties declarations to what load_stored accepts: a value that fits an admitted range or choice
// also passes is_stored_preference_value. Without this, a set could write a file that later loads
// refuse.
bool are_admissible_declarations(const Declarations& declarations) {
  for (const auto& [key, rule] : declarations) {
    if (const auto* range = std::get_if<cr::IntegerPreference>(&rule)) {
      if (range->min < -max_stored_integer || range->max < range->min || range->max > max_stored_integer) return false;
    } else if (const auto* choices = std::get_if<cr::EnumPreference>(&rule)) {
      if (choices->values.empty()) return false;
      std::set<std::string> seen;
      for (const auto& value : choices->values) {
        if (value.size() > max_preference_string_bytes || !seen.insert(value).second) return false;
      }
    }
  }
  return true;
}

std::optional<Declarations> admit_sample_preference_declarations() {
  Declarations sample;
  sample.emplace("console-mode", cr::BooleanPreference{});
  sample.emplace("list-limit", cr::IntegerPreference{1, 100});
  sample.emplace("sort-order", cr::EnumPreference{{"latest", "name"}});
  if (!are_admissible_declarations(sample)) return std::nullopt;
  return sample;
}

Result<json::Value, PreferencesError> PreferencesStore::execute(std::string_view game_key,
                                                                const Declarations& declarations,
                                                                const payload::PreferencesRequest& request) {
  // Held until return, so that load, change and write form one step. Two sets running at once
  // could otherwise each write back their own copy, and one key would be lost.
  auto guard = lock_.lock();
  if (!guard) return fail(refusal(Code::failed, "preferences lock failed"));
  auto path = fs::join_checked_relative_path(folder_, preferences_file_name(game_key));
  if (!path) return fail(refusal(Code::failed, "preferences path is unavailable"));
  const std::string& key = std::visit([](const auto& args) -> const std::string& { return args.key; }, request.call);
  if (!is_valid_preference_key(key)) return fail(refusal(Code::invalid_params, "invalid preference key"));
  const auto declared = declarations.find(key);
  // This refuses get and delete too, so a member whose key is no longer declared stays in the file
  // and still counts towards the quota.
  if (declared == declarations.end()) {
    return fail(refusal(Code::not_permitted, "the preference key was not declared"));
  }
  const auto* set = std::get_if<payload::PreferenceSet>(&request.call);
  if (set && !preference_value_fits(declared->second, set->value)) {
    return fail(refusal(Code::invalid_params, "preference value is outside its declaration"));
  }
  auto stored = load_stored(*path);
  if (!stored) return fail(refusal(Code::failed, "preferences could not be read"));

  json::Object reply;
  if (std::holds_alternative<payload::PreferenceGet>(request.call)) {
    const json::Value* value = stored->find(key);
    // A stored value can outlast the declaration it was written under. If 80 was stored under 1 to
    // 100 and the range is now 1 to 50, get answers as for an absent key and leaves the file
    // alone.
    const bool fits = value && preference_value_fits(declared->second, *value);
    reply.insert_or_assign("value", fits ? *value : json::Value());
    return json::Value(std::move(reply));
  }
  if (std::holds_alternative<payload::PreferenceDelete>(request.call)) {
    // An absent key ends the call without a write. A present one is deleted even when its value no
    // longer fits the declaration.
    if (!stored->find(key)) {
      reply.insert_or_assign("deleted", json::Value(false));
      return json::Value(std::move(reply));
    }
    stored->erase(key);
    reply.insert_or_assign("deleted", json::Value(true));
  } else {
    stored->insert_or_assign(key, set->value);
    reply.insert_or_assign("value", set->value);
  }
  auto text = json::to_json_text(json::Value(*stored));
  if (!text) return fail(refusal(Code::failed, "preferences encoding failed"));
  // The same limits as in load_stored, checked before the write so that a refused set leaves the
  // old file in place. Replacing the value of an existing key does not raise the member count.
  if (stored->size() > max_preference_members || text->size() > max_preferences_bytes) {
    return fail(refusal(Code::invalid_params, "preferences quota exceeded"));
  }
  if (!fs::write_file_atomically(*path, *text)) return fail(refusal(Code::failed, "preferences write failed"));
  return json::Value(std::move(reply));
}

std::optional<Declarations> clone_page_preference_declarations(const BlockMount& mount) {
  if (!mount.signed_release) return std::nullopt;
  return mount.signed_release->page.manifest.preferences;
}

Result<json::Value, PreferencesError> preferences_worker(const BlockApp& app, PreferencesStore& store,
                                                         const DeclarationsOfMount& declarations_of,
                                                         const PreferencesCall& call, Instant now) {
  if (!is_main_app_origin_caller(app, call.caller)) {
    return fail(refusal(Code::not_permitted, "preferences require the preview host"));
  }
  if (!app.preview) return fail(refusal(Code::unavailable, "preview is unavailable"));
  // Held through the store operation: the mounted page cannot change under
  // a running request.
  auto mount_guard = app.preview->mount.lock();
  if (!mount_guard) return fail(refusal(Code::failed, "mount lock failed"));
  const auto& mount = **mount_guard;
  // The generation ties a request to one mounting of a page: a call carrying 3 is refused once 4
  // is mounted, even for the same game.
  if (!mount || mount->generation != call.generation) {
    return fail(refusal(Code::unavailable, "block mount is no longer current"));
  }
  auto result = verify_block_permit_current(*mount, app, now);
  const auto* permit = std::get_if<BlockPermit>(&result);
  if (!permit) return fail(refusal(Code::unavailable, "block permit is no longer current"));
  if (permit->primary.page.sha256 != call.page_sha256) return fail(refusal(Code::unavailable, "block revision changed"));
  const auto& groups = permit->primary.permission_groups;
  if (std::find(groups.begin(), groups.end(), "preferences") == groups.end()) {
    return fail(refusal(Code::not_permitted, "the preferences permission is required"));
  }
  std::optional<Declarations> declarations;
  if (mount->signed_release) {
    // A given declarations_of takes the place of the manifest's declarations. Either result must
    // pass the admission check, where one bad rule drops the whole set.
    declarations = declarations_of ? declarations_of(*mount) : clone_page_preference_declarations(*mount);
    if (declarations && !are_admissible_declarations(*declarations)) declarations.reset();
  } else if (mount->game_key == "gta6" && app.preview_template_sha256 &&
             permit->primary.page.sha256 == app.preview_template_sha256()) {
    // A synthetic mount has no manifest to read, so the sample set applies, and only while the
    // permitted page hash equals the template's.
    declarations = admit_sample_preference_declarations();
  }
  if (!declarations) return fail(refusal(Code::not_permitted, "no admitted preference declaration"));
  auto request = json::from_value<payload::PreferencesRequest>(call.request);
  if (!request) return fail(refusal(Code::invalid_params, payload::invalid_preference_parameters));
  return store.execute(mount->game_key, *declarations, *request);
}

}  // namespace ridod::blocks::preferences
