/*
 * Decides which signed block list the program goes by and which release of a game that list
 * yields. A fetched document and a stored one take the same path: signature over the raw bytes,
 * parsing, manifest rules, then a check of the accepted record against its manifest. A fetched one
 * must also pass the expiry and sequence rules, and it is on disk before BlockListState publishes
 * it. The current list, load state, clock offset and cache flag change together under mutex_, and
 * the stored record is loaded before a refresh is judged. Selection works on one snapshot and
 * tests expiry itself, because loading does not.
 */
#include "commands/block_manifest/block_list.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "content_rules/semver.hpp"
#include "content_rules/text_basics.hpp"
#include "core/async/rw_lock.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/fs/quarantine.hpp"
#include "core/http/url.hpp"
#include "core/log/log.hpp"
#include "platform/system.hpp"

namespace ridod::block_manifest {
namespace {

namespace cr = content_rules;
using Kind = SignedSourceErrorKind;

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return cr::is_lower_hex_digit(c); });
}

bool has_control(std::string_view text) { return cr::has_control_char(text); }

// Canonical decimal of 1 .. 2^53-1.
std::optional<std::uint64_t> canonical_number(std::string_view text) {
  // The largest allowed value, 9007199254740991, has 16 digits, so the length limit keeps the
  // multiplication below from overflowing 64 bits. A leading zero is refused so that one number
  // has one spelling: "7" passes, "07" and "0" do not.
  if (text.empty() || text.size() > 16 || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < 1 || value > max_safe_seq) return std::nullopt;
  return value;
}

// The feature words, and "platform.save_backup": the maker's grant of cloud
// save backups to a release, which the page's permit and the cloud-save
// availability read from the release's features.
constexpr std::array<std::string_view, 20> block_features{
    "ui",       "game",     "tool",      "logs",      "save",       "cache",       "config",
    "account",  "managed",  "download",  "logsread",  "hardware",   "saveread",    "savecloud",
    "configread", "preferences", "managedread", "downloadread", "savecloudread", "platform.save_backup"};

// The match is exact and case-sensitive. The array's stated size has to grow together with its
// words: a size larger than the list would leave an empty entry, and the empty word would then
// count as known.
bool is_known_block_feature(std::string_view word) {
  return std::find(block_features.begin(), block_features.end(), word) != block_features.end();
}

// Compares pairs, so T needs nothing but equality and the order of the list is left alone; this
// serves both the strings and the artifact types. An empty list has no duplicates.
template <class T>
bool has_duplicates(const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t j = i + 1; j < values.size(); ++j)
      if (values[i] == values[j]) return true;
  return false;
}

// Ties the descriptive fields of a registration to the key itself: key_id and fingerprint are
// recomputed from public_key and must match, so a manifest cannot label one key with the identity
// of another.
bool check_registration(const Registration& reg) {
  if (!is_key_character_text(reg.game_key)) return false;
  if (reg.artifact_types.empty() || has_duplicates(reg.artifact_types)) return false;
  const auto bytes = cr::decode_base64_strict(reg.public_key);
  // A minisign public key decodes to 42 bytes: the two letters "Ed", an 8-byte key id and a
  // 32-byte Ed25519 key. The copies below rely on this length.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return false;
  const auto info = cr::describe_minisign_public_key(reg.public_key);
  if (!info) return false;
  std::array<std::uint8_t, 8> id{};
  std::copy(bytes->begin() + 2, bytes->begin() + 10, id.begin());
  if (reg.key_id != cr::minisign_key_id_text(id)) return false;
  // The fingerprint covers the 32 key bytes alone, without the algorithm letters and the key id.
  const std::string key_bytes(bytes->begin() + 10, bytes->end());
  return reg.fingerprint == "sha256:" + crypto::sha256_hex(key_bytes);
}

