// The held tools catalogue and its one load, over real stored copies in a
// temporary data folder and the local HTTPS server standing in for the
// download service (signed with the keys the fixture installs).
#include "commands/ext_tools/catalogue.hpp"

#include <gtest/gtest.h>

#include "blocks/pages/tools_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::ext_tools {
namespace {

using namespace std::chrono_literals;
using signed_sources::CacheLayout;
using signed_sources::Signed;
using signed_sources::testing_support::count_of;
using signed_sources::testing_support::SignedFixture;
namespace ss = signed_sources;
namespace stdfs = std::filesystem;

// The document spells the third flag accountLinkV2, while the view form shown in
// catalogue_view_text calls it accountLink. Loaded, this text gives ToolFeatureFlags{true, true,
// true}, so a test can tell it from the default "{}", which turns nothing on.
constexpr std::string_view all_on = R"({"feedback": true, "errorReports": true, "accountLinkV2": true})";

// Features and tool_id are spliced into the JSON without escaping, so features must itself be a
// JSON object and tool_id must hold no quotes or backslashes. The result lists exactly one tool:
// (4, all_on, "reader") gives seq 4 and the tool "reader".
std::string held_catalogue_text(std::uint64_t seq, std::string_view features = "{}",
                                std::string_view tool_id = "helper") {
  return R"({"schema": 1, "seq": )" + std::to_string(seq) + R"(, "features": )" + std::string(features) +
         R"(, "tools": [{"id": ")" + std::string(tool_id) +
         R"(", "game": "gta6", "name": "Helper", "contract": {"min": 1, "max": 1},
             "install": {"uninstallKey": "Helper"}}]})";
}

// Fixture for loads over a real data folder. The helpers put files or server answers in place,
// load() runs the code under test on state_, and the hooks let a test break the folder or see
// which switches were applied.
class CatalogueLoadTest : public SignedFixture {
protected:
  // The hooks capture this and look at the members when called, so a test may change
  // folder_failure_ between two loads and the next call sees it.
  CatalogueLoadTest() {
    hooks_.data_folder = [this]() -> Result<stdfs::path, std::string> {
      if (folder_failure_) return fail(*folder_failure_);
      return dir_.path();
    };
    // Every call is kept in order, so a test can check both the value passed and how many times a
    // load applied the switch.
    hooks_.apply_error_reports = [this](bool on) { switches_.push_back(on); };
    // A short pause keeps any retried download from stretching the run.
    hooks_.retry.pause = 20ms;
  }

  // Built on the same folder that the data_folder hook returns, so what the helpers store is what
  // a load finds.
  ss::SignedSource source() const { return ss::tools_source(dir_.path()); }

  // Goes through the store's real acceptance, so the accepted head and the copy are both written
  // as they would be after a download. Each layout has its own key: second_ signs for v2, first_
  // for v1. A failed assertion leaves only this helper, and the calling test goes on.
  void accept(CacheLayout layout, const std::string& text) {
    const auto& key = layout == CacheLayout::v2 ? second_ : first_;
    auto accepted = ss::accept_signed_document(source(), layout, Signed{text, key.sign(text, "t")},
                                               ss::tools_manifest_verifier({}));
    ASSERT_TRUE(accepted) << ss::kind_name(accepted.error());
  }
  // Writes the files straight to the older location and passes no acceptance, so a test can plant
  // a copy that the load has to refuse. Without a signature only the document is written.
  void plant_legacy(const std::string& text, const std::optional<std::string>& signature) {
    const auto [document, minisig] = ss::legacy_tools_document_paths(dir_.path());
    ridod::testing::write_bytes(document, text);
    if (signature) ridod::testing::write_bytes(minisig, *signature);
  }
  // Needs an earlier accept() for the same layout, because the file's path is worked out from the
  // stored head.
  stdfs::path accepted_copy(CacheLayout layout) const {
    auto head = ss::read_accepted_head(source(), layout);
    EXPECT_TRUE(head && *head);
    return ss::cached_copy_path(source(), layout, **head);
  }
  // The key is passed apart from the path because the two series are signed differently: callers
  // pair /tools/v2 with second_ and /tools/v1 with first_.
  void serve_catalogue(const std::string& path, const std::string& text, const ridod::testing::TestSigningKey& key) {
    serve_pair(path, text, key.sign(text, "t"));
  }

