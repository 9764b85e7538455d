/*
 * Finds a game's mods catalogue on disk and narrows it to what the program may offer. Loading and
 * refresh preparation share one source description and one legacy reader:
 * load_mods_catalog_from_caches answers with a parsed catalogue, while prepare_mods_catalog_source
 * passes the legacy pair to the migration and returns the source itself. The two callers of the
 * loader check the game id, load, and then drop items that share a tool's id, in that order. No
 * state is held here, so every load goes back to the disk.
 */
#include "commands/mods_catalog/catalog_sources.hpp"

#include <algorithm>

#include "content_rules/identifier_rules.hpp"
#include "core/base/program_version.hpp"
#include "core/text/unicode.hpp"

namespace ridod::mods_catalog {
namespace ss = signed_sources;

bool is_known_catalog(std::string_view game) { return game == "pbz"; }

std::filesystem::path legacy_mods_catalog_dir(const std::filesystem::path& data_folder, std::string_view game,
                                              ReleaseChannel channel) {
  // Only the preview channel maps to "staging"; any other channel value lands in "production".
  return data_folder / "mods" / "catalog" / std::string(game) /
         (channel == ReleaseChannel::preview ? "staging" : "production");
}

SignedSource mods_catalog_signed_source(const std::filesystem::path& data_folder, std::string_view game,
                                        ReleaseChannel channel) {
  return SignedSource::make(data_folder / ss::catalog_source_folder / std::string(game), channel,
                            {ss::SignedSourceKindTag::catalog, std::string(game)}, ss::catalog_document_cap,
                            ss::default_signature_cap);
}

std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  return ss::read_local_file_capped(path, cap);
}

bool is_legacy_pointer_text(std::string_view text) {
  // "12-" followed by 64 lowercase hex digits passes: dash is 2 and seq is "12". A leading dash is
  // refused here because all_of would accept an empty number. The split is at the first dash, so a
  // second one falls into the hash part and fails there.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const std::string_view seq = text.substr(0, dash);
  if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return content_rules::is_lower_hex_sha256(text.substr(dash + 1));
}

std::optional<Signed> read_legacy_mods_catalog_copy(const std::filesystem::path& data_folder, std::string_view game,
                                                    ReleaseChannel channel) {
  const auto folder = legacy_mods_catalog_dir(data_folder, game, channel);
  auto current = read_file_capped(folder / "current", legacy_pointer_cap);
  // The text becomes a file name just below, so its form is checked before any path is joined:
  // digits, one dash and hex digits cannot hold a separator or a "..". A trailing newline fails
  // the check too, as nothing is trimmed.
  if (!current || !text::is_valid_utf8(*current) || !is_legacy_pointer_text(*current)) return std::nullopt;
  auto document = read_file_capped(folder / (*current + ".json"), ss::catalog_document_cap);
  if (!document) return std::nullopt;
  // Document and signature come from the same pointer text and are returned together or not at
  // all, since verification needs both.
  auto signature = read_file_capped(folder / (*current + ".minisig"), ss::default_signature_cap);
  if (!signature) return std::nullopt;
  return Signed{std::move(*document), std::move(*signature)};
}

SignedResult<bool> legacy_copy_allowed(const SignedSource& source) {
  return ss::legacy_migration_pending(source, ss::MigrationRecordForm::shared);
}

SignedResult<content_rules::ModsCatalog> verify_and_parse_legacy_catalog(std::string_view game,
                                                                         const content_rules::ManifestPolicy& policy,
                                                                         const Signed& pair) {
  return ss::verify_and_parse_mods_catalog(ss::CacheLayout::v1, game, policy, pair);
}

Result<std::optional<LoadedCatalog>, std::string> load_mods_catalog_from_caches(
    const std::filesystem::path& data_folder, std::string_view game, ReleaseChannel channel,
    const content_rules::ManifestPolicy& policy) {
  const SignedSource source = mods_catalog_signed_source(data_folder, game, channel);
  auto accepted = ss::load_signed_document_with_fallback(source, ss::mods_catalog_verifier(std::string(game), policy));
  // An error ends the load here. The legacy copy stands in for an accepted copy that is absent,
  // never for one that could not be read.
  if (!accepted) return fail(std::string(ss::kind_name(accepted.error())));
  if (*accepted) {
    const auto& load = **accepted;
    // The flag follows the layout the copy was actually loaded from, so an accepted copy from the
    // v1 area gives false, just as the legacy copy does further down.
    return std::optional<LoadedCatalog>(
        LoadedCatalog{load.document<content_rules::ModsCatalog>(), load.layout == ss::CacheLayout::v2});
  }
  auto allowed = legacy_copy_allowed(source);
  if (!allowed) return fail(std::string(ss::kind_name(allowed.error())));
  if (!*allowed) return std::optional<LoadedCatalog>();
  auto legacy = read_legacy_mods_catalog_copy(data_folder, game, channel);
  if (!legacy) return std::optional<LoadedCatalog>();
  // A legacy copy that does not check out is no copy, not a failure.
  auto parsed = verify_and_parse_legacy_catalog(game, policy, *legacy);
  if (!parsed) return std::optional<LoadedCatalog>();
  return std::optional<LoadedCatalog>(LoadedCatalog{std::move(*parsed), false});
}