// Checks one downloadable artifact against the manifest that names it. Its key must be registered
// in the same manifest for this game and this type and not be revoked, and its address must fit
// one of the two address forms.
bool check_artifact_ref(const ArtifactRef& ref, BlockArtifactType type, const Manifest& manifest,
                        std::string_view game_key, std::string_view host) {
  // A capability profile belongs to helper packages alone: it is required there, and its presence
  // on another type refuses the reference.
  if (type == BlockArtifactType::helper_package) {
    if (!ref.capability_profile || cr::is_blank(*ref.capability_profile) || has_control(*ref.capability_profile))
      return false;
  } else if (ref.capability_profile) {
    return false;
  }
  if (ref.size > max_safe_seq || !is_lower_hex64(ref.sha256) || !cr::parse_semver(ref.version)) return false;
  if (manifest.keys.empty() || !find_signing_registration(manifest.keys, game_key, ref.key_id, type)) return false;
  const auto url = check_block_artifact_url(ref.url, manifest.channel.value, game_key, type, host);
  return url.accepted || check_preview_artifact_url(ref.url, game_key, type, ref.version);
}

// An empty list passes. White space inside a word is refused as well as at its ends, so "a b"
// fails.
bool check_word_list(const std::vector<std::string>& words) {
  if (has_duplicates(words)) return false;
  return std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return !cr::is_blank(w) && !has_control(w) && !cr::has_white_space(w);
  });
}

// A single bad part refuses the release, and through check_manifest_rules the whole manifest;
// nothing is dropped to save the rest.
bool check_block_release(const Release& release, const Manifest& manifest, std::string_view game_key,
                         std::string_view host) {
  if (!check_artifact_ref(release.game, BlockArtifactType::game_description, manifest, game_key, host)) return false;
  if (!check_artifact_ref(release.page, BlockArtifactType::page_package, manifest, game_key, host)) return false;
  if (release.helper &&
      !check_artifact_ref(*release.helper, BlockArtifactType::helper_package, manifest, game_key, host))
    return false;
  if (const auto& lib = release.mod_library) {
    if (lib->seq < 1 || lib->seq > max_safe_seq || lib->size > max_safe_seq || !is_lower_hex64(lib->sha256)) return false;
    if (manifest.keys.empty() ||
        !find_signing_registration(manifest.keys, game_key, lib->key_id, BlockArtifactType::mod_library))
      return false;
    const auto url =
        check_block_artifact_url(lib->url, manifest.channel.value, game_key, BlockArtifactType::mod_library, host);
    // The number in the library's address must be the sequence stated beside it: an address ending
    // in library/12/ and the file name goes with seq 12 and no other.
    if (!url.accepted || url.number != lib->seq) return false;
  }
  if (!check_word_list(release.permission_groups)) return false;
  // An unknown feature word refuses the release instead of being skipped, so a new word has to be
  // in block_features before a manifest may carry it.
  if (has_duplicates(release.features)) return false;
  return std::all_of(release.features.begin(), release.features.end(),
                     [](const std::string& f) { return is_known_block_feature(f); });
}

// The fallback may be absent, but when present it is held to the same rules as the primary
// release.
bool check_assignment(const Assignment& a, const Manifest& m, std::string_view game_key, std::string_view host) {
  if (!check_block_release(a.primary, m, game_key, host)) return false;
  return !a.fallback || check_block_release(*a.fallback, m, game_key, host);
}

std::string sha256_text(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace

// ---- Address and release rules ------------------------------------------------

bool is_key_character_text(std::string_view text) {
  // Game keys are placed as one segment into the address prefixes below. Leaving out the slash,
  // dot and percent sign keeps a key from changing the shape of the path; an empty key is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return cr::is_ascii_letter(c) || cr::is_ascii_digit(c) || c == '-' || c == '_';
  });
}