  // Loads into the shared state_, so a second call with held_or_stored is answered by what the
  // first one held. Tests that must read the disk again use an ExtToolsState of their own.
  Result<ToolsCatalogueView, std::string> load(CatalogueRefresh refresh) {
    return run(load_tools_catalogue(state_, hooks_, refresh));
  }

  ExtToolsState state_;
  CatalogueHooks hooks_;
  // While set, the data_folder hook fails with this text; reset() makes the folder available
  // again.
  std::optional<std::string> folder_failure_;
  std::vector<bool> switches_;
};

// Each case lays out files in the data folder and loads with held_or_stored into an empty state.
// The table separates three outcomes: nothing usable was ever accepted (the built-in catalogue
// answers), a stored copy answers, or a store that should have a copy is broken and the load
// fails.
TEST_F(CatalogueLoadTest, StoredCatalogueStatesWithoutTheNetwork) {
  struct Case {
    std::string name;
    // Called inside the loop after the folder is emptied, not while the table is built, so each
    // case starts from its own files only.
    std::function<void()> lay_out;
    // The answer, or the failure text.
    std::optional<CatalogueSource> source;
    // Zero also stands for the built-in catalogue, which has no tools; the loop derives the
    // expected tool count from it, 0 for seq 0 and otherwise 1.
    std::uint64_t seq = 0;
    bool flags_on = false;
    // Compared only when source is set; the failing cases carry builtin here merely to fill the
    // place.
    CatalogueAcceptance accepted = CatalogueAcceptance::builtin;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"nothing stored: the built-in catalogue", [] {}, CatalogueSource::builtin, 0, false,
       CatalogueAcceptance::builtin, ""},
      {"accepted copy", [this] { accept(CacheLayout::v2, held_catalogue_text(4, all_on)); },
       CatalogueSource::last_accepted, 4, true, CatalogueAcceptance::accepted, ""},
      {"copy of the first series only", [this] { accept(CacheLayout::v1, held_catalogue_text(2, all_on)); },
       CatalogueSource::last_accepted, 2, true, CatalogueAcceptance::legacy_v1, ""},
      {"an older version's copy is carried over once",
       [this] {
         // The older copy is signed with the first series' key, and once carried over it counts as
         // legacy_v1, not as accepted.
         const auto text = held_catalogue_text(3, all_on);
         plant_legacy(text, first_.sign(text, "t"));
       },
       CatalogueSource::last_accepted, 3, true, CatalogueAcceptance::legacy_v1, ""},
      {"an older version's copy without its signature is left behind",
       [this] { plant_legacy(held_catalogue_text(3, all_on), std::nullopt); }, CatalogueSource::builtin, 0, false,
       CatalogueAcceptance::builtin, ""},
      {"accepted copy damaged on disk",
       [this] {
         accept(CacheLayout::v2, held_catalogue_text(4, all_on));
         // Only the copy is overwritten and the accepted head stays, so the load knows that a copy
         // was accepted. It must report cacheCorrupt and not quietly fall back to the built-in
         // catalogue.
         ridod::testing::write_bytes(accepted_copy(CacheLayout::v2), "{not json");
       },
       std::nullopt, 0, false, CatalogueAcceptance::builtin, "工具清单不可用（cacheCorrupt）"},
      {"accepted copy gone", [this] {
         accept(CacheLayout::v2, held_catalogue_text(4, all_on));
         // The head still names the removed file. That is cacheMissing, a different answer from a
         // folder where nothing was ever accepted, which gives the built-in catalogue.
         stdfs::remove(accepted_copy(CacheLayout::v2));
       },
       std::nullopt, 0, false, CatalogueAcceptance::builtin, "工具清单不可用（cacheMissing）"},
      {"migration record that is a folder",
       [this] { stdfs::create_directories(ss::legacy_migration_path(source(), ss::MigrationRecordForm::shared)); },
       std::nullopt, 0, false, CatalogueAcceptance::builtin, "cacheCorrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so files left by an earlier case would otherwise
    // answer for the next one.
    stdfs::remove_all(dir_.path() / "signed-content");
    stdfs::remove_all(dir_.path() / "tools");
    // With state_ the second case would be answered from the entry the first one held, and its
    // files would never be read.
    ExtToolsState fresh;
    switches_.clear();
    c.lay_out();
    auto view = run(load_tools_catalogue(fresh, hooks_, CatalogueRefresh::held_or_stored));
    if (!c.source) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error(), c.failure);
      // A failed load holds nothing and switches nothing.
      EXPECT_FALSE(fresh.held_entry());
      EXPECT_TRUE(switches_.empty());
      // A failed result has no view to look at, so the checks below are for successful cases only.
      continue;
    }
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->source, *c.source);
    EXPECT_EQ(view->seq, c.seq);
    EXPECT_EQ(view->tools.size(), c.seq == 0 ? 0u : 1u);
    EXPECT_EQ(view->features, (ToolFeatureFlags{c.flags_on, c.flags_on, c.flags_on}));
    const auto held = fresh.held_entry();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->accepted, c.accepted);
    EXPECT_EQ(held->source, *c.source);
    // One element means exactly one call, and this holds for false too: loading the built-in
    // catalogue applies the switch as off instead of leaving it as it was.
    EXPECT_EQ(switches_, std::vector<bool>{c.flags_on});
  }
}

