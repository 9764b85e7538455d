// The program's one signed block list: the app-wide state that holds the
// list in force, its rules, the accepted copy on disk ("accepted.json")
// with its sequence and sticky revocation rules, and the refresh that
// fetches, verifies and accepts a newer list.
//
// A refresh never touches block releases; readers take the lock, copy the
// shared list and the clock offset, and let go before anything slow.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/block_manifest/instant.hpp"
#include "commands/block_manifest/model.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/minisign.hpp"
#include "core/base/result.hpp"

namespace ridod::async {
class AsyncRwLock;
}  // namespace ridod::async

namespace ridod::block_manifest {

using signed_sources::Signed;
using signed_sources::SignedSourceErrorKind;
template <class T>
using KindResult = Result<T, SignedSourceErrorKind>;

inline constexpr std::string_view block_list_path = "/blocks/v1/block-list.json";
inline constexpr std::string_view block_list_file_name = "block-list.json";
inline constexpr std::uint64_t block_list_cap = 1048576;
inline constexpr std::uint64_t block_signature_cap = 4096;
inline constexpr std::uint64_t accepted_file_cap = 8421376;
inline constexpr std::uint64_t max_safe_seq = 9007199254740991ULL;
// The reserved test host of the preview build's synthetic addresses.
inline constexpr std::string_view preview_artifact_host = "tavix-preview.invalid";
inline constexpr std::string_view normal_app_identifier = "com.ridod.tidewell";

// ---- Address and release rules --------------------------------------------

struct ArtifactUrlCheck {
  bool accepted = false;
  std::uint64_t number = 0;
  friend bool operator==(const ArtifactUrlCheck&, const ArtifactUrlCheck&) = default;
};
// An address on the download host under "blocks/v1/games/<game>/<type>/<n>/<file>"
// (or "mods/v3/<game>/library/<n>/library.json"), written in its
// normalised form; "preview/" in front only in the preview channel.
ArtifactUrlCheck check_block_artifact_url(std::string_view address, ReleaseChannel channel, std::string_view game_key,
                                          BlockArtifactType type, std::string_view download_host);
bool check_preview_artifact_url(std::string_view address, std::string_view game_key, BlockArtifactType type,
                                std::string_view version);
// Non-empty, ASCII letters, digits, "-" and "_".
bool is_key_character_text(std::string_view text);
// Exactly 16 characters of 0-9 and A-F.
bool is_key_id_text(std::string_view text);
// All validity rules of a list read for form.
bool check_manifest_rules(const Manifest& manifest, ReleaseChannel channel, std::string_view download_host);

// Signature (with "file:block-list.json"), form, then the rules:
// signature, fileName or schema.
KindResult<Manifest> verify_block_list_document(std::string_view document, std::string_view signature,
                                                const content_rules::MinisignPublicKey& key, ReleaseChannel channel,
                                                std::string_view download_host);

// ---- Accepted state ---------------------------------------------------------

struct Accepted {
  std::uint64_t schema = 1;
  std::uint64_t seq = 0;
  std::string sha256;
  std::string accepted_at;
  std::map<std::string, std::uint64_t> disabled;
  std::vector<std::string> revoked_keys;
  Signed signed_pair;  // key "signed"
};
// Compact, keys in the record's order.
std::string write_accepted_record(const Accepted& record);
// Object (every key required, unknown and repeated keys refused) or the
// array of the seven values.
Result<Accepted, std::string> read_accepted_record(std::string_view text);

class AcceptedBlockList {
public:
  AcceptedBlockList(Accepted record, Manifest manifest) : record_(std::move(record)), manifest_(std::move(manifest)) {}
  const Accepted& record() const { return record_; }
  const Manifest& manifest() const { return manifest_; }
  std::uint64_t seq() const { return record_.seq; }
  ReleaseChannel channel() const { return manifest_.channel.value; }
  Instant issued_at() const { return manifest_.issued_at.value; }
  Instant expires_at() const { return manifest_.expires_at.value; }
  bool is_disabled(std::string_view game_key) const;

private:
  Accepted record_;
  Manifest manifest_;
};
using SharedBlockList = std::shared_ptr<const AcceptedBlockList>;

KindResult<SharedBlockList> build_accepted_block_list(Accepted record, Manifest manifest);
bool is_game_key_disabled(const Accepted& record, std::string_view game_key);
// The first non-revoked registration of that key id for the game that may
// sign mod libraries, parsed.
std::optional<content_rules::MinisignKeyInfo> find_library_signing_key(const std::vector<Registration>& keys,
                                                                       std::string_view game_key,
                                                                       std::string_view key_id);
// The first non-revoked registration of that key id for the game and type.
const Registration* find_signing_registration(const std::vector<Registration>& keys, std::string_view game_key,
                                              std::string_view key_id, BlockArtifactType type);

// ---- The state ----------------------------------------------------------------

enum class BlockListLoad : std::uint8_t { not_attempted, loaded, failed };

struct BlockListSettings {
  std::filesystem::path accepted_path;
  content_rules::MinisignPublicKey key;
  ReleaseChannel channel = ReleaseChannel::production;
  std::string address;        // https://<host>/blocks/v1/block-list.json
  std::string download_host;  // the host artifact addresses must name
};

// What the state tells the rest of the program; unset hooks do nothing.
struct BlockListHooks {
  // The process-wide cloud-save availability signal.
  std::function<void()> availability_changed;
  // "block-list-updated" to the main window.
  std::function<void()> list_updated;
};

// A reader's copy of the state.
struct BlockListSnapshot {
  BlockListLoad load = BlockListLoad::not_attempted;
  SharedBlockList current;
  std::chrono::nanoseconds clock_offset{0};
  bool served_from_cache = true;
  // The local clock plus the offset (the local clock alone on overflow).
  Instant corrected_now() const;
};

class BlockListState {
public:
  BlockListState(BlockListSettings settings, BlockListHooks hooks = {});

