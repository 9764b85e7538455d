/*
 * Decides whether a game's page may run and what it is offered. A permit comes either from a small
 * local mode file (synthetic) or from the signed block list, where an account's rollout cohort can
 * select another assignment. Both paths yield a PermitResult, in which std::monostate means no
 * offer, and a mounted page is checked again through the same path it was granted by. The grant
 * functions then turn that result into an offer, add the task groups whose hosts are present, and
 * write it as JSON. Expiry is tested as now < expiry throughout, so the expiry instant itself
 * already counts as expired.
 */
#include "blocks/permit/permit.hpp"

#include <algorithm>

#include "content_rules/minisign.hpp"
#include "content_rules/text_basics.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks {
namespace {

namespace bm = block_manifest;

// Takes its list by value, so the permit's own order stays as it was.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The synthetic permit of a mode word.
BlockPermit synthetic_permit(const BlockApp& app, std::string_view game_key, std::string_view mode, bool cached) {
  // Reads app.preview without a test, so the caller must have checked it. With "gta6" the account,
  // game, ui and preferences groups are present in each mode and "download" adds two more; for
  // "pbz" the groups stay empty unless the mode is "download".
  BlockPermit permit;
  permit.seq = 1;
  permit.expires_at = app.preview->preview_expiry;
  permit.cached = cached;
  if (game_key == "gta6") {
    const std::string description = app.bundled_gta6_game_description ? app.bundled_gta6_game_description() : "";
    permit.primary.game = synthetic_artifact_ref(game_key, "game.json", description.size());
    // Hashing the bundled description ties the release id to its content: a changed description
    // gives a new id, and pages mounted under the old one stop matching.
    permit.primary.game.sha256 = crypto::sha256_hex(description);
  } else {
    permit.primary.game = synthetic_artifact_ref(game_key, "game.json", 0);
  }
  permit.primary.page = synthetic_artifact_ref(game_key, "page.zip", 1059);
  permit.primary.page.sha256 = app.preview_template_sha256 ? app.preview_template_sha256() : std::string(64, '0');
  const bool download = mode == "download";
  if (game_key == "gta6") {
    permit.primary.permission_groups = {"account", "game", "ui", "preferences"};
    if (download) {
      permit.primary.permission_groups.push_back("downloadread");
      permit.primary.permission_groups.push_back("download");
    }
  } else if (download) {
    permit.primary.permission_groups = {"account", "downloadread", "download"};
  }
  return permit;
}

// Whether any version of the checked game description lists configuration
// files, or log sources. Only the checked record counts: the signed value
// as written is never read for what a page is offered.
bool any_version_has_configurations(const content_rules::GameDescription& description) {
  return std::any_of(description.versions.begin(), description.versions.end(),
                     [](const content_rules::GameVersion& v) { return !v.configurations.builds.empty(); });
}
bool any_version_has_log_sources(const content_rules::GameDescription& description) {
  return std::any_of(description.versions.begin(), description.versions.end(),
                     [](const content_rules::GameVersion& v) { return !v.logSources.empty(); });
}

std::vector<std::string> tool_ids_of(const content_rules::GameDescription& description) {
  std::vector<std::string> ids;
  for (const auto& tool : description.tools) ids.push_back(tool.toolId);
  return ids;
}

}  // namespace

// Permission words that need interface 1.2; build_block_permit_view drops them for an older page.
// A new task group must be added here too, or older pages would be shown it.
const std::vector<std::string_view>& task_group_words() {
  static const std::vector<std::string_view> words{"downloadread", "download",      "managedread", "managed",
                                                   "saveread",     "save",          "savecloudread", "savecloud",
                                                   "configread",   "config",        "logsread",    "logs",
                                                   "cache"};
  return words;
}

ArtifactRef synthetic_artifact_ref(std::string_view game_key, std::string_view file_name, std::uint64_t size) {
  ArtifactRef ref;
  ref.version = "1.0.0";
  // A placeholder digest; synthetic_permit overwrites it wherever it has a real one.
  ref.sha256 = std::string(64, '0');
  ref.key_id = "tavix-synthetic";
  ref.url = "https://" + std::string(bm::preview_artifact_host) + "/tavix-preview/" + std::string(game_key) + "/" +
            std::string(file_name);
  ref.size = size;
  return ref;
}