TEST_F(CatalogueLoadTest, OlderVersionsCopyIsMigratedOnceAndNeverReadAgain) {
  const auto text = held_catalogue_text(3, all_on);
  plant_legacy(text, first_.sign(text, "t"));
  ASSERT_TRUE(load(CatalogueRefresh::held_or_stored));
  // The record is written by the load itself, and it is what the second load below goes by.
  EXPECT_TRUE(stdfs::is_regular_file(ss::legacy_migration_path(source(), ss::MigrationRecordForm::shared)));
  // The store's copy goes; the old files are still there but the record
  // says they were dealt with.
  stdfs::remove(ss::accepted_head_path(source(), CacheLayout::v1));
  stdfs::remove_all(ss::cache_folder_path(source(), CacheLayout::v1));
  // Proves that the older files could still be read, so the built-in answer below can come only
  // from the migration record.
  ASSERT_TRUE(stdfs::exists(ss::legacy_tools_document_paths(dir_.path()).first));
  // An empty state makes this load go to the disk; state_ still holds seq 3 and would answer from
  // memory.
  ExtToolsState again;
  auto view = run(load_tools_catalogue(again, hooks_, CatalogueRefresh::held_or_stored));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->source, CatalogueSource::builtin);
}

TEST_F(CatalogueLoadTest, DamagedOlderCopyIsLoggedOnceAndLeftBehind) {
  // A document without its signature cannot be verified, so it counts as damaged even though its
  // JSON is well formed.
  plant_legacy(held_catalogue_text(3, all_on), std::nullopt);
  // Emptied here and not again before the last check, so the counts below cover both loads
  // together: one line after the first, still one after the second.
  log::clear_log_tail(*log_);
  auto first = load(CatalogueRefresh::held_or_stored);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->source, CatalogueSource::builtin);
  EXPECT_EQ(count_of(log_text(), "[manifests] kind=tools channel=production action=legacyRejected reason=cacheCorrupt"),
            1u)
      << log_text();
  // A refused copy is recorded as well as a migrated one; without the record every start would try
  // it and log the refusal again.
  EXPECT_TRUE(stdfs::is_regular_file(ss::legacy_migration_path(source(), ss::MigrationRecordForm::shared)));
  // The migration is recorded: a later load does not look at the old copy.
  ExtToolsState again;
  ASSERT_TRUE(run(load_tools_catalogue(again, hooks_, CatalogueRefresh::held_or_stored)));
  EXPECT_EQ(count_of(log_text(), "legacyRejected"), 1u) << log_text();
}

