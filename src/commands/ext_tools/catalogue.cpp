#include "commands/ext_tools/catalogue.hpp"

#include <algorithm>
#include <tuple>

#include <utility>

#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ridod::ext_tools {
namespace {

namespace ss = signed_sources;
using content_rules::ToolEntry;
using content_rules::ToolsManifest;

ToolFeatureFlags flags_of(const ToolsManifest& catalogue) {
  return ToolFeatureFlags{catalogue.feedback, catalogue.error_reports, catalogue.account_link_v2};
}

std::vector<std::string> resume_ids(const std::vector<ToolEntry>& tools, const CatalogueHooks& hooks,
                                    const Result<std::filesystem::path, std::string>& folder) {
  std::vector<std::string> ids;
  if (!folder || !hooks.resume_marker) return ids;
  for (const auto& tool : tools) {
    if (hooks.resume_marker(*folder, tool)) ids.push_back(tool.id);
  }
  return ids;
}

ToolsCatalogueView view_of(const CatalogueCacheEntry& entry, const CatalogueHooks& hooks,
                           const Result<std::filesystem::path, std::string>& folder) {
  ToolsCatalogueView view;
  view.tools = entry.catalogue.tools;
  view.resume_tools = resume_ids(view.tools, hooks, folder);
  view.seq = entry.catalogue.seq;
  view.features = flags_of(entry.catalogue);
  view.source = entry.source;
  return view;
}

std::string unavailable_text(ss::SignedSourceErrorKind kind) {
  return "工具清单不可用（" + std::string(ss::kind_name(kind)) + "）";
}

CatalogueAcceptance acceptance_of(const ss::SignedLoad& load) {
  return load.layout == ss::CacheLayout::v2 ? CatalogueAcceptance::accepted : CatalogueAcceptance::legacy_v1;
}

// A catalogue found by this load, before it is weighed against the
// built-in one.
struct Loaded {
  ToolsManifest catalogue;
  CatalogueSource source = CatalogueSource::last_accepted;
  CatalogueAcceptance accepted = CatalogueAcceptance::accepted;
};

std::optional<Loaded> loaded_from(const std::optional<ss::SignedLoad>& load, CatalogueSource source) {
  if (!load) return std::nullopt;
  return Loaded{load->document<ToolsManifest>(), source, acceptance_of(*load)};
}

}  // namespace

std::string_view catalogue_source_word(CatalogueSource source) {
  switch (source) {
    case CatalogueSource::remote: return "remote";
    case CatalogueSource::last_accepted: return "lastAccepted";
    case CatalogueSource::builtin: return "builtin";
  }
  return "builtin";
}

ExtToolsState::ExtToolsState() : load_lock_(async::AsyncRwLock::make()) {}

std::optional<CatalogueCacheEntry> ExtToolsState::held_entry() const {
  std::lock_guard lock(entry_mutex_);
  return entry_;
}

void ExtToolsState::replace_entry(CatalogueCacheEntry entry) {
  std::lock_guard lock(entry_mutex_);
  entry_ = std::move(entry);
}