SignedResult<SignedSource> prepare_mods_catalog_source(const std::filesystem::path& data_folder,
                                                       std::string_view game, ReleaseChannel channel,
                                                       const content_rules::ManifestPolicy& policy) {
  SignedSource source = mods_catalog_signed_source(data_folder, game, channel);
  const bool allowed = RIDOD_TRY(legacy_copy_allowed(source));
  std::optional<Signed> legacy;
  // legacy stays empty both when the record forbids the old copy and when no usable one is found.
  // The migration below is called in either case and receives that empty value.
  if (allowed) legacy = read_legacy_mods_catalog_copy(data_folder, game, channel);
  RIDOD_TRY_VOID(ss::migrate_legacy_signed_document(source, ss::MigrationRecordForm::shared, legacy,
                                                     ss::mods_catalog_verifier(std::string(game), policy)));
  // Reached only when the migration succeeded; its failure has already gone back to the caller, so
  // no refresh starts on a source whose migration failed.
  return source;
}

// Moves the surviving items into a new list and puts that list in place of the old one. With mods
// a, b, c and a tool b, mods becomes a, c and rejected gains one record for b. Two items that both
// carry b's id give two records. A second run over the result adds nothing, because the colliding
// items are gone.
void drop_tool_id_collisions(content_rules::ModsCatalog& catalog,
                             const std::vector<content_rules::ToolEntry>& tools) {
  const auto is_tool = [&](const content_rules::ModEntry& entry) {
    return std::any_of(tools.begin(), tools.end(), [&](const content_rules::ToolEntry& t) { return t.id == entry.id; });
  };
  std::vector<content_rules::ModEntry> kept;
  kept.reserve(catalog.mods.size());
  for (auto& entry : catalog.mods) {
    if (is_tool(entry)) {
      catalog.rejected.push_back({entry.id, std::string(tool_id_collision_reason)});
    } else {
      kept.push_back(std::move(entry));
    }
  }
  catalog.mods = std::move(kept);
}

std::vector<std::string> list_not_integrated_mods(const std::vector<content_rules::ModEntry>& entries,
                                                  const std::vector<content_rules::RuntimeProfile>& profiles,
                                                  std::string_view program_version) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    if (!content_rules::mod_requirements_met(entry, profiles, program_version)) ids.push_back(entry.id);
  }
  return ids;
}

Result<std::optional<LoadedCatalog>, std::string> resolve_mods_catalog_source(const CatalogSourceHooks& hooks,
                                                                             std::string_view game) {
  // The id is checked before anything else because it becomes a folder name in the paths built
  // from it.
  if (!is_known_catalog(game)) return fail(std::string(unknown_catalog_text));
  // Calling an empty std::function throws, so an unset hook is turned into an ordinary error text
  // first.
  if (!hooks.data_folder) return fail(std::string("data folder unavailable"));
  const auto folder = RIDOD_TRY(hooks.data_folder());
  auto loaded = RIDOD_TRY(load_mods_catalog_from_caches(folder, game, ReleaseChannel::production, {}));
  // With no stored catalogue the call ends here, and the tools hook is not asked.
  if (!loaded) return loaded;
  // An unset tools hook counts as an empty tool list, so no item is dropped.
  drop_tool_id_collisions(loaded->catalog, hooks.tool_entries ? hooks.tool_entries() : std::vector<content_rules::ToolEntry>{});
  return loaded;
}

Result<std::optional<std::vector<IntegratedMod>>, std::string> integrated_catalog_mods(
    const std::filesystem::path& data_folder, std::string_view game,
    const std::vector<content_rules::ToolEntry>& tools, const std::vector<content_rules::RuntimeProfile>& profiles) {
  if (!is_known_catalog(game)) return fail(std::string(unknown_catalog_text));
  auto loaded = load_mods_catalog_from_caches(data_folder, game, ReleaseChannel::production, {});
  if (!loaded) return fail(std::move(loaded).error());
  // An empty optional means no catalogue is stored; an empty list, returned at the end, means one
  // is stored but none of its items can be integrated. Callers can tell the two apart.
  if (!*loaded) return std::optional<std::vector<IntegratedMod>>();
  auto catalog = std::move((*loaded)->catalog);
  // Tool ids go first, so the requirement check and the result see only the items that remain.
  drop_tool_id_collisions(catalog, tools);
  const auto left_out = list_not_integrated_mods(catalog.mods, profiles, ridod::program_version);
  std::vector<IntegratedMod> mods;
  for (const auto& entry : catalog.mods) {
    // Items are matched by id alone: if two entries shared an id and one of them failed its
    // requirements, both would be left out.
    if (std::find(left_out.begin(), left_out.end(), entry.id) != left_out.end()) continue;
    mods.push_back({entry.id, entry.install.mod_folder});
  }
  return std::optional<std::vector<IntegratedMod>>(std::move(mods));
}

}  // namespace ridod::mods_catalog
