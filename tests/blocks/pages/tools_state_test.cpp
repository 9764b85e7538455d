// The tool host's tools state: the registration check, the catalogue
// lookup and the usability test as tables, then every tool request of a
// mounted page reaching the tools state through the host, answered from a
// signed tools catalogue accepted into a real data folder, from the
// built-in empty manifest when there is none, and refused when no data
// folder can be found.
#include <gtest/gtest.h>

#include "blocks/pages/tool_block.hpp"
#include "blocks/pages/tools_state.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/json/json.hpp"
#include "page_world.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::blocks {
namespace {

using testing_pages::main_page_caller;
using testing_pages::PagesWorld;
using testing_pages::PageWorldOptions;
using C = ToolOpenErrorCode;

// Used for the expected answers as well as the requests, so answers are compared as JSON values
// and not by their spelling.
json::Value tools_request(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// The description belongs to gta6 whatever tools it lists, which is what lets a row asking for
// another game be refused.
content_rules::GameDescription described(std::vector<content_rules::ToolRegistration> tools) {
  content_rules::GameDescription description;
  description.gameKey = "gta6";
  description.tools = std::move(tools);
  return description;
}

// The effective minimum is the higher of the tool's own minimum and that of the requested view.
// The second mapper registration, with 9.9.9, must not show in the results, because the first one
// of an id counts.
TEST(ToolsStateRules, RegistrationGivesTheEffectiveMinimum) {
  const auto description = described({
      {"mapper", "1.2.0", {{"atlas", "1.10.0"}, {"old", "1.0.0"}, {"bad", "one"}}},
      {"mapper", "9.9.9", {}},
      {"cleaner", "1.0", {}},
  });
  struct Row {
    std::string game;
    std::string tool;
    std::optional<std::string> view;
    Result<std::string, ToolOpenError> expected;
  };
  // Versions compare by number: 1.10.0 beats 1.2.0, though as text it would sort below it. The
  // cleaner rows show the order of checks: its minimum "1.0" is unreadable, but asking it for an
  // unregistered view is refused for the view first.
  const Row rows[] = {
      {"gta6", "mapper", std::nullopt, std::string("1.2.0")},
      {"gta6", "mapper", "atlas", std::string("1.10.0")},  // higher than the registration's
      {"gta6", "mapper", "old", std::string("1.2.0")},     // lower: the registration's
      {"gta6", "mapper", "bad", fail(ToolOpenError{C::unavailable, "invalid registered version minimum"})},
      {"gta6", "mapper", "Atlas", fail(ToolOpenError{C::invalid_params, "view is not registered for this tool"})},
      {"gta6", "cleaner", std::nullopt, fail(ToolOpenError{C::unavailable, "invalid registered version minimum"})},
      {"gta6", "cleaner", "any", fail(ToolOpenError{C::invalid_params, "view is not registered for this tool"})},
      {"gta6", "sweeper", std::nullopt, fail(ToolOpenError{C::not_permitted, "tool is not registered for this game"})},
      {"pbz", "mapper", std::nullopt,
       fail(ToolOpenError{C::not_permitted, "game description belongs to a different game"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.view.value_or("-"));
    const auto found = check_tool_open_registration(row.game, description, row.tool, row.view);
    // Fatal, because the branch below reads either the value or the error of both sides and needs
    // them to agree on which one is there.
    ASSERT_EQ(found.has_value(), row.expected.has_value());
    if (found) {
      EXPECT_EQ(*found, *row.expected);
    } else {
      EXPECT_EQ(found.error(), row.expected.error());
    }
  }
}

TEST(ToolsStateRules, TheFirstCatalogueEntryOfTheIdCountsAndMustBeUsable) {
  content_rules::ToolsManifest catalogue;
  // Builds an entry with just the fields the lookup and the usability test look at here; the rest
  // keep their defaults.
  const auto entry = [](std::string id, std::string game, bool content, std::uint32_t min, std::uint32_t max,
                        bool listed) {
    content_rules::ToolEntry e;
    e.id = std::move(id);
    e.game = std::move(game);
    e.content = content;
    e.contract = {min, max};
    e.listed = listed;
    return e;
  };
  // The id mapper is listed twice, for different games. The first entry has a contract maximum of
  // 2 and the second 1, so the maximum tells which of them was found.
  catalogue.tools = {entry("mapper", "gta6", false, 1, 2, true), entry("mapper", "pbz", false, 1, 1, true),
                     entry("other", "pbz", false, 1, 1, true)};
  ASSERT_TRUE(find_accepted_tool_entry(catalogue, "mapper", "gta6").has_value());
  EXPECT_EQ((*find_accepted_tool_entry(catalogue, "mapper", "gta6"))->contract.max, 2u);
  // The second mapper entry would fit pbz, but the lookup stops at the first entry of the id and
  // refuses it for its game. It does not search on for a better match.
  EXPECT_EQ(find_accepted_tool_entry(catalogue, "mapper", "pbz").error(),
            (ToolOpenError{C::not_permitted, "tool belongs to a different game"}));
  EXPECT_EQ(find_accepted_tool_entry(catalogue, "other", "gta6").error(),
            (ToolOpenError{C::not_permitted, "tool belongs to a different game"}));
  // An id that is not listed is unavailable, whereas one listed for another game is not permitted.
  EXPECT_EQ(find_accepted_tool_entry(catalogue, "absent", "gta6").error(),
            (ToolOpenError{C::unavailable, "tool missing from accepted catalog"}));

  struct Row {
    content_rules::ToolEntry entry;
    std::optional<std::string> view;
    bool usable;
  };
  // The contract range has to include 1: 0 to 3 does, while 2 to 3 and 0 to 0 do not. Delisting
  // blocks an open with a view but leaves the plain tool usable.
  const Row rows[] = {
      {entry("t", "gta6", false, 1, 1, true), "map", true},
      {entry("t", "gta6", false, 0, 3, true), std::nullopt, true},
      {entry("t", "gta6", true, 1, 1, true), std::nullopt, false},   // a content tool
      {entry("t", "gta6", false, 2, 3, true), std::nullopt, false},  // contract above 1
      {entry("t", "gta6", false, 0, 0, true), std::nullopt, false},  // contract below 1
      {entry("t", "gta6", false, 1, 1, false), std::nullopt, true},  // delisted, no view
      {entry("t", "gta6", false, 1, 1, false), "map", false},        // delisted, with a view
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const auto checked = check_tool_entry_usable(rows[i].entry, rows[i].view);
    EXPECT_EQ(checked.has_value(), rows[i].usable);
    if (!checked) {
      // The usability refusals share one error, so the traced row index is what tells a failing
      // row apart.
      EXPECT_EQ(checked.error(), (ToolOpenError{C::unavailable, "requested tool entry is unavailable"}));
    }
  }
}

// The rows sit on both sides of each limit: an id of 40 characters is valid and one of 41 is not,
// and for a view the limit lies between 32 and 33.
TEST(ToolsStateRules, ToolIdsAndViews) {
  // Hyphens may join parts of an id but not lead, trail or double, and capitals and underscores
  // are refused.
  const std::pair<std::string, bool> ids[] = {
      {"cleaner", true}, {"trellan-map", true}, {std::string(40, 'a'), true}, {"a1-b2-c3", true},
      {"", false}, {std::string(41, 'a'), false}, {"Cleaner", false}, {"a--b", false}, {"-a", false}, {"a-", false},
      {"a_b", false}};
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_tool_id(id), valid) << id;
  const std::pair<std::string, bool> views[] = {
      {"map", true}, {"a-1", true}, {std::string(32, 'v'), true}, {"", false}, {std::string(33, 'v'), false},
      {"Map", false}, {"ma p", false}};
  for (const auto& [view, valid] : views) EXPECT_EQ(is_valid_tool_view(view), valid) << view;
}

// A signed tools catalogue of the tests' own signing key, accepted into
// the data folder the way a catalogue refresh accepts it.
void accept_tools_catalogue(const std::filesystem::path& data_dir, const ridod::testing::TestSigningKey& key,
                            const std::string& document) {
  const auto source = signed_sources::tools_source(data_dir);
  const signed_sources::Signed pair{document, key.sign(document, "t")};
  auto accepted = signed_sources::accept_signed_document(source, signed_sources::CacheLayout::v2, pair,
                                                         signed_sources::tools_manifest_verifier({}));
  // A fatal failure here leaves this helper but not the test that called it, so the test goes on
  // without the catalogue and its own checks fail as well.
  ASSERT_TRUE(accepted.has_value()) << signed_sources::kind_name(accepted.error());
}

// Each test gets its own mounted page, data folder and signing key, so a catalogue accepted in one
// test cannot be seen by another.
class ToolsStateCalls : public ::testing::Test {
protected:
  void SetUp() override {
    // If the mount fails, the fatal failure in SetUp keeps the test body from running against a
    // page that is not there.
    ASSERT_EQ(world_.permit_kind("gta6", 3, "mount"), "allowed");
    digest_ = world_.files.release.page.sha256;
  }

  // Generation, digest and caller match the mount made in SetUp, so a refusal comes from the
  // request or from the tools state. The state is passed by address, and the caller's shared
  // pointer keeps it alive during the call.
  Result<json::Value, ToolOpenError> call(ToolsState& tools, const std::string& request) {
    const auto now = ridod::testing::to_instant(std::chrono::system_clock::now());
    return run_tool_block_call(*world_.app, &tools, main_page_caller, 3, digest_, true, tools_request(request), now);
  }

  // The folder is copied into the lookup, so the state does not depend on the argument's lifetime.
  // An empty optional plays the case in which no data folder can be found.
  std::shared_ptr<CatalogueToolsState> tools_in(std::optional<std::filesystem::path> folder) {
    return std::make_shared<CatalogueToolsState>([folder] { return folder; });
  }

  // The tool group is granted so that the permission check does not stand in the way of these
  // tests.
  PagesWorld world_{PageWorldOptions{.groups = {"ui", "tool"}}};
  std::string digest_;
  ridod::testing::TempDir data_;
  ridod::testing::TestSigningKey key_ = ridod::testing::TestSigningKey::generate();
  // Must stay below key_: members are initialised in declaration order, and this one reads the
  // public key. The same test key fills both places.
  signed_sources::ScopedSignedSourceKeys keys_{{key_.public_key_base64(), key_.public_key_base64()}};
};

TEST_F(ToolsStateCalls, EveryRequestReachesTheAcceptedCatalogue) {
  accept_tools_catalogue(data_.path(), key_,
                         R"({"schema": 1, "seq": 5, "tools": [)"
                         R"({"id": "cleaner", "game": "gta6", "name": "Cleaner", "contract": {"min": 1, "max": 1},)"
                         R"( "install": {"uninstallKey": "Cleaner"}}]})");
  auto tools = tools_in(data_.path());
  // The errors show the order of the checks. "Map" fails on its shape, while "map" is well formed
  // and fails on the registration. The tool mapper is neither registered nor listed, and the
  // refusal is the one for the registration, so that check comes before the catalogue lookup.
  const std::pair<std::string, Result<json::Value, ToolOpenError>> rows[] = {
      {R"({"name":"tool.state","args":{"toolId":"cleaner"}})",
       tools_request(R"({"install":"unknown","installedVersion":null,"latestVersion":null,"hasUpdate":null,)"
                     R"("needsReinstall":false,"delisted":false,"run":"idle","progress":null})")},
      {R"({"name":"tool.install","args":{"toolId":"cleaner"}})",
       fail(ToolOpenError{C::unavailable, "tool preparation unavailable"})},
      {R"({"name":"tool.update","args":{"toolId":"cleaner"}})",
       fail(ToolOpenError{C::unavailable, "tool preparation unavailable"})},
      {R"({"name":"tool.open","args":{"toolId":"cleaner"}})",
       fail(ToolOpenError{C::unavailable, "tool preparation unavailable"})},
      {R"({"name":"tool.open","args":{"toolId":"cleaner","view":"map"}})",
       fail(ToolOpenError{C::invalid_params, "view is not registered for this tool"})},
      {R"({"name":"tool.open","args":{"toolId":"cleaner","view":"Map"}})",
       fail(ToolOpenError{C::invalid_params, "invalid tool ID or view"})},
      {R"({"name":"tool.open","args":{"toolId":"Cleaner"}})",
       fail(ToolOpenError{C::invalid_params, "invalid tool ID or view"})},
      {R"({"name":"tool.state","args":{"toolId":"Cleaner"}})",
       fail(ToolOpenError{C::invalid_params, "invalid tool ID"})},
      {R"({"name":"tool.install","args":{"toolId":"a--b"}})",
       fail(ToolOpenError{C::invalid_params, "invalid tool ID"})},
      {R"({"name":"tool.state","args":{"toolId":"mapper"}})",
       fail(ToolOpenError{C::not_permitted, "tool is not registered for this game"})},
  };
  for (const auto& [request, expected] : rows) {
    SCOPED_TRACE(request);
    const auto answer = call(*tools, request);
    // Prints the actual answer or message, since a bare mismatch of the two flags would not say
    // what came back.
    ASSERT_EQ(answer.has_value(), expected.has_value()) << (answer ? json::to_text(*answer) : answer.error().message);
    if (answer) {
      EXPECT_EQ(*answer, *expected) << json::to_text(*answer);
    } else {
      EXPECT_EQ(answer.error(), expected.error());
    }
  }
  // The warm-up kept the accepted catalogue.
  const auto held = tools->held_manifest();
  ASSERT_TRUE(held.has_value());
  // Fatal, so that the first entry is not read from an empty list.
  ASSERT_EQ(held->tools.size(), 1u);
  EXPECT_EQ(held->tools[0].id, "cleaner");
}

// The data folder exists but nothing was accepted into it. The page registers cleaner, so the
// request gets as far as the lookup and fails there.
TEST_F(ToolsStateCalls, WithoutAnAcceptedCatalogueTheBuiltInEmptyOneAnswers) {
  auto tools = tools_in(data_.path());
  EXPECT_EQ(call(*tools, R"({"name":"tool.state","args":{"toolId":"cleaner"}})").error(),
            (ToolOpenError{C::unavailable, "tool missing from accepted catalog"}));
  // An open gives the same error as the state request, because the entry is looked up before
  // preparation is considered.
  EXPECT_EQ(call(*tools, R"({"name":"tool.open","args":{"toolId":"cleaner"}})").error(),
            (ToolOpenError{C::unavailable, "tool missing from accepted catalog"}));
  // An empty manifest is held, which differs from holding none: the test without a data folder
  // expects no value at all.
  ASSERT_TRUE(tools->held_manifest().has_value());
  EXPECT_TRUE(tools->held_manifest()->tools.empty());
}

TEST_F(ToolsStateCalls, WithoutADataFolderNothingIsKeptAndTheLookupIsRefused) {
  auto tools = tools_in(std::nullopt);
  // The refusal names the home and not the catalogue entry, so a lookup that could not happen is
  // told apart from one that found nothing.
  EXPECT_EQ(call(*tools, R"({"name":"tool.install","args":{"toolId":"cleaner"}})").error(),
            (ToolOpenError{C::unavailable, "Lanternhall home unavailable"}));
  EXPECT_FALSE(tools->held_manifest().has_value());
}

TEST_F(ToolsStateCalls, TheExternalToolsHeldCatalogueIsReadAtEachCallSoALaterLoadCountsAtOnce) {
  // The external tools hold nothing yet; their warm-up finds nothing either.
  std::optional<content_rules::ToolsManifest> held;
  // Counts the warm-ups so the test can tell a call that asks for one from a call that does not.
  int warm_ups = 0;
  ExternalToolsCatalogue external;
  // Returns a copy of the local variable as it stands at that moment, so assigning to it later
  // plays a catalogue loaded between two calls. The lambda refers to a local, which is declared
  // before the tools state and so outlives it.
  external.held = [&] { return held; };
  external.warm = [&] { ++warm_ups; };
  auto tools = std::make_shared<CatalogueToolsState>([this] { return std::optional(data_.path()); }, external);
  const std::string state_request = R"({"name":"tool.state","args":{"toolId":"cleaner"}})";
  // With nothing held by the external tools, the tool counts as absent from the catalogue.
  EXPECT_EQ(call(*tools, state_request).error(), (ToolOpenError{C::unavailable, "tool missing from accepted catalog"}));
  EXPECT_EQ(warm_ups, 1);
  // The call's warm-up left nothing behind, so the next answer has to come from a fresh look at
  // the external catalogue.
  EXPECT_FALSE(tools->held_manifest().has_value());
  // Later the external tools load a catalogue that lists the tool: the very
  // next call finds it, without a new warm-up result being kept here.
  auto loaded = content_rules::parse_tools_manifest(
      R"({"schema": 1, "seq": 6, "tools": [{"id": "cleaner", "game": "gta6", "name": "Cleaner",)"
      R"( "contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Cleaner"}}]})",
      content_rules::ManifestPolicy{});
  ASSERT_TRUE(loaded);
  // This assignment is the whole change between the refusal above and the answer below; the tools
  // state itself is not told of it.
  held = *loaded;
  auto answer = call(*tools, state_request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, tools_request(R"({"install":"unknown","installedVersion":null,"latestVersion":null,)"
                                   R"("hasUpdate":null,"needsReinstall":false,"delisted":false,"run":"idle",)"
                                   R"("progress":null})"));
  // The second call asked for a warm-up too, although a catalogue was already held: one warm-up
  // for each of the two calls.
  EXPECT_EQ(warm_ups, 2);
  // And a catalogue replaced again without the tool refuses it again.
  held = content_rules::ToolsManifest{};
  // An empty manifest gives the same refusal as holding none, so nothing from the previous call
  // may linger.
  EXPECT_EQ(call(*tools, state_request).error(), (ToolOpenError{C::unavailable, "tool missing from accepted catalog"}));
}

TEST_F(ToolsStateCalls, TheGuardStillComesFirst) {
  // The data folder can be found, so a warm-up would leave the built-in manifest behind. Finding
  // none held afterwards therefore shows that the refused call never got that far.
  auto tools = tools_in(data_.path());
  const auto now = ridod::testing::to_instant(std::chrono::system_clock::now());
  const auto request = tools_request(R"({"name":"tool.state","args":{"toolId":"cleaner"}})");
  // Generation 2 does not match the mounted 3, and nothing else about the call is wrong.
  EXPECT_EQ(run_tool_block_call(*world_.app, tools.get(), main_page_caller, 2, digest_, true, request, now).error(),
            (ToolOpenError{C::cancelled, "the block mount changed"}));
  // A refused call never warms the manifest.
  EXPECT_FALSE(tools->held_manifest().has_value());
}

// Stages that write down what ran, in order; each answer is the test's.
class ScriptedStages final : public ToolStages {
public:
  // The destructor writes "release", so the log shows when the code under test gives up the slot
  // relative to the other stages. The slot refers to the log of its stages object, which must
  // therefore outlive it.
  struct Slot final : ToolSlot {
    explicit Slot(std::vector<std::string>& log) : log(log) {}
    ~Slot() override { log.push_back("release"); }
    std::vector<std::string>& log;
  };

  std::vector<std::string> log;
  // When set, the preparation reports version 1.2.0 as already serving, and the request should end
  // at that stage.
  bool serves = false;
  ToolOpenPlan plan = ToolOpenPlan::install;
  // Holds three cases: accepted, not accepted, and no value when the answer cannot be had.
  std::optional<bool> agreement = true;
  // Runs inside the run stage, before its result is returned, so a test can change the account
  // while the installer is supposedly at work.
  std::function<void()> while_running;
  // Carries the error together with a flag for a failure during the download, which decides
  // whether the error may be turned into a lost connection.
  std::optional<ToolRunFailure> run_failure;
  std::optional<ToolOpenError> joined_failure;
  ToolOpenOutcome outcome = ToolOpenOutcome::handed_off;

  // Logs the minimum it was given, so the tests can see which version requirement reached the
  // stages.
  Result<ToolInstallPlan, ToolOpenError> prepare_install(const content_rules::ToolEntry& entry, ToolInstallMode,
                                                         const ToolStageCall& call) override {
    log.push_back("prepare " + call.minimum);
    return ToolInstallPlan{serves, serves ? std::optional<std::string>("1.2.0") : std::nullopt, entry};
  }
  // An install takes its slot in a stage of its own, logged with the tool id, whereas an open
  // receives its slot from begin_open.
  Result<std::unique_ptr<ToolSlot>, ToolOpenError> take_slot(const content_rules::ToolEntry& entry) override {
    log.push_back("slot " + entry.id);
    return std::unique_ptr<ToolSlot>(std::make_unique<Slot>(log));
  }
  Result<void, ToolOpenError> confirm_install(ToolSlot&, const content_rules::ToolEntry&, const ToolInstallPlan&,
                                              ToolInstallMode, const ToolStageCall&) override {
    log.push_back("confirm");
    return ok;
  }
  Result<void, ToolRunFailure> run_install(ToolSlot&) override {
    log.push_back("run");
    if (while_running) while_running();
    if (run_failure) return fail(*run_failure);
    return ok;
  }
  // Returns 1.4.0, unlike the 1.2.0 of the preparation, so the version in an answer tells which
  // stage supplied it.
  Result<std::string, ToolOpenError> verify_install(const content_rules::ToolEntry&, const ToolStageCall&) override {
    log.push_back("verify");
    return std::string("1.4.0");
  }
  // The slot comes along with the plan, so a log of an open has no "slot" line but still ends in
  // "release".
  Result<BegunToolOpen, ToolOpenError> begin_open(std::string_view game_key, const content_rules::ToolEntry& entry,
                                                  const ToolStageCall&) override {
    log.push_back("begin " + std::string(game_key));
    return BegunToolOpen{std::make_unique<Slot>(log), plan, entry};
  }
  // Logs the same word as confirm_install; the first line of a log tells an install from an open.
  Result<void, ToolOpenError> confirm_open_install(BegunToolOpen&, const content_rules::ToolEntry&,
                                                   const ToolStageCall&) override {
    log.push_back("confirm");
    return ok;
  }
  Result<void, ToolOpenError> wait_joined_install(ToolSlot&) override {
    log.push_back("join");
    if (joined_failure) return fail(*joined_failure);
    return ok;
  }
  // The flag tells whether this open did the preparation itself, and the log keeps the two cases
  // apart.
  Result<void, ToolOpenError> launch(ToolSlot&, const content_rules::ToolEntry&, const std::optional<std::string>&,
                                     bool prepared, const ToolStageCall&) override {
    log.push_back(prepared ? "launch prepared" : "launch");
    return ok;
  }
  Result<ToolOpenOutcome, ToolOpenError> watch(ToolSlot&) override {
    log.push_back("watch");
    return outcome;
  }
  std::optional<bool> agreement_accepted() override { return agreement; }
};

// Adds scripted stages to the mounted page and a catalogue that lists cleaner. SetUp leaves the
// account alone, so a test that needs a sign-in has to ask for one.
class StagedToolCalls : public ToolsStateCalls {
protected:
  void SetUp() override {
    // The base setup comes first because staged() needs the mount and the digest it makes.
    ToolsStateCalls::SetUp();
    accept_tools_catalogue(data_.path(), key_,
                           R"({"schema": 1, "seq": 5, "tools": [)"
                           R"({"id": "cleaner", "game": "gta6", "name": "Cleaner", "contract": {"min": 1, "max": 1},)"
                           R"( "install": {"uninstallKey": "Cleaner"}}]})");
    ExternalToolsCatalogue external;
    // Only the stages are supplied; the catalogue is still the one accepted into the data folder.
    // The object is shared with the test, which scripts it and reads its log after each call.
    external.stages = stages_;
    tools_ = std::make_shared<CatalogueToolsState>([this] { return std::optional(data_.path()); }, external);
  }
  Result<json::Value, ToolOpenError> staged(const std::string& request, bool online = true) {
    const auto now = ridod::testing::to_instant(std::chrono::system_clock::now());
    // The online flag is passed through so that a test can repeat one request with and without a
    // connection.
    return run_tool_block_call(*world_.app, tools_.get(), main_page_caller, 3, digest_, online,
                               tools_request(request), now);
  }
  void sign_in() { world_.app->sessions->set({true, 7, 2}); }

  std::shared_ptr<ScriptedStages> stages_ = std::make_shared<ScriptedStages>();
  std::shared_ptr<CatalogueToolsState> tools_;
};

using Log = std::vector<std::string>;
const std::string install_request = R"({"name":"tool.install","args":{"toolId":"cleaner"}})";
const std::string open_request = R"({"name":"tool.open","args":{"toolId":"cleaner"}})";

TEST_F(StagedToolCalls, AnInstallRunsItsStagesInOrderAndHoldsTheSlotUntilItAnswers) {
  sign_in();
  auto answer = staged(install_request);
  ASSERT_TRUE(answer) << answer.error().message;
  // The version is the one verify returned, and changed is true because the installer ran.
  EXPECT_EQ(*answer, tools_request(R"({"installedVersion":"1.4.0","changed":true})"));
  // The release stands last, so the slot is still held while the result is verified.
  EXPECT_EQ(stages_->log, (Log{"prepare 1.0.0", "slot cleaner", "confirm", "run", "verify", "release"}));

  // Already serving: the first stage answers and nothing is taken.
  stages_->log.clear();
  stages_->serves = true;
  // The update is sent offline and still answers, since a tool that already serves needs no
  // download.
  answer = staged(R"({"name":"tool.update","args":{"toolId":"cleaner"}})", false);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, tools_request(R"({"installedVersion":"1.2.0","changed":false})"));
  EXPECT_EQ(stages_->log, (Log{"prepare 1.0.0"}));
}

// The gate needs both a sign-in and the agreement. An agreement that cannot be read is a different
// refusal, unavailable, because it says nothing about what the user chose.
TEST_F(StagedToolCalls, TheSignInAndAgreementGateStandsBeforeAnythingIsRegistered) {
  struct Row {
    bool signed_in;
    std::optional<bool> agreement;
    ToolOpenError expected;
  };
  const Row rows[] = {
      {false, true, {C::not_logged_in, "tool preparation requires sign-in and agreement"}},
      {true, false, {C::not_logged_in, "tool preparation requires sign-in and agreement"}},
      {true, std::nullopt, {C::unavailable, "Lanternhall home unavailable"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected.message + (row.signed_in ? " signed in" : " signed out"));
    // A signed-out row also clears the two numbers, so no account is left over from the row
    // before.
    world_.app->sessions->set({row.signed_in, row.signed_in ? 7u : 0u, row.signed_in ? 2u : 0u});
    stages_->agreement = row.agreement;
    stages_->log.clear();
    EXPECT_EQ(staged(install_request).error(), row.expected);
    // The gate stands between taking the slot and confirming: neither confirm nor run is logged,
    // and the slot is given back on refusal.
    EXPECT_EQ(stages_->log, (Log{"prepare 1.0.0", "slot cleaner", "release"}));
    // An open that installs passes the same gate; one that only starts
    // the tool does not need it.
    stages_->log.clear();
    stages_->plan = ToolOpenPlan::install;
    EXPECT_EQ(staged(open_request).error(), row.expected);
    // The open is stopped at the same point, after begin_open has handed over its slot and before
    // confirm.
    EXPECT_EQ(stages_->log, (Log{"begin gta6", "release"}));
    stages_->log.clear();
    stages_->plan = ToolOpenPlan::launch;
    // The sign-in and agreement of the row are unchanged, so even the signed-out row starts the
    // tool when nothing has to be installed.
    auto opened = staged(open_request);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, tools_request(R"({"outcome":"handedOff"})"));
    EXPECT_EQ(stages_->log, (Log{"begin gta6", "launch", "watch", "release"}));
  }
}

TEST_F(StagedToolCalls, SigningOutWhileTheInstallerRunsCancelsTheLastStage) {
  sign_in();
  // The sign-out runs on the same thread as the run stage and returns. Since a sign-out waits for
  // an operation under the guard, the installer must run outside it, and the account has to be
  // checked again afterwards.
  stages_->while_running = [this] { world_.app->sessions->set({}); };
  EXPECT_EQ(staged(install_request).error(), (ToolOpenError{C::cancelled, "the account changed"}));
  // There is no verify after run: the check that follows the installer refuses, and the slot is
  // still released.
  EXPECT_EQ(stages_->log, (Log{"prepare 1.0.0", "slot cleaner", "confirm", "run", "release"}));
  // The same for an open: the tool is not started.
  sign_in();
  stages_->log.clear();
  // The hook is still set, so the account is signed out during this run as well. An update plan
  // goes through confirm and run, and the cancellation keeps launch out of the log.
  stages_->plan = ToolOpenPlan::update;
  EXPECT_EQ(staged(open_request).error(), (ToolOpenError{C::cancelled, "the account changed"}));
  EXPECT_EQ(stages_->log, (Log{"begin gta6", "confirm", "run", "release"}));
}

TEST_F(StagedToolCalls, AnOpenWhoseDownloadFailsOfflineSaysTheConnectionWasLost) {
  sign_in();
  const ToolOpenError failed{C::failed, "tool preparation failed verification or could not complete"};
  struct Row {
    bool in_download;
    bool online;
    ToolOpenError expected;
  };
  // Both conditions are needed to report a lost connection. A failed download while online, and an
  // offline failure outside the download, keep the error the stage gave.
  const Row rows[] = {
      {true, false, {C::offline, "connection lost during tool preparation"}},
      {true, true, failed},
      {false, false, failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.in_download) + std::to_string(row.online));
    stages_->log.clear();
    stages_->run_failure = ToolRunFailure{failed, row.in_download};
    EXPECT_EQ(staged(open_request, row.online).error(), row.expected);
    // The log is the same for each row: the connection changes how the failure is worded, not
    // which stages run.
    EXPECT_EQ(stages_->log, (Log{"begin gta6", "confirm", "run", "release"}));
  }
}

TEST_F(StagedToolCalls, AJoinedInstallIsWaitedForAndItsEndDecidesTheStart) {
  // Joining needs no sign-in: the install it waits for was admitted already.
  stages_->plan = ToolOpenPlan::join;
  // Nobody has signed in, and the open still succeeds.
  auto opened = staged(open_request);
  ASSERT_TRUE(opened) << opened.error().message;
  // The start is logged without "prepared", because the install was another request's work and
  // this open merely waited for it.
  EXPECT_EQ(stages_->log, (Log{"begin gta6", "join", "launch", "watch", "release"}));
  stages_->log.clear();
  stages_->joined_failure = ToolOpenError{C::cancelled, "tool preparation paused"};
  // The error of the joined install reaches the page unchanged, and the log below shows that the
  // tool is not started.
  EXPECT_EQ(staged(open_request).error(), (ToolOpenError{C::cancelled, "tool preparation paused"}));
  EXPECT_EQ(stages_->log, (Log{"begin gta6", "join", "release"}));
}

// What the page's tool requests answer and refuse with, as the front end's
// relay hands them on: recorded for its tests (tests/wire).
TEST_F(StagedToolCalls, TheAnswersAndRefusalsThePageIsHandedAreRecorded) {
  // An unexpected refusal records a failure and yields an empty value, so the remaining forms are
  // still gathered.
  const auto answered = [this](const std::string& request, bool online = true) {
    auto answer = staged(request, online);
    EXPECT_TRUE(answer) << request << ": " << (answer ? std::string() : answer.error().message);
    return answer ? *answer : json::Value();
  };
  // Returns the error in its written form, the object with code and message that the page is
  // handed.
  const auto refused = [this](const std::string& request, bool online = true) {
    auto answer = staged(request, online);
    EXPECT_FALSE(answer) << request;
    return answer ? json::Value() : write_tool_error(answer.error());
  };
  // Taken before the sign-in, since reading the state needs none; the next refusal depends on
  // there being none yet.
  const auto state = answered(R"({"name":"tool.state","args":{"toolId":"cleaner"}})");
  const auto not_logged_in = refused(install_request);
  sign_in();
  const auto installed = answered(install_request);
  stages_->serves = true;
  const auto serving = answered(R"({"name":"tool.update","args":{"toolId":"cleaner"}})");
  // Switched back before the opens, so the later install goes through its stages and does not stop
  // at the preparation.
  stages_->serves = false;
  stages_->plan = ToolOpenPlan::launch;
  const auto handed_off = answered(open_request);
  stages_->outcome = ToolOpenOutcome::running;
  const auto running = answered(open_request);
  stages_->plan = ToolOpenPlan::install;
  // The failure is marked as happening in the download, so the online flag alone makes the next
  // two requests differ: offline for the first, failed for the second.
  stages_->run_failure = ToolRunFailure{{C::failed, "tool preparation failed verification or could not complete"}, true};
  const auto offline = refused(open_request, false);
  const auto failed = refused(open_request, true);
  // The scripted failure has to go first, or the install would report it instead of the
  // cancellation.
  stages_->run_failure.reset();
  stages_->while_running = [this] { world_.app->sessions->set({}); };
  const auto cancelled = refused(install_request);
  // The hook is removed and the account signed in again, so the next refusal comes from the
  // unreadable agreement and not from the sign-out.
  stages_->while_running = nullptr;
  sign_in();
  stages_->agreement = std::nullopt;
  const auto unavailable = refused(install_request);
  // The last two refusals are requested within the chain, with the agreement still unreadable.
  // That does not affect them: an unregistered view and an unregistered tool are refused before a
  // stage runs. A changed answer makes the comparison with the checked-in record fail, and the
  // front end's tests rely on that record.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_tool")
                  .answer("state", state)
                  .answer("installed", installed)
                  .answer("alreadyServing", serving)
                  .answer("handedOff", handed_off)
                  .answer("running", running)
                  .error("notLoggedIn", not_logged_in)
                  .error("offline", offline)
                  .error("failed", failed)
                  .error("cancelled", cancelled)
                  .error("unavailable", unavailable)
                  .error("invalidParams", refused(R"({"name":"tool.open","args":{"toolId":"cleaner","view":"map"}})"))
                  .error("notPermitted", refused(R"({"name":"tool.state","args":{"toolId":"mapper"}})"))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::blocks