  const BlockListSettings& settings() const { return settings_; }
  ReleaseChannel channel() const { return settings_.channel; }
  BlockListSnapshot snapshot() const;

  // Loads accepted.json once per run. A damaged file is set aside beside
  // itself and the run starts without a list.
  void ensure_loaded();
  // Applies one fetch outcome; true when the list in force or its expiry
  // status changed.
  struct FetchSuccess {
    std::string document;
    std::string signature;
    std::optional<Instant> server_time;
  };
  using Outcome = std::variant<SignedSourceErrorKind, FetchSuccess>;
  bool apply_refresh(const Outcome& outcome, Instant local_now);

  // One whole refresh (fetch, apply, event) on the calling thread. A
  // refresh started while one runs waits for it and returns without
  // fetching. The runtime's form is `refresh_block_list`.
  void refresh();

  // The one permit that serialises refreshes (the exclusive side is the
  // permit). Shared by the blocking and the asynchronous refresh.
  const std::shared_ptr<async::AsyncRwLock>& refresh_permit() const { return refresh_permit_; }
  // "block-list-updated" through the hook, when one is set.
  void notify_list_updated() const;

private:
  BlockListSettings settings_;
  BlockListHooks hooks_;
  mutable std::mutex mutex_;
  BlockListLoad load_ = BlockListLoad::not_attempted;
  SharedBlockList current_;
  std::chrono::nanoseconds clock_offset_{0};
  bool served_from_cache_ = true;
  std::shared_ptr<async::AsyncRwLock> refresh_permit_;

  void ensure_loaded_locked();
};

// Acceptance of a fetched list against the one in force: a new list,
// unchanged (none), or a kind. Writes accepted.json for a new list.
KindResult<SharedBlockList> accept_block_list(const BlockListState& state, std::string_view document,
                                              std::string_view signature, const SharedBlockList& current, Instant now,
                                              bool& unchanged);
// Why the stored list was not loaded. A file the system could not open or
// read may still be whole (a permission changed, a passing I/O error): it
// is told apart from one that was read and did not verify, because only a
// damaged one may be set aside; the other still holds the floor below which
// no list is taken (its sequence, its revoked keys, its disabled games).
enum class StoredListFailure : std::uint8_t { damaged, unreadable };
struct StoredListError {
  SignedSourceErrorKind kind = SignedSourceErrorKind::cache_corrupt;
  StoredListFailure failure = StoredListFailure::damaged;
};
// The stored list re-verified: the list, none when there is no file, or
// why not.
Result<SharedBlockList, StoredListError> load_accepted_block_list(const BlockListState& state);

// One fetch of the list and its signature (no acceptance) on a private
// I/O context of the calling thread (block_list_source.hpp has the
// runtime's form).
BlockListState::Outcome fetch_block_list(const BlockListState& state);

// Creates the state when the application is the normal build and the key
// parses; the folder of accepted.json is named after the key's
// fingerprint.
struct BlockListStart {
  std::string app_identifier;
  std::string key_text;
  std::filesystem::path local_data_dir;
  std::string download_host;
};
std::shared_ptr<BlockListState> make_block_list_state(const BlockListStart& start, BlockListHooks hooks = {});

// ---- Selection ------------------------------------------------------------------

struct CohortChoice {
  std::string cohort_id;
  std::uint64_t seq = 0;
  ReleaseChannel channel = ReleaseChannel::production;
  Instant expires_at{};
};

struct ReleaseAssignment {
  Release primary;
  std::optional<Release> fallback;
  SharedBlockList list;
  std::uint64_t seq = 0;
  Instant expires_at{};
  bool served_from_cache = true;
  ReleaseChannel channel = ReleaseChannel::production;
};

// The assignment the list in force gives the game at the corrected now.
std::optional<ReleaseAssignment> current_block_release_for_game(const BlockListState& state,
                                                                std::string_view game_key,
                                                                const std::optional<CohortChoice>& cohort);

}  // namespace ridod::block_manifest