TEST_F(CatalogueLoadTest, HeldCatalogueAnswersWithoutFilesUntilARefresh) {
  accept(CacheLayout::v2, held_catalogue_text(4, all_on));
  auto first = load(CatalogueRefresh::held_or_stored);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->source, CatalogueSource::last_accepted);

  // The files go and the data folder breaks: the held catalogue still answers.
  stdfs::remove_all(dir_.path() / "signed-content");
  // From here on the folder hook fails, so any road that asks for the folder shows itself by this
  // text.
  folder_failure_ = "获取应用数据目录失败: gone";
  auto second = load(CatalogueRefresh::held_or_stored);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->seq, 4u);
  EXPECT_TRUE(second->resume_tools.empty());
  EXPECT_EQ(switches_.size(), 1u);  // answered from memory: nothing switched again
  // The flags too come from the held entry, since the folder can no longer be read.
  EXPECT_EQ(current_feature_flags(state_, hooks_).value(), (ToolFeatureFlags{true, true, true}));

  // A refresh needs the folder: it fails with its text and keeps the entry.
  auto refreshed = load(CatalogueRefresh::from_network);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "获取应用数据目录失败: gone");
  // The entry is replaced only by a load that succeeds, so a failed refresh leaves seq 4 in use.
  EXPECT_EQ(state_.held_entry()->catalogue.seq, 4u);
  // The folder is asked for before anything is downloaded, so a refresh that fails there sends no
  // request.
  EXPECT_TRUE(server_.requests().empty());
}

// The order a refresh follows: the v2 document, then the accepted v2 copy, then the first series,
// and last the built-in catalogue. With nothing stored and every path answering 404, the log shows
// fallbackV1 and then usingV1Cache before the built-in catalogue answers with seq 0.
TEST_F(CatalogueLoadTest, RefreshRoads) {
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    CatalogueSource source;
    std::uint64_t seq;
    // Each action listed must be logged exactly once; an empty list means that the load must write
    // no such line at all.
    std::vector<std::string> log_actions;  // in the "[manifests]" lines
  };
  const std::vector<Case> cases = {
      {"fresh document from the download service",
       [this] { serve_catalogue("/tools/v2/tools.json", held_catalogue_text(9, all_on), second_); },
       CatalogueSource::remote, 9, {}},
      {"network down, accepted copy stored",
       [this] { accept(CacheLayout::v2, held_catalogue_text(5, all_on)); }, CatalogueSource::last_accepted, 5,
       {"action=usingV2Cache reason=http404"}},
      {"network down, nothing stored", [] {}, CatalogueSource::builtin, 0,
       {"action=fallbackV1 reason=http404", "action=usingV1Cache reason=http404"}},
      {"only the first series served",
       [this] { serve_catalogue("/tools/v1/tools.json", held_catalogue_text(6, all_on), first_); },
       CatalogueSource::remote, 6, {"action=fallbackV1 reason=http404"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / "signed-content");
    // The server outlives a case, so both documents and their signatures go back to 404 before
    // lay_out serves what this case needs. After lay_out this would wipe out the case's own
    // answers.
    for (const char* path : {"/tools/v2/tools.json", "/tools/v1/tools.json"}) {
      server_.handle(path, body_handler("", 404));
      server_.handle(std::string(path) + ".minisig", body_handler("", 404));
    }
    ExtToolsState fresh;
    c.lay_out();
    // Cleared after lay_out, so that only lines written by the load itself are counted.
    log::clear_log_tail(*log_);
    auto view = run(load_tools_catalogue(fresh, hooks_, CatalogueRefresh::from_network));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->source, c.source);
    EXPECT_EQ(view->seq, c.seq);
    EXPECT_EQ(fresh.held_entry()->source, c.source);
    const std::string log = log_text();
    for (const auto& action : c.log_actions) {
      EXPECT_EQ(count_of(log, "[manifests] kind=tools channel=production " + action), 1u) << log;
    }
    if (c.log_actions.empty()) {
      EXPECT_EQ(count_of(log, "[manifests]"), 0u) << log;
    }
  }
}

