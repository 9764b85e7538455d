/*
 * Derives the folders and scope of an installation's save profiles from its key, and turns the
 * active profile into the save root that callers work on. gta6_profile_save_root ties the parts
 * together: it derives the place, loads the ledger from it, and swaps the runtime folder for the
 * profile's folder when another profile is active. The view is built from a loaded ledger alone
 * and touches no disk.
 */
#include "blocks/saves/local/gta6_profiles.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;

// Uppercase digits fail too, so a key or scope has one accepted spelling and can be compared as
// text.
bool gta6_profiles_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const char* gta6_profiles_kind_text(payload::ProfileKind kind) {
  switch (kind) {
    case payload::ProfileKind::default_profile: return "default";
    case payload::ProfileKind::local: return "local";
    case payload::ProfileKind::library: return "library";
  }
  return "local";
}

}  // namespace

std::optional<Gta6ProfilePlace> derive_gta6_profile_place(const stdfs::path& local_data_folder, std::string_view key) {
  if (!gta6_profiles_lower_hex(key, 64)) return std::nullopt;
  // The length check above keeps the 24-character cut in range.
  auto folder = fs::join_checked_relative_path(local_data_folder, "sp/" + std::string(key.substr(0, 24)));
  if (!folder) return std::nullopt;
  std::string bytes = "default";
  // Pushed as a character because appending the literal "\0" would add nothing. The digest covers
  // 7 + 1 + 64 = 72 bytes.
  bytes.push_back('\0');
  bytes += key;
  return Gta6ProfilePlace{std::move(*folder), crypto::sha256_hex(std::string_view(bytes)).substr(0, 32),
                          std::string(key)};
}

std::optional<stdfs::path> gta6_profile_folder(const Gta6ProfilePlace& place, std::string_view scope) {
  // The default profile's saves stay in the runtime folder, so its scope must not lead to a folder
  // under "p".
  if (!gta6_profiles_lower_hex(scope, 32) || scope == place.default_scope) return std::nullopt;
  auto folder = fs::join_checked_relative_path(place.state_folder, "p/" + std::string(scope));
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

Result<SaveRoot, TaskError> gta6_profile_save_root(const stdfs::path& local_data_folder, std::string install_id,
                                                   const stdfs::path& runtime_root) {
  auto place = derive_gta6_profile_place(local_data_folder, gta6_store_key(runtime_root));
  if (!place) return fail(TaskError::unavailable);
  auto ledger = saves::load_save_profiles_ledger(place->state_folder, place->default_scope);
  if (!ledger) return fail(TaskError::unavailable);
  stdfs::path root_folder = runtime_root;
  // With the default scope active, root_folder stays the runtime folder and no profile folder is
  // looked at.
  if (ledger->active != place->default_scope) {
    auto folder = gta6_profile_folder(*place, ledger->active);
    if (!folder) return fail(TaskError::unavailable);
    // A profile's saves are only ever read through plain folders.
    if (fs::check_path_chain_plain_dirs(*folder / "data") != fs::PathChainState::complete)
      return fail(TaskError::unavailable);
    root_folder = std::move(*folder);
  }
  // Built from the chosen folder, while the state folder and default scope added below still come
  // from the runtime folder's key, so that all profiles of an installation share one ledger.
  SaveRoot root = gta6_save_root(local_data_folder, std::move(install_id), root_folder);
  root.profile_state_folder = place->state_folder;
  root.default_profile_scope = place->default_scope;
  return root;
}

json::Value write_gta6_profiles_view(const saves::ProfilesLedger& ledger, json::Array library) {
  // The active scope may match no listed profile; both flags are then false, which gives no cloud
  // eligibility and a null experience.
  const auto active = std::find_if(ledger.profiles.begin(), ledger.profiles.end(),
                                   [&](const saves::SaveProfile& p) { return p.scope == ledger.active; });
  const bool in_library = active != ledger.profiles.end() && active->kind == payload::ProfileKind::library;
  const bool ordinary = active != ledger.profiles.end() && active->kind == payload::ProfileKind::default_profile;
  json::Array profiles;
  for (const auto& profile : ledger.profiles) {
    profiles.push_back(json::Value(json::Object{{"kind", json::Value(gta6_profiles_kind_text(profile.kind))},
                                                {"label", json::Value(profile.label)},
                                                {"scope", json::Value(profile.scope)}}));
  }
  json::Value experience;
  if (in_library)
    experience = json::Value(json::Object{{"canExit", json::Value(ledger.return_to.has_value())},
                                          {"kind", json::Value("library")}});
  return json::Value(json::Object{{"cloudEligible", json::Value(ordinary)},
                                  {"experience", std::move(experience)},
                                  {"library", json::Value(std::move(library))},
                                  {"profiles", json::Value(std::move(profiles))},
                                  {"revision", json::Value(std::to_string(ledger.revision))},
                                  {"scope", json::Value(ledger.active)}});
}

}  // namespace ridod::blocks::saves_local