std::optional<std::optional<std::string>> ExtToolsState::cached_icon(const std::string& location) const {
  std::lock_guard lock(icon_mutex_);
  const auto it = icons_.find(location);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

void ExtToolsState::store_icon(const std::string& location, std::optional<std::string> value) {
  std::lock_guard lock(icon_mutex_);
  icons_.insert_or_assign(location, std::move(value));
}

std::string catalogue_issue_line(const content_rules::ManifestIssue& issue) {
  const std::string id = issue.id.value_or("?");
  if (issue.path == "preview" || issue.path == "downloadPage" || issue.path == "install.package") {
    return "[ridod-tidewell] tools.json: ignored optional " + issue.path + " for " + id;
  }
  return "[ridod-tidewell] tools.json: dropped " + id + " (" + issue.path + ")";
}

asio::awaitable<Result<ToolsCatalogueView, std::string>> load_tools_catalogue(ExtToolsState& state,
                                                                             const CatalogueHooks& hooks,
                                                                             CatalogueRefresh refresh) {
  // Held until the answer: two loads never fetch or store at once.
  auto locking = state.load_lock()->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return fail(std::string("工具清单加载被中断"));

  const ss::ReleaseChannel channel = ss::ReleaseChannel::production;
  const auto folder = hooks.data_folder ? hooks.data_folder()
                                        : Result<std::filesystem::path, std::string>(fail(std::string()));

  if (refresh == CatalogueRefresh::held_or_stored) {
    if (auto held = state.held_entry(); held && held->channel == channel) co_return view_of(*held, hooks, folder);
  }
  if (!folder) co_return fail(folder.error());

  auto prepared = ss::prepare_tools_source(*folder);
  if (!prepared) co_return fail(std::string(ss::kind_name(prepared.error())));
  const ss::SignedSource source = std::move(*prepared);
  const ss::SignedVerifier verifier = ss::tools_manifest_verifier({});

  std::optional<Loaded> loaded;
  if (refresh == CatalogueRefresh::from_network) {
    const ss::SignedFetchStep fetch = ss::fetch_signed_tools_document({});
    // A fresh document is remote; one the road fell back to is the stored
    // copy. The road says which through the load's `fresh`.
    auto refreshing = ss::refresh_with_cache_fallback(source, fetch, verifier, hooks.retry);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return fail(unavailable_text(refreshed.error()));
    if (*refreshed) {
      loaded = loaded_from(*refreshed, (*refreshed)->fresh ? CatalogueSource::remote : CatalogueSource::last_accepted);
    }
  } else {
    auto stored = ss::load_signed_document_with_fallback(source, verifier);
    if (!stored) co_return fail(unavailable_text(stored.error()));
    loaded = loaded_from(*stored, CatalogueSource::last_accepted);
  }

  auto builtin = content_rules::parse_tools_manifest(content_rules::builtin_tools_manifest_text(), {});
  if (!builtin) co_return fail(std::string(builtin_broken_text));

  CatalogueCacheEntry chosen;
  chosen.channel = channel;
  if (loaded && loaded->catalogue.seq >= builtin->seq) {
    chosen.catalogue = std::move(loaded->catalogue);
    chosen.source = loaded->source;
    chosen.accepted = loaded->accepted;
  } else {
    chosen.catalogue = std::move(*builtin);
    chosen.source = CatalogueSource::builtin;
    // A stored copy that lost to the built-in one still counts as loaded.
    chosen.accepted = loaded ? loaded->accepted : CatalogueAcceptance::builtin;
  }

  for (const auto& issue : chosen.catalogue.issues) log::write_log_line(catalogue_issue_line(issue));

  ToolsCatalogueView view = view_of(chosen, hooks, folder);
  const bool error_reports = chosen.catalogue.error_reports;
  state.replace_entry(std::move(chosen));
  if (hooks.apply_error_reports) hooks.apply_error_reports(error_reports);
  co_return view;
}

std::optional<content_rules::ToolsManifest> held_production_catalogue(const ExtToolsState& state) {
  auto held = state.held_entry();
  if (!held || held->channel != ss::ReleaseChannel::production) return std::nullopt;
  return std::move(held->catalogue);
}

std::optional<content_rules::ToolsManifest> held_accepted_production_catalogue(const ExtToolsState& state) {
  auto held = state.held_entry();
  if (!held || held->channel != ss::ReleaseChannel::production) return std::nullopt;
  if (held->accepted != CatalogueAcceptance::accepted) held->catalogue.tools.clear();
  return std::move(held->catalogue);
}

namespace {

// Field by field, since the catalogue's records keep no comparison of
// their own; every member of each record is named here.
bool same_game_mod(const content_rules::GameMod& a, const content_rules::GameMod& b) {
  return std::tie(a.runtime, a.name, a.source, a.builds) == std::tie(b.runtime, b.name, b.source, b.builds);
}

bool same_package_info(const content_rules::PackageInfo& a, const content_rules::PackageInfo& b) {
  return std::tie(a.version, a.url, a.sha256, a.size, a.silent_args) ==
         std::tie(b.version, b.url, b.sha256, b.size, b.silent_args);
}

template <class T, class Same>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b, Same same) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

bool same_install_info(const content_rules::InstallInfo& a, const content_rules::InstallInfo& b) {
  return same_optional(a.game_mod, b.game_mod, same_game_mod) && a.purge_on_uninstall == b.purge_on_uninstall &&
         a.uninstall_key == b.uninstall_key && a.exe == b.exe && same_optional(a.package, b.package, same_package_info);
}

bool same_tool_entry(const ToolEntry& a, const ToolEntry& b) {
  return std::tie(a.id, a.content, a.game, a.name, a.summary, a.permissions, a.account_link, a.description, a.icon,
                  a.preview, a.contract.min, a.contract.max, a.min_lanternhall, a.download_page, a.latest, a.listed,
                  a.listed_from) == std::tie(b.id, b.content, b.game, b.name, b.summary, b.permissions, b.account_link,
                                             b.description, b.icon, b.preview, b.contract.min, b.contract.max,
                                             b.min_lanternhall, b.download_page, b.latest, b.listed, b.listed_from) &&
         same_install_info(a.install, b.install);
}

}  // namespace

bool is_current_catalogue_entry(const ExtToolsState& state, const ToolEntry& entry) {
  const auto held = state.held_entry();
  if (!held || held->source == CatalogueSource::builtin) return false;
  return std::any_of(held->catalogue.tools.begin(), held->catalogue.tools.end(),
                     [&](const ToolEntry& tool) { return same_tool_entry(tool, entry); });
}