// Before a load, the flags and the entry list are read from the stored copy on each call, without
// filling the state. cached_tool_entry looks only at the held catalogue, so it does not know
// "reader" until a load has run, although current_tool_entries already lists it.
TEST_F(CatalogueLoadTest, AccessorsBeforeAnyLoadReadTheFolderButHoldNothing) {
  accept(CacheLayout::v2, held_catalogue_text(4, all_on, "reader"));
  EXPECT_EQ(current_feature_flags(state_, hooks_).value(), (ToolFeatureFlags{true, true, true}));
  const auto entries = current_tool_entries(state_, hooks_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "reader");
  EXPECT_FALSE(state_.held_entry());
  auto unknown = cached_tool_entry(state_, "reader");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "清单里没有这个工具");

  folder_failure_ = "获取应用数据目录失败: x";
  EXPECT_EQ(current_feature_flags(state_, hooks_).error(), "获取应用数据目录失败: x");
  // The two accessors treat a missing folder differently: the flags pass the failure on, while the
  // entry list has no place for an error and comes back empty.
  EXPECT_TRUE(current_tool_entries(state_, hooks_).empty());

  folder_failure_.reset();
  ASSERT_TRUE(load(CatalogueRefresh::held_or_stored));
  auto found = cached_tool_entry(state_, "reader");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->game, "gta6");
  EXPECT_FALSE(cached_tool_entry(state_, "Reader"));  // ids compare byte for byte
}

TEST_F(CatalogueLoadTest, TheToolHostSeesTheHeldCatalogueAsSoonAsALoadReplacesIt) {
  // The tool host's tools state reads the held catalogue, as the program
  // hands it over.
  blocks::ExternalToolsCatalogue external;
  // A callback and not a copy, so the tools state asks again at each held_manifest() call. It
  // refers to state_, which must outlive the tools object.
  external.held = [this] { return held_production_catalogue(state_); };
  blocks::CatalogueToolsState tools([this] { return std::optional(dir_.path()); }, external);
  // Before a load neither side has a manifest; the built-in catalogue is not offered in its place.
  EXPECT_FALSE(held_production_catalogue(state_));
  EXPECT_FALSE(tools.held_manifest());

  accept(CacheLayout::v2, held_catalogue_text(4, all_on, "reader"));
  ASSERT_TRUE(load(CatalogueRefresh::held_or_stored));
  auto held = tools.held_manifest();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->seq, 4u);
  ASSERT_EQ(held->tools.size(), 1u);
  EXPECT_EQ(held->tools[0].id, "reader");

  // A later load that replaces the catalogue is what the host sees next.
  auto replaced = content_rules::parse_tools_manifest(held_catalogue_text(6, all_on, "writer"),
                                                      content_rules::ManifestPolicy{});
  ASSERT_TRUE(replaced);
  CatalogueCacheEntry entry;
  entry.catalogue = std::move(*replaced);
  entry.source = CatalogueSource::remote;
  entry.accepted = CatalogueAcceptance::accepted;
  // Replaced directly, with no load and no notice to the tools object, so seq 6 below shows that
  // the host keeps no copy of seq 4.
  state_.replace_entry(std::move(entry));
  held = tools.held_manifest();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->seq, 6u);
  EXPECT_EQ(held->tools[0].id, "writer");
}