// Hashes a JSON array of page digest, game digest, sorted groups, sorted features and interface
// version. Sorting makes the id independent of list order: {"ui", "game"} and {"game", "ui"} give
// the same id. The element order is part of the id, so changing it would make the ids held by
// existing mounts stop matching.
std::string block_release_id(const BlockPermit& permit, const std::vector<std::string>& features,
                             std::string_view interface_version) {
  json::Array groups;
  for (auto& g : sorted(permit.primary.permission_groups)) groups.emplace_back(g);
  json::Array feats;
  for (auto& f : sorted(features)) feats.emplace_back(f);
  const json::Value array(json::Array{json::Value(permit.primary.page.sha256), json::Value(permit.primary.game.sha256),
                                      json::Value(std::move(groups)), json::Value(std::move(feats)),
                                      json::Value(std::string(interface_version))});
  return crypto::sha256_hex(json::to_text(array));
}

// A signed page states its version in its manifest, and that wins whatever the result holds.
// Otherwise the version follows from the permit's groups: a synthetic permit of mode "download"
// gives "1.2.0", one of mode "cached" gives "1.0.0", and so does a result without a permit.
std::string permit_interface_version(const PermitResult& result, const BlockMount* mount) {
  if (mount && mount->signed_release) return mount->signed_release->page.manifest.min_api_version;
  if (const auto* permit = std::get_if<BlockPermit>(&result))
    return contains(permit->primary.permission_groups, "download") ? "1.2.0" : "1.0.0";
  return "1.0.0";
}