std::vector<ToolEntry> current_tool_entries(const ExtToolsState& state, const CatalogueHooks& hooks) {
  if (auto held = state.held_entry(); held && held->channel == ss::ReleaseChannel::production) {
    return std::move(held->catalogue.tools);
  }
  if (!hooks.data_folder) return {};
  const auto folder = hooks.data_folder();
  if (!folder) return {};
  auto stored = ss::read_tools_catalogue_from_data_folder(*folder);
  if (!stored || !*stored) return {};
  return std::move((*stored)->tools);
}

Result<ToolFeatureFlags, std::string> current_feature_flags(const ExtToolsState& state, const CatalogueHooks& hooks) {
  if (auto held = state.held_entry(); held && held->channel == ss::ReleaseChannel::production) {
    return flags_of(held->catalogue);
  }
  if (!hooks.data_folder) return ToolFeatureFlags{};
  const auto folder = RIDOD_TRY(hooks.data_folder());
  auto stored = ss::read_tools_catalogue_from_data_folder(folder);
  if (!stored) return fail(std::string(ss::kind_name(stored.error())));
  if (!*stored) return ToolFeatureFlags{};
  return flags_of(**stored);
}

Result<ToolEntry, std::string> cached_tool_entry(const ExtToolsState& state, std::string_view id) {
  auto held = state.held_entry();
  if (!held) return fail(std::string(unknown_tool_text));
  for (auto& tool : held->catalogue.tools) {
    if (tool.id == id) return std::move(tool);
  }
  return fail(std::string(unknown_tool_text));
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

json::Value texts_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

void put_if(json::Object& object, std::string key, const std::optional<std::string>& text) {
  if (text) object.insert_or_assign(std::move(key), json::Value(*text));
}

json::Value install_value(const content_rules::InstallInfo& install) {
  json::Object out;
  if (install.game_mod) {
    json::Object mod;
    mod.insert_or_assign("runtime", json::Value(install.game_mod->runtime));
    mod.insert_or_assign("name", json::Value(install.game_mod->name));
    mod.insert_or_assign("source", json::Value(install.game_mod->source));
    mod.insert_or_assign("builds", texts_value(install.game_mod->builds));
    out.insert_or_assign("gameMod", json::Value(std::move(mod)));
  }
  // The record keeps no difference between "false" and "not given"; a
  // false switch is sent as the page would read a missing one.
  if (install.purge_on_uninstall) out.insert_or_assign("purgeOnUninstall", json::Value(true));
  out.insert_or_assign("uninstallKey", json::Value(install.uninstall_key));
  put_if(out, "exe", install.exe);
  if (install.package) {
    json::Object package;
    package.insert_or_assign("version", json::Value(install.package->version));
    package.insert_or_assign("url", json::Value(install.package->url));
    package.insert_or_assign("sha256", json::Value(install.package->sha256));
    package.insert_or_assign("size", json::Value(install.package->size));
    if (install.package->silent_args) {
      package.insert_or_assign("silentArgs", texts_value(*install.package->silent_args));
    }
    out.insert_or_assign("package", json::Value(std::move(package)));
  }
  return json::Value(std::move(out));
}

}  // namespace

json::Value feature_flags_value(const ToolFeatureFlags& flags) {
  json::Object out;
  out.insert_or_assign("feedback", json::Value(flags.feedback));
  out.insert_or_assign("errorReports", json::Value(flags.error_reports));
  out.insert_or_assign("accountLink", json::Value(flags.account_link));
  return json::Value(std::move(out));
}

json::Value tool_entry_value(const ToolEntry& entry) {
  json::Object out;
  out.insert_or_assign("id", json::Value(entry.id));
  out.insert_or_assign("kind", json::Value(entry.content ? "content" : "runtime"));
  out.insert_or_assign("game", json::Value(entry.game));
  out.insert_or_assign("name", json::Value(entry.name));
  out.insert_or_assign("summary", json::Value(entry.summary));
  if (!entry.permissions.empty()) out.insert_or_assign("permissions", texts_value(entry.permissions));
  if (!entry.account_link.empty()) out.insert_or_assign("accountLink", texts_value(entry.account_link));
  if (entry.description) out.insert_or_assign("description", texts_value(*entry.description));
  put_if(out, "icon", entry.icon);
  put_if(out, "preview", entry.preview);
  json::Object contract;
  contract.insert_or_assign("min", json::Value(static_cast<std::uint64_t>(entry.contract.min)));
  contract.insert_or_assign("max", json::Value(static_cast<std::uint64_t>(entry.contract.max)));
  out.insert_or_assign("contract", json::Value(std::move(contract)));
  put_if(out, "minLanternhall", entry.min_lanternhall);
  out.insert_or_assign("install", install_value(entry.install));
  put_if(out, "downloadPage", entry.download_page);
  put_if(out, "latest", entry.latest);
  out.insert_or_assign("listed", json::Value(entry.listed));
  put_if(out, "listedFrom", entry.listed_from);
  return json::Value(std::move(out));
}