// An entry is current only while a catalogue not from the built-in copy
// holds a tool equal to it in every field.
TEST(CatalogueCurrentEntry, OnlyAnEntryEqualInEveryFieldToAHeldNonBuiltInToolIsCurrent) {
  const std::string text = R"({"schema": 1, "seq": 3, "features": {}, "tools": [
      {"id": "helper", "game": "gta6", "name": "Helper", "summary": "s", "permissions": ["a"],
       "contract": {"min": 1, "max": 2},
       "install": {"uninstallKey": "Helper", "exe": "helper.exe", "purgeOnUninstall": true}},
      {"id": "other", "game": "poe1", "name": "Other", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "Other"}}]})";
  auto parsed = content_rules::parse_tools_manifest(text, content_rules::ManifestPolicy{});
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->tools.size(), 2u) << (parsed->issues.empty() ? "" : parsed->issues[0].path);
  // The nested records, as a catalogue with a game mod and a package holds them.
  parsed->tools[0].install.game_mod = content_rules::GameMod{"r", "n", "src", {"1", "2"}};
  parsed->tools[0].install.package = content_rules::PackageInfo{"1.0.0", "https://dl.invalid/h.exe", std::string(64, 'a'), 10, {}};
  // Copied only after the nested records are added. Taken earlier, it would differ from what
  // hold() installs and would never be current, so the refusals below would pass for the wrong
  // reason.
  const content_rules::ToolEntry held = parsed->tools[0];

  ExtToolsState state;
  EXPECT_FALSE(is_current_catalogue_entry(state, held)) << "nothing held";
  // Installs a copy of the same parsed catalogue under another source, with the acceptance in step
  // with it, so the source is what changes the answer between the calls.
  const auto hold = [&](CatalogueSource source) {
    CatalogueCacheEntry entry;
    entry.catalogue = *parsed;
    entry.source = source;
    entry.accepted = source == CatalogueSource::builtin ? CatalogueAcceptance::builtin : CatalogueAcceptance::accepted;
    state.replace_entry(std::move(entry));
  };
  hold(CatalogueSource::builtin);
  EXPECT_FALSE(is_current_catalogue_entry(state, held)) << "the built-in copy vouches for nothing";
  for (CatalogueSource source : {CatalogueSource::remote, CatalogueSource::last_accepted}) {
    hold(source);
    EXPECT_TRUE(is_current_catalogue_entry(state, held));
    EXPECT_TRUE(is_current_catalogue_entry(state, parsed->tools[1])) << "any held tool, not only the first";
  }

  using Change = std::function<void(content_rules::ToolEntry&)>;
  // Each row changes one field to a value that differs from the held one, so a comparison that
  // forgets that field fails under its name. Some differ very little, such as "Helper " with a
  // trailing space or "helper" as the uninstall key, since the match is exact. A field added to
  // the entry needs a row here and a starting value that its change really alters.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"id", [](auto& e) { e.id = "helper2"; }},
      {"content", [](auto& e) { e.content = !e.content; }},
      {"game", [](auto& e) { e.game = "poe1"; }},
      {"name", [](auto& e) { e.name = "Helper "; }},
      {"summary", [](auto& e) { e.summary.clear(); }},
      {"permissions", [](auto& e) { e.permissions.push_back("b"); }},
      {"account link", [](auto& e) { e.account_link = {"poe"}; }},
      {"description", [](auto& e) { e.description = std::vector<std::string>{"d"}; }},
      {"icon", [](auto& e) { e.icon = "https://icons.invalid/h.png"; }},
      {"preview", [](auto& e) { e.preview = "p"; }},
      {"contract min", [](auto& e) { e.contract.min = 0; }},
      {"contract max", [](auto& e) { e.contract.max = 3; }},
      {"program minimum", [](auto& e) { e.min_lanternhall = "1.0.0"; }},
      {"download page", [](auto& e) { e.download_page = "https://x.invalid"; }},
      {"latest", [](auto& e) { e.latest = "2.0.0"; }},
      {"listed", [](auto& e) { e.listed = !e.listed; }},
      {"listed from", [](auto& e) { e.listed_from = "2026-01-01"; }},
      {"uninstall key", [](auto& e) { e.install.uninstall_key = "helper"; }},
      {"exe", [](auto& e) { e.install.exe.reset(); }},
      {"purge", [](auto& e) { e.install.purge_on_uninstall = false; }},
      {"no game mod", [](auto& e) { e.install.game_mod.reset(); }},
      {"game mod runtime", [](auto& e) { e.install.game_mod->runtime = "R"; }},
      {"game mod name", [](auto& e) { e.install.game_mod->name = "m"; }},
      {"game mod source", [](auto& e) { e.install.game_mod->source = "s"; }},
      {"game mod builds", [](auto& e) { e.install.game_mod->builds.pop_back(); }},
      {"no package", [](auto& e) { e.install.package.reset(); }},
      {"package version", [](auto& e) { e.install.package->version = "1.0.1"; }},
      {"package url", [](auto& e) { e.install.package->url += "?"; }},
      {"package digest", [](auto& e) { e.install.package->sha256 = std::string(64, 'b'); }},
      {"package size", [](auto& e) { e.install.package->size = 11; }},
      {"silent arguments", [](auto& e) { e.install.package->silent_args = std::vector<std::string>{"/S"}; }},
  };
  for (const auto& [name, change] : changes) {
    // A new copy for each row, so changes do not add up and every refusal belongs to a single
    // field.
    content_rules::ToolEntry changed = held;
    change(changed);
    EXPECT_FALSE(is_current_catalogue_entry(state, changed)) << name;
  }
  EXPECT_TRUE(is_current_catalogue_entry(state, held)) << "the checks changed copies only";
}