PermitResult read_preview_block_permit(const BlockApp& app, std::string_view game_key, bool skip, Instant now) {
  if (!app.preview || skip) return std::monostate{};
  // Only the preview build, known by its application identifier at start,
  // runs pages on synthetic permits; in the normal build a file the user
  // can write never grants anything.
  if (app.preview->running) return std::monostate{};
  // Stays unset only when the file does not exist, which later reads as "fresh". An empty file
  // sets it to an empty word instead, and that matches no mode and grants nothing.
  std::optional<std::string> mode;
  auto meta = platform::metadata_no_follow(app.preview->permit_file);
  if (!meta) {
    // Not found is the one error that lets the call go on; a file that exists but cannot be
    // examined gives no permit.
    if (meta.error().kind() != IoErrorKind::not_found) return std::monostate{};
  } else {
    if (!meta->is_regular() || meta->size > 32) return std::monostate{};  // invalid preview permit file
    auto file = platform::File::open(app.preview->permit_file,
                                     platform::OpenOptions{.mode = platform::OpenMode::read, .no_follow = true});
    if (!file) return std::monostate{};
    // One byte more than the limit, so a file that grew after the size check shows itself: a read
    // of 33 bytes is refused, one of 32 passes.
    std::string bytes(33, '\0');
    auto read = file->read(std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
    if (!read || *read > 32) return std::monostate{};
    bytes.resize(*read);
    if (!text::is_valid_utf8(bytes)) return std::monostate{};
    // Trimming lets a file saved with a trailing line break work, so "download" plus a newline
    // reads as "download".
    mode = std::string(content_rules::trim_white_space(bytes));
  }
  const Instant expiry = app.preview->preview_expiry;
  if (game_key != "pbz" && game_key != "gta6") return std::monostate{};
  const std::string word = mode.value_or("fresh");
  if (word == "fresh" || word == "download" || word == "cached") {
    if (!(now < expiry)) return PermitExpired{1, expiry};
    return synthetic_permit(app, game_key, word, word == "cached");
  }
  // The smaller of the two times keeps the reported expiry from lying in the future while the
  // preview period is still running.
  if (word == "expired") return PermitExpired{1, std::min(now, expiry)};
  if (word == "disabled") return PermitDisabled{2};
  return std::monostate{};
}

// Gives a cohort only when the account's stored rollout agrees with the block list held now; each
// missing or stale piece ends in none, and the game then falls back to its default assignment.
std::optional<bm::CohortChoice> choose_rollout_cohort(const BlockApp& app, std::optional<std::uint64_t> login,
                                                      std::string_view game_key, Instant now) {
  if (!app.block_list || !app.preview || !app.preview->host_accounts) return std::nullopt;
  const auto snap = app.block_list->snapshot();
  if (snap.load != bm::BlockListLoad::loaded || !snap.current) return std::nullopt;
  const bm::Block* block = nullptr;
  // Takes the first enabled block of the game; without a rollout on it there is no cohort to
  // choose.
  for (const auto& b : snap.current->manifest().blocks)
    if (b.game_key == game_key && b.enabled) { block = &b; break; }
  if (!block || !block->rollout) return std::nullopt;
  const std::string cohort = block->rollout->cohort_id;
  const std::uint64_t seq = snap.current->seq();
  const auto channel = app.block_list->channel();
  if (!login) return std::nullopt;
  // Copied out inside the inner scope so that the accounts lock is released before the comparisons
  // below.
  std::optional<AccountRollout> rollout;
  {
    auto guard = app.preview->host_accounts->accounts.lock();
    if (!guard) return std::nullopt;
    const auto it = (*guard)->find(std::string(game_key));
    // The stored account must be the login asked about, so a rollout kept for a previously
    // signed-in account does not carry over to the next one.
    if (it == (*guard)->end() || it->second.login != *login || !it->second.rollout) return std::nullopt;
    rollout = it->second.rollout;
  }
  // A rollout is bound to one list: if it was issued for sequence 7 and the list has moved on to
  // 8, it no longer counts, even before its expiry.
  if (rollout->seq != seq || rollout->channel != channel) return std::nullopt;
  if (!(now < rollout->expires_at)) return std::nullopt;
  if (!contains(rollout->cohort_ids, cohort)) return std::nullopt;
  // Sequence and channel travel with the choice because lookup_game_offer takes its own snapshot,
  // which may be newer, and compares them again.
  return bm::CohortChoice{cohort, seq, channel, rollout->expires_at};
}

// The order of the tests decides which refusal is reported. Disabling comes before expiry, so a
// game switched off reads as disabled even when the list has also expired.
PermitResult lookup_game_offer(const BlockApp& app, std::string_view game_key,
                               const std::optional<bm::CohortChoice>& cohort) {
  if (!app.block_list) return std::monostate{};
  const auto snap = app.block_list->snapshot();
  if (snap.load != bm::BlockListLoad::loaded || !snap.current) return std::monostate{};
  const auto& list = *snap.current;
  if (list.is_disabled(game_key)) return PermitDisabled{list.seq()};
  const bm::Block* block = nullptr;
  for (const auto& b : list.manifest().blocks)
    if (b.game_key == game_key) {
      block = &b;
      break;
    }
  if (!block) return std::monostate{};
  if (!block->enabled) return PermitDisabled{list.seq()};
  // Uses the snapshot's corrected clock, not a time handed in by the caller.
  if (!(snap.corrected_now() < list.expires_at())) return PermitExpired{list.seq(), list.expires_at()};
  const bm::Assignment* chosen = nullptr;
  // The rollout assignment needs a cohort of this very list and channel with the block's own
  // cohort id; anything else takes the default. A block that has only a rollout therefore offers
  // nothing to accounts outside it.
  if (cohort && cohort->seq == list.seq() && cohort->channel == list.channel() && block->rollout &&
      block->rollout->cohort_id == cohort->cohort_id)
    chosen = &block->rollout->assignment;
  else if (block->default_assignment)
    chosen = &*block->default_assignment;
  if (!chosen) return std::monostate{};
  return BlockPermit{chosen->primary, chosen->fallback, list.seq(), list.expires_at(), snap.served_from_cache};
}

// Refusals pass through unchanged, so the caller can still tell disabled from expired. A page
// running on the fallback release stays permitted as long as the assignment names that release.
PermitResult current_signed_block_permit(const BlockApp& app, const bm::LoadedBlockRelease& loaded,
                                         const std::optional<bm::CohortChoice>& cohort) {
  PermitResult offer = lookup_game_offer(app, loaded.game_key, cohort);
  const auto* permit = std::get_if<BlockPermit>(&offer);
  if (permit == nullptr) return offer;
  // The mounted release must still be one the assignment names.
  const bool matches = bm::same_block_release(loaded.release, permit->primary) ||
                       (permit->fallback && bm::same_block_release(loaded.release, *permit->fallback));
  if (!matches) return std::monostate{};
  return offer;
}

// Asks again, for a page already mounted, whether its permit stands. Nothing is cached here: the
// list, the sign-in and the mode file are read on each call, so a withdrawn permit shows at the
// next check.
PermitResult verify_block_permit_current(const BlockMount& mount, const BlockApp& app, Instant now) {
  PermitResult result;
  if (mount.signed_release) {
    // Signed mounts need this flag set while read_preview_block_permit needs it clear, so a given
    // run serves one kind of mount and not the other.
    if (!app.preview || !app.preview->running) return std::monostate{};
    // Without a sessions object or a signed-in user this stays empty, choose_rollout_cohort
    // returns none, and the default assignment applies.
    std::optional<std::uint64_t> login;
    if (app.sessions) {
      const auto id = app.sessions->read();
      if (id.signed_in) login = id.login;
    }
    const auto cohort = choose_rollout_cohort(app, login, mount.game_key, now);
    result = current_signed_block_permit(app, *mount.signed_release, cohort);
  } else {
    result = read_preview_block_permit(app, mount.game_key, false, now);
  }
  const auto* permit = std::get_if<BlockPermit>(&result);
  if (!permit) return result;
  const std::string version = permit_interface_version(result, &mount);
  if (block_release_id(*permit, {}, version) != mount.release_id) return std::monostate{};
  return result;
}

// Folds disabled, expired and not offered into none; a caller that must tell them apart uses
// verify_block_permit_current.
std::optional<BlockPermit> current_block_permit(const BlockMount& mount, const BlockApp& app, Instant now) {
  auto result = verify_block_permit_current(mount, app, now);
  if (auto* permit = std::get_if<BlockPermit>(&result)) return std::move(*permit);
  return std::nullopt;
}

// Disabled and expired results are reported before the interface version is looked at, so they
// reach pages of an unsupported version too. No permit, or an unsupported version, returns the
// offer as its type initialises it.
BlockPermitOffer build_block_permit_view(std::string_view game_key, PermitResult result,
                                         std::string_view interface_version) {
  BlockPermitOffer offer;
  if (const auto* d = std::get_if<PermitDisabled>(&result)) {
    offer.kind = OfferKind::disabled;
    offer.seq = d->seq;
    return offer;
  }
  if (const auto* e = std::get_if<PermitExpired>(&result)) {
    offer.kind = OfferKind::expired;
    offer.seq = e->seq;
    offer.expires_at = bm::format_rfc3339(e->expires_at);
    return offer;
  }
  auto* permit = std::get_if<BlockPermit>(&result);
  if (!permit || !bm::is_supported_host_api_version(interface_version)) return offer;
  const bool v12 = bm::is_host_api_version_1_2(interface_version);
  offer.kind = OfferKind::allowed;
  offer.seq = permit->seq;
  offer.expires_at = bm::format_rfc3339(permit->expires_at);
  offer.game = std::string(game_key);
  offer.page_sha256 = permit->primary.page.sha256;
  // Hashes the permit's full group list and the version as passed in, not the filtered groups and
  // rounded version put in the offer below; an id recomputed from the offer's fields can therefore
  // differ.
  offer.release_id = block_release_id(*permit, permit->primary.features, interface_version);
  // A default that grant_block_permit replaces with the manifest's entry for a signed page.
  offer.entry = "index.html";
  offer.features = permit->primary.features;
  for (const auto& word : permit->primary.permission_groups) {
    const auto& tasks = task_group_words();
    // With groups "account", "downloadread" and "download", an older page is offered "account"
    // alone, while a 1.2 page gets all three.
    if (!v12 && std::find(tasks.begin(), tasks.end(), word) != tasks.end()) continue;
    offer.permission_groups.push_back(word);
  }
  offer.interface_version = v12 ? "1.2.0" : "1.0.0";
  return offer;
}

// Completes the offer for one mount. The permission groups say what the permit allows and the
// enabled task groups say what this program can carry out; neither list is filtered by the other.
BlockPermitOffer grant_block_permit(const BlockMount& mount, const BlockApp& app, const PermitResult& result) {
  const std::string version = permit_interface_version(result, &mount);
  auto offer = build_block_permit_view(mount.game_key, result, version);
  // Besides ending refusals early, this guarantees that the result holds a permit, which the
  // std::get below relies on, since it throws otherwise.
  if (offer.kind != OfferKind::allowed) return offer;
  const auto* loaded = mount.signed_release.get();
  if (loaded) {
    offer.entry = normalize_block_asset_path(loaded->page.manifest.entry);
    offer.tool_ids = tool_ids_of(loaded->game.description);
  }
  const auto& permit = std::get<BlockPermit>(result);
  auto add = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) offer.enabled_task_groups.emplace_back(w);
  };
  const bool pbz_or_gta6 = mount.game_key == "pbz" || mount.game_key == "gta6";
  if (app.preview && app.preview->has_download_host) add({"downloadread", "download"});
  if (app.hosts.managed) add({"managedread", "managed"});
  if (pbz_or_gta6 && app.hosts.local_saves) add({"saveread", "save"});
  // The only group tied to a feature word of the permit. Like configuration and logs it also needs
  // a signed release, so synthetic mounts are not offered it.
  if (loaded && contains(permit.primary.features, "platform.save_backup") && app.hosts.cloud_saves)
    add({"savecloudread", "savecloud"});
  if (loaded && mount.game_key == "gta6" && any_version_has_configurations(loaded->game.description) &&
      app.hosts.configuration)
    add({"configread", "config"});
  if (loaded && pbz_or_gta6 && any_version_has_log_sources(loaded->game.description) && app.hosts.logs)
    add({"logsread", "logs"});
  // Cache work needs the managed host as well as its own, so either one missing leaves the word
  // out.
  if (mount.game_key == "gta6" && app.hosts.cache && app.hosts.managed) add({"cache"});
  return offer;
}