json::Value catalogue_view_value(const ToolsCatalogueView& view) {
  json::Object out;
  out.insert_or_assign("features", feature_flags_value(view.features));
  out.insert_or_assign("seq", json::Value(view.seq));
  out.insert_or_assign("source", json::Value(catalogue_source_word(view.source)));
  json::Array tools;
  tools.reserve(view.tools.size());
  for (const auto& tool : view.tools) tools.push_back(tool_entry_value(tool));
  out.insert_or_assign("tools", json::Value(std::move(tools)));
  out.insert_or_assign("resumeTools", texts_value(view.resume_tools));
  out.insert_or_assign("contract", json::Value(static_cast<std::uint64_t>(tool_contract_version)));
  return json::Value(std::move(out));
}

// ---- written forms

namespace {

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  w.key(key);
  w.begin_array();
  for (const auto& text : texts) w.string(text);
  w.end_array();
}

void write_text_if(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  w.key(key);
  w.string(*text);
}

void write_text(json::Writer& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.string(text);
}

void write_install(json::Writer& w, const content_rules::InstallInfo& install) {
  w.begin_object();
  if (install.game_mod) {
    w.key("gameMod");
    w.begin_object();
    write_text(w, "runtime", install.game_mod->runtime);
    write_text(w, "name", install.game_mod->name);
    write_text(w, "source", install.game_mod->source);
    write_texts(w, "builds", install.game_mod->builds);
    w.end_object();
  }
  // As in the value form: a false switch is left out, as the page reads a
  // missing one.
  if (install.purge_on_uninstall) {
    w.key("purgeOnUninstall");
    w.boolean(true);
  }
  write_text(w, "uninstallKey", install.uninstall_key);
  write_text_if(w, "exe", install.exe);
  if (install.package) {
    w.key("package");
    w.begin_object();
    write_text(w, "version", install.package->version);
    write_text(w, "url", install.package->url);
    write_text(w, "sha256", install.package->sha256);
    w.key("size");
    w.unsigned_int(install.package->size);
    if (install.package->silent_args) write_texts(w, "silentArgs", *install.package->silent_args);
    w.end_object();
  }
  w.end_object();
}

void write_tool_entry(json::Writer& w, const ToolEntry& entry) {
  w.begin_object();
  write_text(w, "id", entry.id);
  write_text(w, "kind", entry.content ? "content" : "runtime");
  write_text(w, "game", entry.game);
  write_text(w, "name", entry.name);
  write_text(w, "summary", entry.summary);
  if (!entry.permissions.empty()) write_texts(w, "permissions", entry.permissions);
  if (!entry.account_link.empty()) write_texts(w, "accountLink", entry.account_link);
  if (entry.description) write_texts(w, "description", *entry.description);
  write_text_if(w, "icon", entry.icon);
  write_text_if(w, "preview", entry.preview);
  w.key("contract");
  w.begin_object();
  w.key("min");
  w.unsigned_int(entry.contract.min);
  w.key("max");
  w.unsigned_int(entry.contract.max);
  w.end_object();
  write_text_if(w, "minLanternhall", entry.min_lanternhall);
  w.key("install");
  write_install(w, entry.install);
  write_text_if(w, "downloadPage", entry.download_page);
  write_text_if(w, "latest", entry.latest);
  w.key("listed");
  w.boolean(entry.listed);
  write_text_if(w, "listedFrom", entry.listed_from);
  w.end_object();
}

std::string finished_text(json::Writer&& w) {
  auto text = std::move(w).finish();
  // Only texts, booleans and whole numbers are written: nothing can fail.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

std::string tool_entry_text(const ToolEntry& entry) {
  json::Writer w;
  write_tool_entry(w, entry);
  return finished_text(std::move(w));
}

std::string catalogue_view_text(const ToolsCatalogueView& view) {
  json::Writer w;
  w.begin_object();
  w.key("features");
  w.begin_object();
  w.key("feedback");
  w.boolean(view.features.feedback);
  w.key("errorReports");
  w.boolean(view.features.error_reports);
  w.key("accountLink");
  w.boolean(view.features.account_link);
  w.end_object();
  w.key("seq");
  w.unsigned_int(view.seq);
  write_text(w, "source", catalogue_source_word(view.source));
  w.key("tools");
  w.begin_array();
  for (const auto& tool : view.tools) write_tool_entry(w, tool);
  w.end_array();
  write_texts(w, "resumeTools", view.resume_tools);
  w.key("contract");
  w.unsigned_int(tool_contract_version);
  w.end_object();
  return finished_text(std::move(w));
}

}  // namespace ridod::ext_tools