TEST(CatalogueIssueLine, OptionalPartsAreIgnoredOthersDropped) {
  // The issue's path decides the wording: preview, install.package and downloadPage cost a tool
  // only that part, while contract and id cost the whole entry. An issue without a tool id prints
  // "?" in its place.
  const std::vector<std::pair<content_rules::ManifestIssue, std::string>> cases = {
      {{"tool-a", "preview"}, "[ridod-tidewell] tools.json: ignored optional preview for tool-a"},
      {{"tool-a", "install.package"}, "[ridod-tidewell] tools.json: ignored optional install.package for tool-a"},
      {{std::nullopt, "downloadPage"}, "[ridod-tidewell] tools.json: ignored optional downloadPage for ?"},
      {{"tool-b", "contract"}, "[ridod-tidewell] tools.json: dropped tool-b (contract)"},
      {{std::nullopt, "id"}, "[ridod-tidewell] tools.json: dropped ? (id)"},
  };
  for (const auto& [issue, line] : cases) EXPECT_EQ(catalogue_issue_line(issue), line);
}

TEST(CatalogueForms, EntriesLeaveOutWhatTheyDoNotHave) {
  content_rules::ToolEntry bare;
  bare.id = "bare";
  bare.game = "gta6";
  bare.name = "Bare";
  bare.contract = {1, 2};
  bare.install.uninstall_key = "Bare";
  bare.listed = false;
  // Canonical text sorts the keys, so contract comes first and max stands before min. Empty
  // optional parts are left out, but summary is written even when empty and listed even when
  // false.
  EXPECT_EQ(json::to_canonical_text(tool_entry_value(bare)), R"({"contract":{"max":2,"min":1},"game":"gta6","id":"bare","install":{"uninstallKey":"Bare"},)"
                   R"("kind":"runtime","listed":false,"name":"Bare","summary":""})");

  // Starts from bare and fills the optional parts, so the keys checked below appear only because
  // they were set here.
  content_rules::ToolEntry full = bare;
  full.content = true;
  full.permissions = {"net"};
  full.account_link = {"poe"};
  full.description = std::vector<std::string>{"one"};
  full.icon = "https://x/i.png";
  full.preview = "https://x/p";
  full.min_lanternhall = "2.0.0";
  full.download_page = "https://x/d";
  full.latest = "https://x/l.json";
  full.listed_from = "2.10.0";
  full.install.exe = "bare.exe";
  full.install.purge_on_uninstall = true;
  full.install.game_mod = content_rules::GameMod{"rt", "mod", "src", {"1"}};
  full.install.package = content_rules::PackageInfo{"1.0.0", "https://x/p.exe", "ab", 10, std::nullopt};
  const auto value = tool_entry_value(full);
  for (const char* key : {"permissions", "accountLink", "description", "icon", "preview", "minLanternhall",
                          "downloadPage", "latest", "listedFrom"}) {
    EXPECT_TRUE(value.as_object().contains(key)) << key;
  }
  // The content flag is written as a word: true gives "content", false gives "runtime" as in the
  // bare entry above.
  EXPECT_EQ(value.as_object().find("kind")->as_string(), "content");
  const auto& install = value.as_object().find("install")->as_object();
  EXPECT_TRUE(install.find("purgeOnUninstall")->as_bool());
  EXPECT_EQ(install.find("exe")->as_string(), "bare.exe");
  EXPECT_EQ(install.find("gameMod")->as_object().find("builds")->as_array().size(), 1u);
  // Absent silent arguments leave the key out; it is not written as null.
  EXPECT_FALSE(install.find("package")->as_object().contains("silentArgs"));
}