bool is_key_id_text(std::string_view text) {
  // Upper-case hex only, since ids are compared as plain text and a lower-case spelling would not
  // be equal to the same id elsewhere.
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Takes the address apart from the front: host, optional preview prefix, the prefix for game and
// type, number, file name. For a block artifact the path /blocks/v1/games/abc/, then the type
// word, then /7/ and the type's file name gives number 7. A refusal returns the default result.
ArtifactUrlCheck check_block_artifact_url(std::string_view address, ReleaseChannel channel, std::string_view game_key,
                                          BlockArtifactType type, std::string_view download_host) {
  const auto url = http::parse_url(address);
  // Comparing the serialized form with the input refuses addresses that parse well but are spelled
  // in another way than the canonical one. User names, passwords, ports, queries and fragments are
  // refused outright.
  if (!url || url->scheme != "https" || url->host != download_host || !url->username.empty() ||
      !url->password.empty() || url->port || url->query || url->fragment || url->serialize() != address)
    return {};
  std::string_view rest = url->path;
  if (rest.empty() || rest[0] != '/') return {};
  rest.remove_prefix(1);
  bool preview = false;
  constexpr std::string_view preview_prefix = "preview/";
  if (rest.size() > preview_prefix.size() && rest.substr(0, preview_prefix.size()) == preview_prefix) {
    // The production channel takes no address under the preview prefix. Other block artifacts on
    // the preview channel may use either form, while a mod library must match its channel exactly,
    // as tested below.
    if (channel == ReleaseChannel::production) return {};
    rest.remove_prefix(preview_prefix.size());
    preview = true;
  }
  std::string prefix;
  if (type == BlockArtifactType::mod_library) {
    if (preview != (channel == ReleaseChannel::preview)) return {};
    prefix = "mods/v3/" + std::string(game_key) + "/library/";
  } else {
    prefix = "blocks/v1/games/" + std::string(game_key) + "/" + std::string(artifact_type_word(type)) + "/";
  }
  if (rest.substr(0, prefix.size()) != prefix) return {};
  rest.remove_prefix(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const auto number = canonical_number(rest.substr(0, slash));
  // All that follows the number's slash must equal the file name, so an extra folder or a trailing
  // part is refused.
  if (!number || rest.substr(slash + 1) != artifact_file_name(type)) return {};
  return {true, *number};
}

// The second address form, on the preview host, has the version in the path where the first has a
// number. The whole path is built from the values expected and compared, so nothing is read out of
// the address.
bool check_preview_artifact_url(std::string_view address, std::string_view game_key, BlockArtifactType type,
                                std::string_view version) {
  const auto url = http::parse_url(address);
  if (!url || url->scheme != "https" || url->host != preview_artifact_host || !url->username.empty() ||
      !url->password.empty() || url->port || url->query || url->fragment)
    return false;
  const std::string expected = "/blocks/v1/" + std::string(game_key) + "/" + std::string(artifact_type_word(type)) +
                               "/" + std::string(version) + "/" + std::string(artifact_file_name(type));
  return url->path == expected;
}

// Checks what the manifest says by itself, without a clock: it must be issued before it expires,
// but whether it has expired now is left to accept_block_list and to selection. An old stored list
// therefore still passes here.
bool check_manifest_rules(const Manifest& m, ReleaseChannel channel, std::string_view host) {
  if (m.schema != 1 || m.channel.value != channel || m.seq < 1 || m.seq > max_safe_seq) return false;
  if (!(m.issued_at.value < m.expires_at.value)) return false;
  std::set<std::string> key_ids;
  for (const auto& reg : m.keys) {
    if (!check_registration(reg)) return false;
    // Key ids must be unique over the whole manifest, not just within a game, because revocation
    // is recorded by id alone.
    if (!key_ids.insert(reg.key_id).second) return false;
  }
  std::set<std::string> games;
  for (const auto& block : m.blocks) {
    if (!is_key_character_text(block.game_key) || !games.insert(block.game_key).second) return false;
    // An enabled block must have a default assignment or a rollout, and a disabled one must have
    // neither.
    if (block.enabled != (block.default_assignment.has_value() || block.rollout.has_value())) return false;
    if (block.default_assignment && !check_assignment(*block.default_assignment, m, block.game_key, host)) return false;
    if (const auto& r = block.rollout) {
      if (cr::is_blank(r->cohort_id) || has_control(r->cohort_id)) return false;
      if (!check_assignment(r->assignment, m, block.game_key, host)) return false;
    }
  }
  return true;
}

// The signature is verified over the bytes as received before they are parsed, so the parser does
// not see an unsigned document. A valid signature made for another file name is reported as its
// own kind; broken JSON and broken rules both come back as schema.
KindResult<Manifest> verify_block_list_document(std::string_view document, std::string_view signature,
                                                const cr::MinisignPublicKey& key, ReleaseChannel channel,
                                                std::string_view host) {
  switch (cr::verify_minisign_file_signature(key, block_list_file_name, cr::as_bytes(document), signature)) {
    case cr::FileSignatureOutcome::valid: break;
    case cr::FileSignatureOutcome::invalid: return fail(Kind::signature);
    case cr::FileSignatureOutcome::file_name_mismatch: return fail(Kind::file_name);
  }
  auto manifest = parse_block_list_manifest(document);
  if (!manifest) return fail(Kind::schema);
  if (!check_manifest_rules(*manifest, channel, host)) return fail(Kind::schema);
  return std::move(*manifest);
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// null when nothing fits. Id, game and artifact type must all match, and a revoked key is passed
// over.
const Registration* find_signing_registration(const std::vector<Registration>& keys, std::string_view game_key,
                                              std::string_view key_id, BlockArtifactType type) {
  for (const auto& reg : keys) {
    if (reg.key_id == key_id && reg.status != SigningKeyStatus::revoked && reg.game_key == game_key &&
        std::find(reg.artifact_types.begin(), reg.artifact_types.end(), type) != reg.artifact_types.end())
      return &reg;
  }
  return nullptr;
}

std::optional<cr::MinisignKeyInfo> find_library_signing_key(const std::vector<Registration>& keys,
                                                             std::string_view game_key, std::string_view key_id) {
  const auto* reg = find_signing_registration(keys, game_key, key_id, BlockArtifactType::mod_library);
  if (!reg) return std::nullopt;
  return cr::describe_minisign_public_key(reg->public_key);
}

// ---- Accepted record --------------------------------------------------------------

namespace {

struct SignedField {
  std::string raw;
  std::string signature;
};
const json::RecordForm<SignedField>& json_record(json::Tag<SignedField>) {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const auto declared =
      json::RecordForm<SignedField>("Signed").field("raw", &SignedField::raw).field("signature", &SignedField::signature);
  return declared;
}

// The stored form of Accepted. write_accepted_record fills it by position, so the order of these
// members must stay in step with that initializer. The last one cannot bear its JSON name,
// "signed", which is a C++ keyword.
struct AcceptedJson {
  std::uint64_t schema = 1;
  std::uint64_t seq = 0;
  std::string sha256;
  std::string accepted_at;
  std::map<std::string, std::uint64_t> disabled;
  std::vector<std::string> revoked_keys;
  SignedField signed_pair;
};
const json::RecordForm<AcceptedJson>& json_record(json::Tag<AcceptedJson>) {
  static const auto declared = json::RecordForm<AcceptedJson>("Accepted", json::Casing::snake)
                               .field("schema", &AcceptedJson::schema)
                               .field("seq", &AcceptedJson::seq)
                               .field("sha256", &AcceptedJson::sha256)
                               .field("accepted_at", &AcceptedJson::accepted_at)
                               .field("disabled", &AcceptedJson::disabled)
                               .field("revoked_keys", &AcceptedJson::revoked_keys)
                               .field("signed", &AcceptedJson::signed_pair);
  return declared;
}

}  // namespace

// Returns empty text when serializing fails; accept_block_list turns that into a cache_write
// failure.
std::string write_accepted_record(const Accepted& r) {
  AcceptedJson j{r.schema, r.seq, r.sha256, r.accepted_at, r.disabled, r.revoked_keys,
                 SignedField{r.signed_pair.raw, r.signed_pair.signature}};
  auto text = json::to_json_text(j);
  return text ? std::move(*text) : std::string();
}

// Checks the JSON form only. Whether the values agree with the signed manifest is settled later by
// build_accepted_block_list.
Result<Accepted, std::string> read_accepted_record(std::string_view text) {
  auto read = json::from_text<AcceptedJson>(text);
  if (!read) return fail(read.error().display());
  auto& j = *read;
  return Accepted{j.schema, j.seq, std::move(j.sha256), std::move(j.accepted_at), std::move(j.disabled),
                  std::move(j.revoked_keys), Signed{std::move(j.signed_pair.raw), std::move(j.signed_pair.signature)}};
}

bool AcceptedBlockList::is_disabled(std::string_view game_key) const { return is_game_key_disabled(record_, game_key); }

// Presence alone means disabled; the number stored with the key is the sequence of the list that
// last disabled it.
bool is_game_key_disabled(const Accepted& record, std::string_view game_key) {
  return record.disabled.find(std::string(game_key)) != record.disabled.end();
}

// The one place where a record and its manifest are joined, for fresh lists and stored ones alike.
// The hash, sequence, disabled games and revoked keys must agree with the manifest, since those
// fields lie outside the signed text and could have been altered on disk.
KindResult<SharedBlockList> build_accepted_block_list(Accepted record, Manifest manifest) {
  if (record.schema != 1 || !parse_rfc3339(record.accepted_at) || record.seq != manifest.seq ||
      record.sha256 != sha256_text(record.signed_pair.raw))
    return fail(Kind::cache_corrupt);
  // A game cannot have been disabled by a list later than this one: in a record of sequence 9,
  // entries from 1 to 9 pass and 10 is refused.
  for (const auto& [game, seq] : record.disabled)
    if (!is_key_character_text(game) || seq < 1 || seq > record.seq) return fail(Kind::cache_corrupt);
  for (const auto& id : record.revoked_keys)
    if (!is_key_id_text(id)) return fail(Kind::cache_corrupt);
  for (const auto& block : manifest.blocks) {
    const auto it = record.disabled.find(block.game_key);
    // An enabled game must have no entry, and a game this list disables must carry this list's own
    // sequence. Entries for games the manifest no longer names are not tested here, so they may
    // keep an older number.
    if (block.enabled ? it != record.disabled.end() : (it == record.disabled.end() || it->second != record.seq))
      return fail(Kind::cache_corrupt);
  }
  const auto revoked = [&](const std::string& id) {
    return std::find(record.revoked_keys.begin(), record.revoked_keys.end(), id) != record.revoked_keys.end();
  };
  // Compared in both directions for the keys the manifest lists. Revoked ids it no longer lists
  // stay in the record.
  for (const auto& reg : manifest.keys)
    if ((reg.status == SigningKeyStatus::revoked) != revoked(reg.key_id)) return fail(Kind::cache_corrupt);
  return std::make_shared<const AcceptedBlockList>(std::move(record), std::move(manifest));
}

// ---- State ------------------------------------------------------------------------------

Instant BlockListSnapshot::corrected_now() const {
  const Instant local = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now());
  // Falls back to the local clock when the offset cannot be added.
  return add_offset(local, clock_offset).value_or(local);
}

BlockListState::BlockListState(BlockListSettings settings, BlockListHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), refresh_permit_(async::AsyncRwLock::make()) {}

BlockListSnapshot BlockListState::snapshot() const {
  // All four values are taken under one lock, so a reader never pairs a new list with an old clock
  // offset.
  std::lock_guard lock(mutex_);
  return {load_, current_, clock_offset_, served_from_cache_};
}

void BlockListState::ensure_loaded() {
  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
}

// The caller must hold mutex_. The load is tried once per run: a failed state is kept just like a
// loaded one, and the hook is called while the lock is still held.
void BlockListState::ensure_loaded_locked() {
  if (load_ != BlockListLoad::not_attempted) return;
  auto loaded = load_accepted_block_list(*this);
  if (loaded) {
    load_ = BlockListLoad::loaded;
    // This may be a null list: with no stored file the load succeeds, and the state is loaded with
    // nothing accepted yet.
    current_ = *loaded;
  } else {
    const auto kind = loaded.error().kind;
    log::write_log_line("[block-manifest] cache unavailable (" + std::string(signed_sources::kind_name(kind)) + ")");
    // A file that could not be read may be whole, and it is the floor of
    // every list a refresh may take: the run stays without a list and takes
    // none, and the next start reads it again. Setting it aside would let a
    // replayed older list bring back what a later one revoked or disabled.
    if (loaded.error().failure == StoredListFailure::unreadable) {
      load_ = BlockListLoad::failed;
      if (hooks_.availability_changed) hooks_.availability_changed();
      return;
    }
    // A damaged accepted.json would keep every block page closed at every
    // start. Set it aside and run without a list until a refresh accepts
    // one; only when it cannot be set aside does the run stay without.
    auto moved = fs::quarantine_broken_record(settings_.accepted_path,
                                              "accepted block list unusable: " +
                                                  std::string(signed_sources::kind_name(kind)));
    if (moved) {
      load_ = BlockListLoad::loaded;
      current_.reset();
    } else {
      load_ = BlockListLoad::failed;
    }
  }
  if (hooks_.availability_changed) hooks_.availability_changed();
}

// Works in three steps: load and copy the current list under the lock, verify and write without
// it, then publish under it again. Refreshes must run one at a time, since each is judged against
// the copy it took. Returns whether availability may have changed; a state that failed to load
// takes no refresh.
bool BlockListState::apply_refresh(const Outcome& outcome, Instant local_now) {
  SharedBlockList current;
  {
    std::lock_guard lock(mutex_);
    ensure_loaded_locked();
    if (load_ != BlockListLoad::loaded) return false;
    current = current_;
  }
  // The server's time is preferred to the local clock. A failed fetch, or one without a server
  // time, leaves the local time, and the offset stored below becomes zero.
  Instant now = local_now;
  if (const auto* ok = std::get_if<FetchSuccess>(&outcome); ok && ok->server_time) now = *ok->server_time;

  std::optional<Kind> failure;
  SharedBlockList accepted;
  bool unchanged = false;
  if (const auto* kind = std::get_if<Kind>(&outcome)) {
    failure = *kind;
  } else {
    const auto& ok = std::get<FetchSuccess>(outcome);
    auto result = accept_block_list(*this, ok.document, ok.signature, current, now, unchanged);
    if (!result) failure = result.error();
    else accepted = *result;
  }

  std::lock_guard lock(mutex_);
  bool flipped = false;
  if (current) {
    const Instant old_estimate = add_offset(local_now, clock_offset_).value_or(local_now);
    // A corrected clock alone can open or close pages. With a list that expires at 12:00, a
    // previous estimate of 11:59 and a server time of 12:01, the list goes from valid to expired,
    // and the hook must run although the list is the same.
    flipped = (old_estimate >= current->expires_at()) != (now >= current->expires_at());
  }
  clock_offset_ = now - local_now;
  bool changed = flipped;
  // A failure leaves current_ as it was and marks it as served from the cache; an unchanged list
  // clears that mark without being replaced.
  if (failure) {
    served_from_cache_ = true;
    log::write_log_line("[block-manifest] refresh unavailable (" + std::string(signed_sources::kind_name(*failure)) + ")");
  } else if (unchanged) {
    served_from_cache_ = false;
  } else {
    current_ = accepted;
    served_from_cache_ = false;
    changed = true;
  }
  if (changed && hooks_.availability_changed) hooks_.availability_changed();
  return changed;
}

void BlockListState::notify_list_updated() const {
  if (hooks_.list_updated) hooks_.list_updated();
}

// Judges a fetched document against the current list and stores it when it is newer. The caller's
// list is returned with unchanged set when the document is the one already held, and nothing is
// written then.
KindResult<SharedBlockList> accept_block_list(const BlockListState& state, std::string_view document,
                                              std::string_view signature, const SharedBlockList& current, Instant now,
                                              bool& unchanged) {
  unchanged = false;
  const auto& s = state.settings();
  auto manifest = verify_block_list_document(document, signature, s.key, s.channel, s.download_host);
  if (!manifest) return fail(manifest.error());
  // A list whose expiry equals the present moment already counts as expired.
  if (!(now < manifest->expires_at.value)) return fail(Kind::sequence);
  const std::string digest = sha256_text(document);
  std::set<std::string> revoked;
  std::map<std::string, std::uint64_t> disabled;
  if (current) {
    // The sequence never goes back. With 7 held, 6 is refused, 7 passes only with identical bytes,
    // and 8 goes on to the steps below.
    if (manifest->seq < current->seq()) return fail(Kind::sequence);
    if (manifest->seq == current->seq()) {
      if (digest != current->record().sha256) return fail(Kind::sequence);
      unchanged = true;
      return current;
    }
    // Revocations and disabled games are carried over from the held list, so they last even when
    // the new manifest no longer mentions them.
    revoked.insert(current->record().revoked_keys.begin(), current->record().revoked_keys.end());
    disabled = current->record().disabled;
  }
  for (const auto& reg : manifest->keys) {
    if (reg.status == SigningKeyStatus::revoked) revoked.insert(reg.key_id);
    else if (revoked.count(reg.key_id) != 0) return fail(Kind::schema);  // a revoked key never comes back
  }
  // A game disabled by list 5 and absent from list 6 keeps the number 5; disabled again by list 7
  // it gets 7, and an enabled entry in list 8 removes it.
  for (const auto& block : manifest->blocks) {
    if (block.enabled) disabled.erase(block.game_key);
    else disabled[block.game_key] = manifest->seq;
  }
  // With a clock that runs behind, the acceptance time is raised to the issue time, so a list is
  // not recorded as accepted before it was issued.
  const Instant accepted_at = std::max(now, manifest->issued_at.value);
  Accepted record{1,
                  manifest->seq,
                  digest,
                  format_rfc3339(accepted_at),
                  std::move(disabled),
                  std::vector<std::string>(revoked.begin(), revoked.end()),
                  Signed{std::string(document), std::string(signature)}};
  // Built before it is written, so a record that the next load would refuse does not reach the
  // disk.
  auto built = build_accepted_block_list(std::move(record), std::move(*manifest));
  if (!built) return fail(built.error());
  const std::string text = write_accepted_record((*built)->record());
  // The same cap limits the read in load_accepted_block_list; a longer file would be written now
  // and refused at the next start.
  if (text.empty() || text.size() > accepted_file_cap) return fail(Kind::cache_write);
  // The write comes before the return, so the state publishes a list only once it is stored. If
  // the write fails, the held list stays in use.
  if (!fs::write_file_atomically(s.accepted_path, text)) return fail(Kind::cache_write);
  return *built;
}

// Sorts failures into damaged, which lets the caller set the file aside, and unreadable, which
// does not. A missing file is a success with a null list.
Result<SharedBlockList, StoredListError> load_accepted_block_list(const BlockListState& state) {
  const auto& s = state.settings();
  const auto damaged = [](Kind kind) { return StoredListError{kind, StoredListFailure::damaged}; };
  // A link on the way is damage; a status read that failed on the walk
  // says nothing of the file, which may be whole.
  if (auto refused = fs::refuse_link_or_reparse_path(s.accepted_path); !refused) {
    return fail(StoredListError{Kind::cache_corrupt, fs::is_link_refusal(refused.error())
                                                         ? StoredListFailure::damaged
                                                         : StoredListFailure::unreadable});
  }
  std::error_code ec;
  // Looks at the entry itself without following a link. Not finding it is the normal first start,
  // while another error says nothing about the content and counts as unreadable.
  const auto status = std::filesystem::symlink_status(s.accepted_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(StoredListError{Kind::cache_corrupt, StoredListFailure::unreadable});
  }
  if (!std::filesystem::exists(status)) return SharedBlockList{};
  auto bytes = signed_sources::read_local_file_within(s.accepted_path, accepted_file_cap);
  if (!bytes) {
    return fail(StoredListError{Kind::cache_corrupt, bytes.error() == signed_sources::LocalReadFailure::unreadable
                                                         ? StoredListFailure::unreadable
                                                         : StoredListFailure::damaged});
  }
  auto record = read_accepted_record(*bytes);
  if (!record) return fail(damaged(Kind::cache_corrupt));
  if (record->signed_pair.raw.size() > block_list_cap || record->signed_pair.signature.size() > block_signature_cap)
    return fail(damaged(Kind::cache_corrupt));
  // The stored copy is verified again with the configured key, so a change to the signed text on
  // disk is found here. Expiry is not tested: an old list still loads and still sets the lowest
  // sequence a refresh may bring.
  auto manifest = verify_block_list_document(record->signed_pair.raw, record->signed_pair.signature, s.key, s.channel,
                                             s.download_host);
  if (!manifest) return fail(damaged(manifest.error()));
  auto built = build_accepted_block_list(std::move(*record), std::move(*manifest));
  if (!built) return fail(damaged(built.error()));
  return std::move(*built);
}

// Returns null for another app identifier or a key text that cannot be read, so callers must be
// ready to run without a state.
std::shared_ptr<BlockListState> make_block_list_state(const BlockListStart& start, BlockListHooks hooks) {
  if (start.app_identifier != normal_app_identifier) return nullptr;
  const auto info = cr::describe_minisign_public_key(start.key_text);
  if (!info) return nullptr;
  // Drops the "sha256:" prefix so that the folder name is plain hex. The folder depends on the
  // key, so a build with another key looks for its record elsewhere and does not meet one signed
  // by the old key.
  const std::string fingerprint_hex = info->fingerprint.substr(std::string_view("sha256:").size());
  BlockListSettings settings;
  settings.accepted_path = start.local_data_dir / "block-manifest" / "production" / fingerprint_hex / "accepted.json";
  settings.key = info->key;
  settings.channel = ReleaseChannel::production;
  settings.address = "https://" + start.download_host + std::string(block_list_path);
  settings.download_host = start.download_host;
  return std::make_shared<BlockListState>(std::move(settings), std::move(hooks));
}

// ---- Selection ----------------------------------------------------------------------------

std::optional<ReleaseAssignment> current_block_release_for_game(const BlockListState& state,
                                                                std::string_view game_key,
                                                                const std::optional<CohortChoice>& cohort) {
  // One snapshot serves the whole selection, so the list, the corrected time and the cache flag
  // belong together even if a refresh lands meanwhile.
  const auto snap = state.snapshot();
  const Instant now = snap.corrected_now();
  if (snap.load != BlockListLoad::loaded || !snap.current) return std::nullopt;
  const auto& list = *snap.current;
  if (list.is_disabled(game_key)) return std::nullopt;
  const Block* block = nullptr;
  for (const auto& b : list.manifest().blocks)
    if (b.game_key == game_key && b.enabled) { block = &b; break; }
  if (!block || !(now < list.expires_at())) return std::nullopt;
  const Assignment* chosen = nullptr;
  // A cohort choice counts only for the very list it was made from: one made for sequence 7 is
  // ignored under list 8, and the default assignment is used. A block with a rollout but no
  // default then yields no release.
  if (cohort && cohort->seq == list.seq() && cohort->channel == list.channel() && block->rollout &&
      block->rollout->cohort_id == cohort->cohort_id)
    chosen = &block->rollout->assignment;
  else if (block->default_assignment)
    chosen = &*block->default_assignment;
  if (!chosen) return std::nullopt;
  return ReleaseAssignment{chosen->primary, chosen->fallback, snap.current, list.seq(),
                           list.expires_at(), snap.served_from_cache, list.channel()};
}

}  // namespace ridod::block_manifest
