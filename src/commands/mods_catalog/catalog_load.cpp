#include "commands/mods_catalog/catalog_load.hpp"

#include <algorithm>

#include "commands/community_mods/mod_entry_forms.hpp"
#include "core/base/program_version.hpp"
#include "core/log/log.hpp"

namespace ridod::mods_catalog {
namespace ss = signed_sources;

const json::EnumTable<Trigger>& json_enum(json::Tag<Trigger>) {
  static const json::EnumTable<Trigger> table(
      "Trigger", {{"startup", Trigger::startup}, {"page", Trigger::page}, {"cache", Trigger::cache}});
  return table;
}

std::shared_ptr<ModsCatalogState> CatalogStates::state_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = states_[key];
  if (!slot) slot = std::make_shared<ModsCatalogState>();
  return slot;
}

bool should_refresh(Trigger trigger, const ModsCatalogState& state, MonotonicInstant now) {
  switch (trigger) {
    case Trigger::cache: return false;
    case Trigger::startup: return !state.refreshed_this_run;
    case Trigger::page: return !state.last_refresh || now - *state.last_refresh > page_refresh_interval;
  }
  return false;
}

Result<std::string, std::string> write_mods_catalog_view(const ModsCatalogView& view) {
  json::Writer w;
  w.begin_object();
  w.key("catalog");
  if (view.catalog != nullptr) {
    community_mods::write_mods_catalog(w, *view.catalog, [&](const content_rules::ModEntry& entry) {
      return !view.dropped.contains(entry.id);
    });
  } else {
    w.null();
  }
  w.key("source");
  w.string(view.source);
  w.key("stale");
  w.boolean(view.stale);
  w.key("notIntegrated");
  w.begin_array();
  for (const auto& id : view.not_integrated) w.string(id);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

namespace {

enum class RefreshOutcome : std::uint8_t { fresh, stale, nothing };

struct Refreshed {
  RefreshOutcome outcome = RefreshOutcome::nothing;
  std::optional<LoadedCatalog> catalog;
};

asio::awaitable<SignedResult<Refreshed>> refresh_catalog(const std::filesystem::path& folder, const std::string& game,
                                                         const ss::RetryPolicy& retry) {
  const content_rules::ManifestPolicy options{};
  auto prepared = prepare_mods_catalog_source(folder, game, ReleaseChannel::production, options);
  if (!prepared) co_return fail(prepared.error());
  const SignedSource source = std::move(*prepared);
  const ss::SignedFetchStep fetch = ss::load_signed_mods_catalog_source(ss::CatalogFetchParams{game, {}, false});
  const ss::SignedVerifier verifier = ss::mods_catalog_verifier(game, options);
  auto refreshing = ss::refresh_with_cache_fallback(source, fetch, verifier, retry);
  auto loaded = co_await std::move(refreshing);
  if (!loaded) co_return fail(loaded.error());
  Refreshed out;
  if (*loaded) {
    const ss::SignedLoad& load = **loaded;
    out.outcome = load.fresh ? RefreshOutcome::fresh : RefreshOutcome::stale;
    out.catalog = LoadedCatalog{load.document<content_rules::ModsCatalog>(), load.layout == ss::CacheLayout::v2};
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> load_mods_catalog_view(CatalogStates& states,
                                                                        const CatalogLoadServices& services,
                                                                        std::string game, Trigger trigger) {
  if (!is_known_catalog(game)) co_return fail(std::string(unknown_catalog_text));
  const auto& hooks = services.sources;
  if (!hooks.data_folder) co_return fail(std::string("data folder unavailable"));
  auto folder = hooks.data_folder();
  if (!folder) co_return fail(std::move(folder).error());

  auto state = states.state_for(legacy_mods_catalog_dir(*folder, game, ReleaseChannel::production).string());
  auto locking = state->lock->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return fail(std::string("mods catalog lock unavailable"));

  if (!state->catalog) {
    auto again = hooks.data_folder();
    if (!again) co_return fail(std::move(again).error());
    auto loaded = load_mods_catalog_from_caches(*again, game, ReleaseChannel::production, {});
    if (!loaded) {
      log::write_log_line("[manifests] kind=catalog cache unavailable: " + loaded.error());
    } else if (*loaded) {
      state->catalog = std::move(**loaded);
    }
  }
  std::string source = state->catalog ? "cache" : "none";

  if (should_refresh(trigger, *state, services.now())) {
    state->last_refresh = services.now();
    state->refreshed_this_run = true;
    auto again = hooks.data_folder();
    if (!again) co_return fail(std::move(again).error());
    auto refreshing = refresh_catalog(*again, game, services.retry);
    auto refreshed = co_await std::move(refreshing);
    if (refreshed && refreshed->outcome == RefreshOutcome::fresh) {
      state->catalog = std::move(refreshed->catalog);
      state->stale = false;
      source = "network";
    } else {
      state->catalog = refreshed ? std::move(refreshed->catalog) : std::nullopt;
      state->stale = true;
      log::write_log_line("mods catalog " + game + ": refresh unavailable; using " + source);
    }
  }

  // The view is written from the held catalogue under the lock: no copy.
  ModsCatalogView view;
  view.source = source;
  view.stale = state->stale;
  if (state->catalog) {
    view.catalog = &state->catalog->catalog;
    const auto tools = hooks.tool_entries ? hooks.tool_entries() : std::vector<content_rules::ToolEntry>{};
    for (const auto& entry : view.catalog->mods) {
      if (std::any_of(tools.begin(), tools.end(), [&](const content_rules::ToolEntry& t) { return t.id == entry.id; }))
        view.dropped.insert(entry.id);
    }
    std::vector<content_rules::RuntimeProfile> profiles;
    if (hooks.runtime_profiles) {
      auto read = hooks.runtime_profiles();
      if (read) profiles = std::move(*read);
    }
    for (auto& id : list_not_integrated_mods(view.catalog->mods, profiles, ridod::program_version)) {
      if (!view.dropped.contains(id)) view.not_integrated.push_back(std::move(id));
    }
  }
  co_return write_mods_catalog_view(view);
}

}  // namespace ridod::mods_catalog