// tool_entry_text writes a fixed order that is not the sorted canonical one, so the order is
// checked by comparing strings and the content by reading the text back as a value.
TEST(ToolsManifestText, EveryRecordOfAToolInItsWrittenOrder) {
  content_rules::ToolEntry bare;
  bare.id = "bare";
  bare.game = "gta6";
  bare.name = "Bare";
  bare.contract = {1, 2};
  bare.install.uninstall_key = "Bare";
  bare.listed = false;
  // Only the uninstall key in the install record, nothing absent as null.
  EXPECT_EQ(tool_entry_text(bare), R"({"id":"bare","kind":"runtime","game":"gta6","name":"Bare","summary":"",)"
                                   R"("contract":{"min":1,"max":2},"install":{"uninstallKey":"Bare"},"listed":false})");

  content_rules::ToolEntry full = bare;
  full.content = true;
  // Holds a quote and a line break next to text outside ASCII: the first two must come out
  // escaped, the rest unchanged as UTF-8.
  full.summary = "引号\"与换行\n";
  full.permissions = {"net"};
  full.account_link = {"poe"};
  full.description = std::vector<std::string>{"one", "two"};
  full.icon = "https://x/i.png";
  full.preview = "https://x/p";
  full.min_lanternhall = "2.0.0";
  full.download_page = "https://x/d";
  full.latest = "https://x/l.json";
  full.listed = true;
  full.listed_from = "2.10.0";
  full.install.exe = "full.exe";
  full.install.purge_on_uninstall = true;
  full.install.game_mod = content_rules::GameMod{"rt", "mod", "src", {"1", "2"}};
  full.install.package =
      content_rules::PackageInfo{"1.0.0", "https://x/p.exe", "ab", 10, std::vector<std::string>{"/S", "/Q"}};
  const std::string text = tool_entry_text(full);
  EXPECT_EQ(text, R"({"id":"bare","kind":"content","game":"gta6","name":"Bare","summary":"引号\"与换行\n",)"
                  R"("permissions":["net"],"accountLink":["poe"],"description":["one","two"],)"
                  R"("icon":"https://x/i.png","preview":"https://x/p","contract":{"min":1,"max":2},)"
                  R"("minLanternhall":"2.0.0","install":{"gameMod":{"runtime":"rt","name":"mod","source":"src",)"
                  R"("builds":["1","2"]},"purgeOnUninstall":true,"uninstallKey":"Bare","exe":"full.exe",)"
                  R"("package":{"version":"1.0.0","url":"https://x/p.exe","sha256":"ab","size":10,)"
                  R"("silentArgs":["/S","/Q"]}},"downloadPage":"https://x/d","latest":"https://x/l.json",)"
                  R"("listed":true,"listedFrom":"2.10.0"})");
  // Read back, the text is the value form the rest of the program uses.
  EXPECT_EQ(json::from_text<json::Value>(text).value(), tool_entry_value(full));

  ToolsCatalogueView view;
  view.tools = {full, bare};
  view.resume_tools = {"bare"};
  view.seq = 7;
  view.source = CatalogueSource::remote;
  // Only the middle flag is set, so a writer that mixed up the three would show it.
  view.features.error_reports = true;
  const std::string whole = catalogue_view_text(view);
  // The whole view embeds each tool exactly as tool_entry_text writes it, in the order of
  // view.tools, so full comes before bare.
  EXPECT_EQ(whole, R"({"features":{"feedback":false,"errorReports":true,"accountLink":false},"seq":7,)"
                   R"("source":"remote","tools":[)" + text + "," + tool_entry_text(bare) +
                       R"(],"resumeTools":["bare"],"contract":1})");
  EXPECT_EQ(json::from_text<json::Value>(whole).value(), catalogue_view_value(view));
}

// A view nobody has filled must already be a valid answer: source builtin, seq 0, no flags and
// empty lists. The lists are written as [] and not left out, and contract is 1 without being set.
TEST(CatalogueForms, BuiltInViewOnAFreshStart) {
  ToolsCatalogueView view;
  EXPECT_EQ(json::to_canonical_text(catalogue_view_value(view)), R"({"contract":1,"features":{"accountLink":false,"errorReports":false,"feedback":false},)"
                   R"("resumeTools":[],"seq":0,"source":"builtin","tools":[]})");
}

}  // namespace
}  // namespace ridod::ext_tools