// Each kind writes only the fields that mean something for it, so a reader must look at "kind"
// first. Empty lists are written as empty arrays, not left out.
std::string write_block_permit_offer(const BlockPermitOffer& offer) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  const auto string_list = [&](std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
  };
  w.key("kind");
  // There is no default branch: a new kind needs its own case, or the "kind" key would be left
  // without a value.
  switch (offer.kind) {
    case OfferKind::available:
      w.string("available");
      w.key("seq"); w.unsigned_int(offer.seq);
      w.key("expiresAt"); w.string(offer.expires_at);
      w.key("eligible"); w.boolean(offer.eligible);
      break;
    case OfferKind::not_offered: w.string("notOffered"); break;
    case OfferKind::changed: w.string("changed"); break;
    case OfferKind::allowed:
      w.string("allowed");
      w.key("seq"); w.unsigned_int(offer.seq);
      w.key("expiresAt"); w.string(offer.expires_at);
      w.key("game"); w.string(offer.game);
      w.key("pageSha256"); w.string(offer.page_sha256);
      w.key("releaseId"); w.string(offer.release_id);
      w.key("entry"); w.string(offer.entry);
      string_list("features", offer.features);
      string_list("toolIds", offer.tool_ids);
      string_list("enabledTaskGroups", offer.enabled_task_groups);
      w.key("interfaceVersion"); w.string(offer.interface_version);
      string_list("permissionGroups", offer.permission_groups);
      break;
    case OfferKind::disabled:
      w.string("disabled");
      w.key("seq"); w.unsigned_int(offer.seq);
      break;
    case OfferKind::expired:
      w.string("expired");
      w.key("seq"); w.unsigned_int(offer.seq);
      w.key("expiresAt"); w.string(offer.expires_at);
      break;
    case OfferKind::unavailable: w.string("unavailable"); break;
  }
  w.end_object();
  return w.text();
}

}  // namespace ridod::blocks
