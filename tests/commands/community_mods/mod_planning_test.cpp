// The pure rules of the mods operations: status rows, the integration
// gate, version order and planning over state values.
#include <gtest/gtest.h>

#include <thread>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/stored_files.hpp"
#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::mod_operations {
namespace {

namespace stdfs = std::filesystem;
using community_mods::ModAction;

// No test creates this folder. Entries and plans are tied together by the id that mod_root_id
// derives from it, and the tests that touch the disk use a temporary folder instead.
const stdfs::path root = "/games/VevidovORO";

// Builds a mod that passes the gate together with the ue4ss and context() values below: its
// runtime requirement and its build match theirs. Dependencies ask for version "1.0", the version
// given to each mod built here, so they match unless a test changes one. The folder defaults to
// the id, so two mods share a folder just when a test asks for it.
ModEntry mod(std::string id, std::vector<std::string> requires_ids = {}, std::string folder = {}) {
  ModEntry e;
  e.id = id;
  e.game = "pbz";
  e.name = id;
  e.version = "1.0";
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = folder.empty() ? id : folder;
  e.install.files = {{"Scripts/" + id + ".lua", crypto::sha256_hex(id), id.size()}};
  e.delivery_artifact = {"https://x/y.zip", std::string(64, 'a'), 10};
  e.runtime_requirements = {{"ue4ss", "3.0.1"}};
  e.builds = {"19000001"};
  for (auto& r : requires_ids) e.dependencies.push_back({r, "1.0", "required"});
  return e;
}

// Describes the mod as installed under the root above, with version, folder and receipt taken from
// the same value, so entry and catalogue agree unless a test alters one of them afterwards. The
// receipt is dereferenced unchecked, so the mod passed in has to be one that can be serialised.
Entry entry(const ModEntry& m, bool desired, bool applied) {
  Entry e;
  e.game = "pbz";
  e.install_id = community_mods::mod_root_id(root);
  e.mod_id = m.id;
  e.installed_version = m.version;
  e.desired_enabled = desired;
  e.applied_enabled = applied;
  e.receipt_id = *mod_transaction::serialize_mod_receipt(m);
  e.mod_folder = m.install.mod_folder;
  return e;
}

// The context in which nothing stands in a mod's way: consent is given and the build id is the one
// mod() lists. Tests take a copy and spoil a single value.
ModOperationContext context(bool running = false) {
  ModOperationContext c;
  c.consent = true;
  c.game_running = running;
  c.build_id = "19000001";
  return c;
}

// Equals the version mod() requires. The match is exact, as the gate test shows by refusing 3.0.2.
const Runtimes ue4ss = {{"ue4ss", "3.0.1"}};

// Each case resolves the rows of the whole mod list and then inspects one of them, because a row's
// state can depend on the other mods, on their entries and on the tools' mods.
TEST(ModRows, StatesAndReasonsTable) {
  const auto a = mod("alpha");
  const auto b = mod("beta", {"alpha"});
  const auto c = mod("gamma", {"beta"});
  struct Case {
    std::string name;
    std::vector<ModEntry> mods;
    std::vector<Entry> entries;
    ModOperationContext ctx;
    Runtimes runtimes;
    // Selects the row to inspect; the fields after it are what that row must show.
    std::string id;
    ModRowState state;
    std::optional<ModBlockReason> reason;
    std::vector<std::string> related;
  };
  // Closes a loop with beta, which needs alpha. The row of beta then names alpha as related and
  // leaves out beta itself.
  auto cycle_a = mod("alpha", {"beta"});
  auto incompatible_a = a;
  incompatible_a.incompatible_builds = {"19000001"};
  // The build must not stay on the supported list as well, or the case would have one build listed
  // both ways.
  incompatible_a.builds.clear();
  // Conflicts with alpha by its folder alone; neither mod declares the other.
  const auto same_folder = mod("delta", {}, "alpha");
  // A tool's game mod, installed from the tool's own folder into the
  // runtime's mod folder under the given name.
  const auto with_tool_mod = [](std::string folder_name) {
    auto c = context();
    // The path is joined from folder_name before the name is moved from. That order is guaranteed
    // because the elements of a braced list are evaluated left to right; as plain function
    // arguments the move could come first and leave the path without its last part.
    c.tool_mods.push_back(ToolMod{"trellan-mod", "/tools/Trellan/game-mod/" + folder_name, std::move(folder_name)});
    return c;
  };
  auto naming_the_tool = mod("alpha");
  // Names the tool's mod by id, so the conflict has to be found even when the folders differ.
  naming_the_tool.conflicts.push_back({"trellan-mod"});
  // Several rows fix which finding wins. A disabled mod stays disabled and merely carries the
  // gate's reason, and a missing build id gives unknown, not blocked. In the chain of three, alpha
  // fails on its build, which blocks beta, which in turn blocks gamma; gamma names beta, its
  // direct dependency, and not alpha where the trouble began.
  const std::vector<Case> cases = {
      {"not installed", {a}, {}, context(), ue4ss, "alpha", ModRowState::not_installed, std::nullopt, {}},
      {"applied and active", {a}, {entry(a, true, true)}, context(), ue4ss, "alpha", ModRowState::active, std::nullopt, {}},
      {"applied stays active while running", {a}, {entry(a, true, true)}, context(true), ue4ss, "alpha",
       ModRowState::active, std::nullopt, {}},
      {"not applied waits for the game", {a}, {entry(a, true, false)}, context(true), ue4ss, "alpha",
       ModRowState::pending, ModBlockReason::game_running, {}},
      {"disabled keeps the gate's reason", {a}, {entry(a, false, false)}, context(), {}, "alpha", ModRowState::disabled,
       ModBlockReason::not_integrated, {}},
      {"no consent", {a}, {entry(a, true, true)}, [] { auto c = context(); c.consent = false; return c; }(), ue4ss,
       "alpha", ModRowState::blocked, ModBlockReason::consent, {}},
      {"no build id", {a}, {entry(a, true, true)}, [] { auto c = context(); c.build_id.reset(); return c; }(), ue4ss,
       "alpha", ModRowState::unknown, ModBlockReason::unverified, {}},
      {"incompatible build", {incompatible_a}, {entry(incompatible_a, true, true)}, context(), ue4ss, "alpha",
       ModRowState::unsupported_build, ModBlockReason::incompatible, {}},
      {"a cycle", {cycle_a, b}, {entry(cycle_a, true, true), entry(b, true, true)}, context(), ue4ss, "beta",
       ModRowState::blocked, ModBlockReason::dependency_cycle, {"alpha"}},
      {"a disabled dependency", {a, b}, {entry(a, false, false), entry(b, true, true)}, context(), ue4ss, "beta",
       ModRowState::blocked, ModBlockReason::dependency_disabled, {"alpha"}},
      {"blocked dependencies block what needs them, pass by pass",
       {incompatible_a, b, c},
       {entry(incompatible_a, true, true), entry(b, true, true), entry(c, true, true)}, context(), ue4ss, "gamma",
       ModRowState::blocked, ModBlockReason::dependency_disabled, {"beta"}},
      {"same folder conflicts", {a, same_folder}, {entry(a, true, true), entry(same_folder, true, true)}, context(),
       ue4ss, "alpha", ModRowState::blocked, ModBlockReason::conflict, {"delta"}},
      {"a tool's mod in the same folder", {a}, {entry(a, true, true)}, with_tool_mod("alpha"), ue4ss, "alpha",
       ModRowState::blocked, ModBlockReason::conflict, {"trellan-mod"}},
      {"a tool's mod in another folder", {a}, {entry(a, true, true)}, with_tool_mod("beta"), ue4ss, "alpha",
       ModRowState::active, std::nullopt, {}},
      {"a tool's mod the mod names", {naming_the_tool}, {entry(naming_the_tool, true, true)}, with_tool_mod("beta"),
       ue4ss, "alpha", ModRowState::blocked, ModBlockReason::conflict, {"trellan-mod"}},
  };
  for (const auto& c : cases) {
    RowInputs in;
    in.mods = c.mods;
    in.root_entries = c.entries;
    in.runtimes = c.runtimes;
    in.context = c.ctx;
    const auto rows = resolve_mod_row_states(in);
    // The row is looked up by id, so the test does not depend on the order of the rows. The check
    // that follows must end the test, since the end iterator cannot be dereferenced.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const ModStatusRow& r) { return r.mod_id == c.id; });
    ASSERT_NE(row, rows.end()) << c.name;
    EXPECT_EQ(row->state, c.state) << c.name << ": " << mod_row_state_word(row->state);
    EXPECT_EQ(row->reason, c.reason) << c.name << ": " << (row->reason ? mod_block_reason_word(*row->reason) : "none");
    EXPECT_EQ(row->related_mod_ids, c.related) << c.name;
  }
}

// With nothing but the id set, this shows how absent values are written: as null, never left out,
// and an empty list as []. The comparison covers the whole text, so adding, dropping or moving a
// key fails it.
TEST(ModRows, RowTextKeepsItsKeyOrder) {
  ModStatusRow row;
  row.mod_id = "alpha";
  EXPECT_EQ(write_mod_status_rows_text({row}),
            R"([{"modId":"alpha","installedVersion":null,"desiredEnabled":false,"appliedEnabled":false,)"
            R"("pendingAction":null,"state":"notInstalled","reason":null,"relatedModIds":[],)"
            R"("compatibility":"unverified","unverifiedOverride":false,"hasUpdate":false,"osCode":null}])");
}

// Parts compare as numbers, so 2.10.4 is above 2.9.9, but a missing part is not taken as zero:
// "1.2" sorts below "1.2.0". A leading plus sign changes nothing, and a text with a suffix such as
// "-beta" has no place in this order.
TEST(ModVersions, DottedDecimalOrderAndTheGate) {
  EXPECT_EQ(compare_dotted_versions("1.2", "1.2.0"), -1);
  EXPECT_EQ(compare_dotted_versions("2.10.4", "2.9.9"), 1);
  EXPECT_EQ(compare_dotted_versions("+2.10.4", "2.10.4"), 0);
  EXPECT_FALSE(compare_dotted_versions("2.10-beta", "2.10"));
  auto needs_newer = mod("alpha");
  // This minimum and the next lie just above and not above the program's own version, which the
  // gate uses when no version is passed. Raising the program's version to 2.10.5 would make this
  // expectation fail.
  needs_newer.min_lanternhall = "2.10.5";
  EXPECT_EQ(check_mod_integration_gate(needs_newer, ue4ss), ModBlockReason::needs_lanternhall_update);
  needs_newer.min_lanternhall = "2.10.4";
  EXPECT_EQ(check_mod_integration_gate(needs_newer, ue4ss), std::nullopt);
  // The minimum is met by now, so the refusal comes from the runtime: 3.0.2 is newer than the
  // required 3.0.1 and still does not satisfy it.
  EXPECT_EQ(check_mod_integration_gate(needs_newer, {{"ue4ss", "3.0.2"}}), ModBlockReason::not_integrated);
}

// The program-version gate passes a mod only when its minimum compares
// with the program's version and is not above it; a minimum (or a program
// version) that cannot be compared is refused like a higher one, with the
// gate's own word.
TEST(ModVersions, TheProgramVersionGatePassesOnlyAComparableMinimumNotAboveTheProgram) {
  struct Case {
    std::string name;
    // No value means the mod sets no minimum and passes; an empty text is a minimum that cannot be
    // compared and is refused.
    std::optional<std::string> minimum;
    std::string program;
    bool passes;
  };
  // The first differing part decides, so 1.99.99 passes however large its later parts are. The
  // minimum "2.10.4-rc" is refused for its suffix, whatever its numbers say. The last row is the
  // reason for the program column: a program version that does not compare can be tried just by
  // passing one in.
  const std::vector<Case> cases = {
      {"no minimum", std::nullopt, std::string(program_version), true},
      {"a lower minimum", "2.9.9", std::string(program_version), true},
      {"a lower major", "1.99.99", std::string(program_version), true},
      {"the program's own version", std::string(program_version), std::string(program_version), true},
      {"a higher patch", "2.10.5", std::string(program_version), false},
      {"a higher major", "3.0.0", std::string(program_version), false},
      {"a minimum with a pre-release", "2.10.4-rc", std::string(program_version), false},
      {"a minimum of words", "two.ten.four", std::string(program_version), false},
      {"an empty minimum", "", std::string(program_version), false},
      {"a program version that does not compare", "2.10.4", "2.10.4-dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mod("alpha");
    m.min_lanternhall = c.minimum;
    // The version is handed over explicitly here, in contrast to the calls in the test above.
    const auto gate = check_mod_integration_gate(m, ue4ss, c.program);
    if (c.passes) {
      // The streamed text is evaluated when the comparison has failed, and then the gate does hold
      // a reason, so the dereference is valid.
      EXPECT_EQ(gate, std::nullopt) << mod_block_reason_word(*gate);
    } else {
      ASSERT_TRUE(gate);
      EXPECT_EQ(mod_block_reason_word(*gate), "needsLanternhallUpdate");
    }
  }
}

// Semantic Versioning 2.0.0 decides whether the catalogue offers an
// update; a text that is no such version offers none and says so once.
TEST(ModVersions, TheCatalogueIsNewerInSemanticVersionOrder) {
  struct Case {
    std::string installed;
    std::string offered;
    bool newer;
    bool skipped;
  };
  // The rows with 1.10.0 and beta.11 would turn out wrong if numbers were compared as text. The
  // pair of twenty and twenty-one digits does not fit in 64 bits, so the numbers cannot go through
  // a plain integer type. Build metadata after a plus sign makes neither version newer. The last
  // six rows are malformed on one side: two parts, a leading zero, an empty suffix or a "v" in
  // front.
  const std::vector<Case> cases = {
      {"1.2.0", "1.10.0", true, false},
      {"1.2.0", "1.2.0-beta", false, false},
      {"1.2.0-beta", "1.2.0", true, false},
      {"1.9.0-rc.1", "2.0.0", true, false},
      {"2.0.0", "1.9.0-rc.1", false, false},
      {"1.0.0", "1.0.0+build5", false, false},
      {"1.0.0+build5", "1.0.0", false, false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true, false},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true, false},
      {"1.0.0-alpha.beta", "1.0.0-beta", true, false},
      {"1.0.0-beta.2", "1.0.0-beta.11", true, false},
      {"1.0.0-beta.11", "1.0.0-rc.1", true, false},
      {"1.0.0", "1.0.0", false, false},
      {"99999999999999999999.0.0", "100000000000000000000.0.0", true, false},
      {"1.2", "1.2.0", false, true},
      {"1.2.0", "01.3.0", false, true},
      {"1.2.0", "1.3.0-01", false, true},
      {"1.2.0", "1.3.0-", false, true},
      {"1.2.0", "1.3.0+", false, true},
      {"1.2.0", "v1.3.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " -> " + c.offered);
    ::testing::internal::CaptureStderr();
    // Has to run between the start of the capture and its end, and once, since the number of log
    // lines is counted below.
    EXPECT_EQ(is_catalog_version_newer(c.installed, c.offered), c.newer);
    // Ends the capture as well as reading it. This comes before the branch so that the next row
    // can start a capture of its own; GoogleTest does not allow two at once.
    const auto err = ::testing::internal::GetCapturedStderr();
    if (c.skipped) {
      // Stops after the last colon, which leaves the wording of the cause open while both versions
      // must appear unchanged.
      const std::string head =
          "[mods] version comparison skipped: installed=" + c.installed + ", catalog=" + c.offered + ": ";
      EXPECT_TRUE(err.starts_with(head)) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Plans a request against the fixed root and the matching runtime, with a home folder that is gone
// once the function returns. The inputs keep a pointer to the request, not a copy; passing a
// temporary such as the result of confirmed_request works because it lives until the end of the
// caller's full expression.
Result<ModOperationPlan, RuntimeStatus> plan(const ModOperationRequest& request, std::vector<Entry> state,
                                             std::vector<ModEntry> catalogue, ModOperationContext ctx = context()) {
  testing::TempDir home;
  PlanInputs in;
  in.game = "pbz";
  in.root = root;
  in.state = std::move(state);
  in.catalogue = std::move(catalogue);
  in.request = &request;
  in.context = ctx;
  in.runtimes = ue4ss;
  return plan_mod_operation(in, home.path());
}

// A status without a message becomes an empty text, so a comparison fails cleanly and nothing is
// dereferenced.
std::string message_of(const RuntimeStatus& s) { return s.detail.message.value_or(""); }

TEST(ModPlanning, InstallTakesRequiredDependenciesFirst) {
  const auto a = mod("alpha");
  const auto b = mod("beta", {"alpha"});
  ModOperationRequest install;
  install.kind = RequestKind::install;
  install.mod_ids = {"beta"};
  // Beta alone is asked for; alpha joins the plan because beta requires it and precedes beta in
  // both the installs and the changed ids.
  auto planned = plan(confirmed_request(install, {}), {}, {a, b});
  ASSERT_TRUE(planned) << planned.error().display();
  ASSERT_EQ(planned->installs.size(), 2u);
  EXPECT_EQ(planned->installs[0].id, "alpha");
  EXPECT_EQ(planned->changed, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(planned->next.back().pending_action, ModAction::install);

  auto no_consent = context();
  // Without consent the message is the bare word, while the missing mod further down is reported
  // as JSON with the ids concerned.
  no_consent.consent = false;
  auto refused = plan(install, {}, {a, b}, no_consent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "consent");
  install.mod_ids = {"missing"};
  auto missing = plan(install, {}, {a});
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error()), R"({"reason":"dependencyMissing","relatedModIds":["missing"]})");
}

// Beta depends on alpha and both are switched on, so turning alpha off concerns beta too. Cascade
// has three settings: unset makes the planner refuse and name the dependents, true takes them
// along, and false acts on alpha alone and leaves beta switched on.
TEST(ModPlanning, SwitchingOffAndRemovingTable) {
  const auto a = mod("alpha");
  const auto b = mod("beta", {"alpha"});
  const std::vector<Entry> state = {entry(a, true, true), entry(b, true, true)};
  struct Case {
    std::string name;
    RequestKind kind;
    std::optional<bool> cascade;
    std::string expected_failure;
    std::vector<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"a dependent asks for the cascade", RequestKind::set_enabled, std::nullopt,
       R"({"reason":"dependencyDisabled","relatedModIds":["beta"]})", {}},
      {"the cascade switches both", RequestKind::set_enabled, true, "", {"alpha", "beta"}},
      {"no cascade leaves the dependent", RequestKind::remove, false, "", {"alpha"}},
      {"remove all", RequestKind::remove_all, std::nullopt, "", {"alpha", "beta"}},
  };
  for (const auto& c : cases) {
    // The request does not say on or off, so the set_enabled rows rely on the default of
    // ModOperationRequest being a switch-off.
    ModOperationRequest request;
    request.kind = c.kind;
    request.mod_id = "alpha";
    request.cascade = c.cascade;
    auto planned = plan(request, state, {a, b});
    // A failure text in the row means that the plan must be refused; an empty one means that it
    // must succeed.
    if (!c.expected_failure.empty()) {
      ASSERT_FALSE(planned) << c.name;
      EXPECT_EQ(message_of(planned.error()), c.expected_failure) << c.name;
      continue;
    }
    ASSERT_TRUE(planned) << c.name << ": " << planned.error().display();
    EXPECT_EQ(planned->changed, c.changed) << c.name;
    for (const auto& e : planned->next) {
      // The expected state of an entry follows from the changed list: those named end up off, the
      // others stay on. That also covers the row in which beta keeps running without alpha.
      const bool switched = std::find(c.changed.begin(), c.changed.end(), e.mod_id) != c.changed.end();
      EXPECT_EQ(e.desired_enabled, !switched) << c.name << " " << e.mod_id;
      if (switched) {
        // Switching off and removing both clear the wish to have the mod enabled; the removal mark
        // is what tells them apart.
        EXPECT_EQ(e.remove_requested, c.kind != RequestKind::set_enabled) << c.name;
      }
    }
    const auto applied = applied_state(planned->next, "pbz", community_mods::mod_root_id(root), false);
    const bool removal = c.kind != RequestKind::set_enabled;
    // Applying the plan drops the entries marked for removal. Removing alpha leaves 2 - 1 = 1
    // entry and removing all leaves 2 - 2 = 0, while a switched-off mod keeps its entry and the
    // count stays at 2.
    EXPECT_EQ(applied.size(), removal ? 2 - c.changed.size() : 2u) << c.name;
  }
  // A disable wrapped with a replace list is refused.
  ModOperationRequest off;
  off.kind = RequestKind::set_enabled;
  off.mod_id = "alpha";
  auto wrapped = plan(confirmed_request(off, {"x"}), state, {a, b});
  ASSERT_FALSE(wrapped);
  // The refusal lists no related ids, not even the "x" that was sent along.
  EXPECT_EQ(message_of(wrapped.error()), R"({"reason":"conflictChanged","relatedModIds":[]})");
}

// Only a mod the game has counts as taken out of it: one applied before
// and, in the planned state, gone, marked for removal or switched off.
TEST(ModPlanning, WhatTakesAModTheGameHasOutOfIt) {
  const auto a = mod("alpha");
  const auto b = mod("beta");
  const auto root_id = community_mods::mod_root_id(root);
  auto removed = entry(a, false, true);
  removed.remove_requested = true;
  // Has the mod id of alpha but belongs to another folder, so the root id alone tells the two
  // apart.
  auto elsewhere = entry(a, true, true);
  elsewhere.install_id = community_mods::mod_root_id("/games/Other");
  struct Case {
    std::string name;
    std::vector<Entry> current;
    std::vector<Entry> next;
    bool takes_out;
  };
  // The switched-off row still has its applied flag set in the planned state, so the answer must
  // come from what is wanted, not from what is applied so far. An entry that was never applied can
  // vanish without anything being taken out.
  const std::vector<Case> cases = {
      {"left as it was", {entry(a, true, true)}, {entry(a, true, true)}, false},
      {"switched off", {entry(a, true, true)}, {entry(a, false, true)}, true},
      {"marked for removal", {entry(a, true, true)}, {removed}, true},
      {"dropped from the state", {entry(a, true, true), entry(b, true, true)}, {entry(b, true, true)}, true},
      {"never reached the game", {entry(a, true, false)}, {}, false},
      {"another game folder's", {elsewhere}, {}, false},
      {"another mod switched on", {entry(a, true, true)}, {entry(a, true, true), entry(b, true, false)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takes_applied_mod_out(c.current, c.next, "pbz", root_id), c.takes_out) << c.name;
  }
}


// Which of the mods the runtime's marker lists leave the game with the
// planned state: every community mod no entry of this game folder wants
// switched on, in the marker's order and once each; a tool's mod stays.
TEST(ModPlanning, TheModsLeavingTheGameAreThoseNoEntryOfTheFolderWants) {
  const auto a = mod("alpha");
  const auto b = mod("beta");
  const auto root_id = community_mods::mod_root_id(root);
  // Left switched on, unlike the removed entry of the test above, so the removal mark by itself
  // must make the mod leave.
  auto removed = entry(a, true, true);
  removed.remove_requested = true;
  auto elsewhere = entry(a, true, true);
  elsewhere.install_id = community_mods::mod_root_id("/games/Other");
  // Keeps this folder's install id and changes the game alone, which shows that both have to match
  // for an entry to count.
  auto other_game = entry(a, true, true);
  other_game.game = "gta6";
  struct Case {
    std::string name;
    std::vector<Entry> next;
    std::vector<std::string> listed;
    std::vector<std::string> leaving;
  };
  // A community mod with no entry at all leaves, whereas the tool's mod stays although the state
  // is empty. In the row on order, beta is listed twice and reported once, at its first place, and
  // the tool's mod between the two is passed over.
  const std::vector<Case> cases = {
      {"switched on stays", {entry(a, true, true)}, {"alpha"}, {}},
      {"switched off leaves", {entry(a, false, true)}, {"alpha"}, {"alpha"}},
      {"marked for removal leaves", {removed}, {"alpha"}, {"alpha"}},
      {"no longer in the state leaves", {entry(b, true, true)}, {"alpha", "beta"}, {"alpha"}},
      {"wanted only in another game folder", {elsewhere}, {"alpha"}, {"alpha"}},
      {"wanted only by another game", {other_game}, {"alpha"}, {"alpha"}},
      {"a tool's mod stays", {}, {"trellan-map-mod"}, {}},
      {"the marker's order, once each",
       {entry(a, false, true), entry(b, false, true)},
       {"beta", "trellan-map-mod", "alpha", "beta"},
       {"beta", "alpha"}},
      {"nothing listed", {entry(a, false, true)}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_mods_leaving_the_game(c.next, "pbz", root_id, c.listed), c.leaving) << c.name;
  }
}
// Installing B, which conflicts with the enabled A that the enabled C
// needs: what must be confirmed is A with C, nothing else and never B.
TEST(ModConflictGate, TheReplaceListMustBeTheConflictWithItsDependents) {
  const auto a = mod("alpha");
  const auto c = mod("gamma", {"alpha"});
  // The conflict is declared on beta's side alone; alpha says nothing about it.
  auto b = mod("beta");
  b.conflicts.push_back({"alpha"});
  const auto free_mod = mod("delta");
  RowInputs planned;
  planned.mods = {a, b, c, free_mod};
  // Beta is wanted but not applied, as befits the mod being installed. Delta is unrelated and has
  // to come through untouched.
  planned.root_entries = {entry(a, true, true), entry(b, true, false), entry(c, true, true),
                          entry(free_mod, true, true)};
  planned.runtimes = ue4ss;
  planned.context = context();
  const std::string blocker_ac = R"({"reason":"conflictChanged","relatedModIds":["alpha","gamma"]})";
  // One more than the thousand that the last refused row is about.
  std::vector<std::string> too_many(1001, "alpha");
  struct Case {
    std::string name;
    std::vector<std::string> touched;
    std::vector<std::string> replace;
    std::optional<std::string> refusal;
  };
  // The expected answer is alpha with gamma, because replacing alpha takes away what gamma needs.
  // A list that is incomplete, too long or repetitive is answered with that pair. A list holding
  // something that is no community mod id is answered with the list itself, so the related ids are
  // then the ones sent in.
  const std::vector<Case> cases = {
      {"unconfirmed", {"beta"}, {}, blocker_ac},
      {"the conflict without its dependent", {"beta"}, {"alpha"}, blocker_ac},
      {"the very mod being installed", {"beta"}, {"alpha", "gamma", "beta"}, blocker_ac},
      {"a duplicate", {"beta"}, {"gamma", "alpha", "alpha"}, blocker_ac},
      {"not a mod id", {"beta"}, {"alpha", "Gamma!"},
       std::string(R"({"reason":"conflictChanged","relatedModIds":["alpha","Gamma!"]})")},
      {"a tool mod", {"beta"}, {"trellan-mod"},
       std::string(R"({"reason":"conflictChanged","relatedModIds":["trellan-mod"]})")},
      {"more than a thousand", {"beta"}, too_many, std::string()},
      {"confirmed in any order", {"beta"}, {"gamma", "alpha"}, std::nullopt},
      {"nothing turned on", {}, {}, std::nullopt},
  };
  const auto root_id = community_mods::mod_root_id(root);
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    // Stands for a plan just before the gate: its next state already has beta switched on, and the
    // touched mods are so far the changed ones too.
    ModOperationPlan p;
    p.next = planned.root_entries;
    p.touched = c_.touched;
    p.changed = c_.touched;
    p.replace = c_.replace;
    auto checked = check_mod_plan_conflicts(p, planned, "pbz", root_id);
    if (c_.refusal) {
      ASSERT_FALSE(checked);
      // An empty refusal text asks for the reason alone, as in the oversized list, whose related
      // ids are not pinned.
      if (!c_.refusal->empty()) {
        EXPECT_EQ(message_of(checked.error()), *c_.refusal);
      } else {
        EXPECT_TRUE(message_of(checked.error()).starts_with(R"({"reason":"conflictChanged")"));
      }
      continue;
    }
    ASSERT_TRUE(checked) << message_of(checked.error());
    for (const auto& e : p.next) {
      // After a confirmed replacement alpha and gamma are switched off, and beta and delta stay
      // on. With nothing touched, no entry may change even though alpha and beta still conflict.
      const bool replaced = !c_.touched.empty() && (e.mod_id == "alpha" || e.mod_id == "gamma");
      EXPECT_EQ(e.desired_enabled, !replaced) << e.mod_id;
    }
    if (!c_.touched.empty()) {
      // The replaced mods are added behind the touched one, alpha before gamma although the
      // request confirmed them the other way round.
      EXPECT_EQ(p.changed, (std::vector<std::string>{"beta", "alpha", "gamma"}));
    }
  }
}

// What the catalogue says now of an installed version stands; only the
// files and packages come from the receipt. Another version is the
// receipt's entirely, and a mod gone from the catalogue is kept.
TEST(ModPlanning, TheWorkingListKeepsTheCataloguesWordOnTheInstalledVersion) {
  // Differs from the receipt below in builds and conflicts, and the receipt differs in files and
  // package size, so each checked value shows which side it came from.
  auto listed = mod("alpha");
  listed.builds = {"19000002"};
  listed.conflicts.push_back({"beta"});
  auto receipt = mod("alpha");
  receipt.install.files = {{"Scripts/old.lua", crypto::sha256_hex("old"), 3}};
  receipt.delivery_artifact.size = 99;
  // The catalogue offers 1.0 of this mod while 0.9 is installed; the result must keep 0.9, since
  // the installed files belong to that version.
  auto older = mod("gamma");
  older.version = "0.9";
  const auto newer_listed = mod("gamma");
  const auto gone = mod("delta");
  const auto working = merge_mod_entries({listed, newer_listed}, {receipt, older, gone});
  // Two ids occur on both sides and are merged into one entry apiece, and delta comes from the
  // receipts alone, which makes three.
  ASSERT_EQ(working.size(), 3u);
  EXPECT_EQ(working[0].builds, listed.builds);
  EXPECT_EQ(working[0].conflicts.size(), 1u);
  ASSERT_EQ(working[0].install.files.size(), 1u);
  EXPECT_EQ(working[0].install.files[0].path, "Scripts/old.lua");
  EXPECT_EQ(working[0].delivery_artifact.size, 99u);
  EXPECT_EQ(working[1].version, "0.9");
  EXPECT_EQ(working[2].id, "delta");
}

TEST(ModOperationIds, DecimalAndNeverRepeated) {
  const auto first = make_mod_operation_id();
  const auto second = make_mod_operation_id();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("mods-"));
  // Tests the characters used, not their arrangement: the argument is a set made of the letters of
  // the prefix, the hyphen and the digits. The line above takes care of the prefix.
  EXPECT_EQ(first.find_first_not_of("mods-0123456789"), std::string::npos);
}

// Both refusals come before the operation proper starts: the first because the game runtime cannot
// be registered, the second because the slot is taken. The catalogue and running services are left
// unset, as neither refusal should need them.
TEST(ModDriver, EarlyRefusalsWriteNoRecordAndSendNoEvent) {
  testing::TempDir home;
  const auto game_root = home / "game";
  stdfs::create_directories(game_root);
  std::vector<std::string> events;
  ModServices services;
  // A usable data folder is supplied so that the missing failures folder at the end means that no
  // record was written, not that there was nowhere to put one.
  services.data_folder = [&]() -> Result<stdfs::path, std::string> { return home / "data"; };
  services.emit = [&](std::string_view event, json::Value) -> Result<void, std::string> {
    events.emplace_back(event);
    return ok;
  };
  services.register_game_runtime = []() -> Result<std::shared_ptr<void>, std::string> {
    return fail(std::string("工具正在安装或Lanternhall正在退出"));
  };
  ModOperationRequest remove_all;
  remove_all.kind = RequestKind::remove_all;
  auto refused = execute_community_mod_operation(services, "pbz", game_root, "mods-1-1-0", remove_all);
  ASSERT_FALSE(refused);
  // The service's text reaches the caller unchanged, together with the operation id the caller
  // passed in.
  EXPECT_EQ(refused.error().message, "工具正在安装或Lanternhall正在退出");
  EXPECT_EQ(refused.error().op_id, "mods-1-1-0");

  // A runtime request never waits: the slot held elsewhere refuses it.
  ModOperationRequest runtime;
  runtime.kind = RequestKind::runtime;
  {
    // Holds the slot until the closing brace. A request that waited for it here would hang the
    // test, as the same thread is the holder.
    auto held = mod_operation_slot().wait();
    auto busy = execute_community_mod_operation(services, "pbz", game_root, "mods-1-1-1", runtime);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, operation_busy_text);
    EXPECT_FALSE(mod_operation_slot().try_take());
  }
  // Shows that the refused request did not leave the slot taken. The guard returned here is a
  // temporary, so the slot is free again at the end of the statement.
  EXPECT_TRUE(mod_operation_slot().try_take());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(stdfs::exists(home / "data" / "mods" / "failures"));
}

TEST(ModDriver, TheSlotServesWaitersInArrivalOrder) {
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  {
    // Keeps the slot occupied while the three threads queue up; they are let through when this
    // block ends.
    auto first = mod_operation_slot().wait();
    for (int i = 0; i < 3; ++i) {
      // Read before the thread starts. Read afterwards, it could already include the new arrival,
      // and the loop below would wait for a change that never comes.
      const auto before = mod_operation_slot().arrivals();
      waiters.emplace_back([&, i] {
        auto guard = mod_operation_slot().wait();
        // Taken while the slot is still held, so the numbers are recorded in the order in which
        // the slot was granted. The mutex guards the vector itself.
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
      // Each waiter has taken its place before the next one starts.
      while (mod_operation_slot().arrivals() == before) std::this_thread::yield();
    }
  }
  // Must stay outside the block above: joining while the first guard is alive would wait for
  // threads that are waiting for that guard.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Alpha is in the catalogue but has no entry, so the update gets past the early checks and fails
// inside the operation. In contrast to the early refusals, this sends one event and leaves a
// record.
TEST(ModDriver, ABodyFailureIsRecordedAndAnnounced) {
  testing::TempDir home;
  const auto game_root = home / "game";
  stdfs::create_directories(game_root);
  std::vector<std::string> events;
  ModServices services;
  services.data_folder = [&]() -> Result<stdfs::path, std::string> { return home / "data"; };
  services.emit = [&](std::string_view event, json::Value) -> Result<void, std::string> {
    events.emplace_back(event);
    return ok;
  };
  services.catalogue = [](std::string_view) -> Result<std::optional<std::pair<std::vector<ModEntry>, bool>>, std::string> {
    return std::optional(std::pair{std::vector<ModEntry>{mod("alpha")}, false});
  };
  services.running = [](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> { return ok; };
  ModOperationRequest update;
  update.kind = RequestKind::update;
  update.mod_id = "alpha";
  auto failed = execute_community_mod_operation(services, "pbz", game_root, "mods-1-2-0",
                                                confirmed_request(update, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "notInstalled");
  EXPECT_EQ(events, (std::vector<std::string>{"game-files-changed"}));
  // The record is read back from disk, so writing and reading are tested together.
  auto record = community_mods::read_mods_failure_record(home / "data", "pbz", game_root);
  // Two conditions in one: the read succeeded, and there was a record to return.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->op_id, "mods-1-2-0");
  EXPECT_EQ((*record)->mod_ids, std::vector<std::string>{"alpha"});
  EXPECT_EQ((*record)->reason, "notInstalled");
  // Stamped to the millisecond: "YYYY-MM-DDTHH:MM:SS.mmmZ".
  EXPECT_EQ((*record)->at.size(), 24u) << (*record)->at;
  EXPECT_EQ((*record)->at.substr(19, 1), ".") << (*record)->at;

  // A failure whose op id no record can hold writes nothing: the record on
  // file stays as it was.
  auto unrecorded = execute_community_mod_operation(services, "pbz", game_root, std::string(161, '7'),
                                                    confirmed_request(update, {}));
  ASSERT_FALSE(unrecorded);
  auto kept = community_mods::read_mods_failure_record(home / "data", "pbz", game_root);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->op_id, "mods-1-2-0");
}

// What a failed operation's record holds, and what no record can hold.
TEST(ModDriver, AFailureRecordSortsFiltersAndBoundsItsIds) {
  struct Case {
    std::string name;
    std::string op_id;
    std::vector<std::string> affected;
    std::vector<std::string> related;
    std::vector<std::string> kept_affected;
    std::vector<std::string> kept_related;
    bool refused;
    // Rows that do not deal with the reason leave this and the next field out and get a valid word
    // for both.
    std::string reason = "conflict";
    std::string kept_reason = "conflict";
  };
  const std::string long_op(160, '1');
  const std::string long_reason(128, 'r');
  const std::vector<Case> cases = {
      {"sorted once", "mods-1", {"beta", "alpha", "beta"}, {}, {"alpha", "beta"}, {}, false},
      {"related in their order, each once, mod ids only", "mods-1", {"alpha"},
       {"zeta", "../up", "alpha", "zeta", "", "Bad Id", "beta"}, {"alpha"}, {"zeta", "alpha", "beta"}, false},
      {"an op id of 160 bytes", long_op, {"alpha"}, {}, {"alpha"}, {}, false},
      {"an op id of 161 bytes", long_op + "1", {"alpha"}, {}, {}, {}, true},
      {"no op id", "", {"alpha"}, {}, {}, {}, true},
      // A reason word no record reader takes is recorded as "failed".
      {"an empty reason", "mods-1", {"alpha"}, {}, {"alpha"}, {}, false, "", "failed"},
      {"a reason of 128 bytes", "mods-1", {"alpha"}, {}, {"alpha"}, {}, false, long_reason, long_reason},
      {"a reason of 129 bytes", "mods-1", {"alpha"}, {}, {"alpha"}, {}, false, long_reason + "r", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    community_mods::ModOperationError error;
    // Set so that the check below can show the rollback state passing into the record.
    error.rollback = community_mods::Rollback::partial;
    error.reason = c.reason;
    error.related_mod_ids = c.related;
    auto record = build_mod_failure_record(c.op_id, c.affected, error, "2026-01-31T08:09:10.123Z");
    if (c.refused) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().detail.message, failure_record_too_large_text);
      continue;
    }
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(record->op_id, c.op_id);
    EXPECT_EQ(record->mod_ids, c.kept_affected);
    EXPECT_EQ(record->related_mod_ids, c.kept_related);
    EXPECT_EQ(record->rollback, community_mods::Rollback::partial);
    EXPECT_EQ(record->reason, c.kept_reason);
    EXPECT_EQ(record->at, "2026-01-31T08:09:10.123Z");
  }
  // More ids than a record holds, affected or related.
  std::vector<std::string> many;
  // The condition includes the upper bound, so this makes 100001 ids, one more than fits. They are
  // all different, which matters because repeats would be removed and could bring the count under
  // the limit.
  for (int i = 0; i <= 100000; ++i) many.push_back("m" + std::to_string(i));
  community_mods::ModOperationError error;
  EXPECT_FALSE(build_mod_failure_record("mods-1", many, error, "t"));
  // Now the affected list is short and the related one too long, so the second limit is tested by
  // itself.
  error.related_mod_ids = many;
  auto related = build_mod_failure_record("mods-1", {"alpha"}, error, "t");
  ASSERT_FALSE(related);
  EXPECT_EQ(related.error().detail.message, failure_record_too_large_text);
  // Exactly as many as a record holds, of each.
  many.pop_back();
  // One id fewer leaves 100000, and both lists may be that long at the same time.
  error.related_mod_ids = many;
  EXPECT_TRUE(build_mod_failure_record("mods-1", many, error, "t"));
}

// A failure record's stamp always has three digits of milliseconds, cut
// from the moment and never rounded up into the next millisecond.
TEST(ModDriver, AFailureStampHasMilliseconds) {
  struct Case {
    std::string name;
    std::int64_t nanoseconds;
    std::string stamp;
  };
  // 1769846950 seconds after the epoch is 08:09:10 UTC on 31 January 2026. In nanoseconds that is
  // about 1.77e18, far beyond 32 bits but within a signed 64-bit value.
  constexpr std::int64_t at_08_09_10 = 1769846950LL * 1'000'000'000;
  // With 123'999'999 nanoseconds, rounding would give .124 where cutting gives .123. The row with
  // seven milliseconds checks the leading zeros, and the whole second checks that ".000" is still
  // written.
  const std::vector<Case> cases = {
      {"nanoseconds cut to milliseconds", at_08_09_10 + 330'654'055, "2026-01-31T08:09:10.330Z"},
      {"just below the next millisecond", at_08_09_10 + 123'999'999, "2026-01-31T08:09:10.123Z"},
      {"a whole second", at_08_09_10, "2026-01-31T08:09:10.000Z"},
      {"a few milliseconds", at_08_09_10 + 7'000'000, "2026-01-31T08:09:10.007Z"},
      {"the epoch", 0, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stamp_mod_failure_time(NanosecondInstant(std::chrono::nanoseconds(c.nanoseconds))), c.stamp);
  }
}

// A runtime pass that trips over a transaction an earlier operation left
// open keeps that operation's record; with none on file it writes its own.
TEST(ModDriver, ARuntimePassFailingOnAnEarlierTransactionKeepsThatOperationsRecord) {
  // Runs the same failure twice, with a record on file and without; the folders are new each time,
  // so the runs share nothing.
  for (const bool earlier_on_file : {true, false}) {
    SCOPED_TRACE(earlier_on_file);
    testing::TempDir home;
    const auto game_root = home / "game";
    const auto data = home / "data";
    stdfs::create_directories(game_root);
    ModServices services;
    services.data_folder = [&]() -> Result<stdfs::path, std::string> { return data; };
    services.catalogue = [](std::string_view)
        -> Result<std::optional<std::pair<std::vector<ModEntry>, bool>>, std::string> { return std::nullopt; };
    services.running = [](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> { return ok; };
    // The earlier operation's transaction cannot be read back.
    const auto folder = *mod_transaction::mod_transaction_dir(data, "pbz", game_root);
    // A lone brace is incomplete JSON, so the open transaction exists but cannot be parsed, and
    // the runtime pass fails on it.
    testing::write_bytes(folder / "active.json", "{");
    community_mods::LastFailure earlier;
    earlier.op_id = "mods-1-3-0";
    earlier.mod_ids = {"alpha"};
    earlier.rollback = community_mods::Rollback::partial;
    earlier.at = "2026-01-31T08:09:10.123Z";
    if (earlier_on_file) {
      // Written before the pass runs, under the same game and root the pass uses, since the record
      // is looked up by those.
      ASSERT_TRUE(community_mods::write_mods_failure_record(data, "pbz", game_root, earlier));
    }

    ModOperationRequest runtime;
    runtime.kind = RequestKind::runtime;
    auto failed = execute_community_mod_operation(services, "pbz", game_root, "mods-1-3-1", runtime);
    ASSERT_FALSE(failed);
    // The origin tells this failure from one the pass caused itself, and the choice of record
    // below goes with it.
    EXPECT_EQ(failed.error().origin, community_mods::TransactionOrigin::earlier_operation);
    auto record = community_mods::read_mods_failure_record(data, "pbz", game_root);
    ASSERT_TRUE(record && *record);
    if (earlier_on_file) {
      EXPECT_EQ((*record)->op_id, "mods-1-3-0");
      EXPECT_EQ((*record)->mod_ids, std::vector<std::string>{"alpha"});
      // The unchanged time shows that the record was left alone and not rewritten with the old id.
      EXPECT_EQ((*record)->at, earlier.at);
    } else {
      EXPECT_EQ((*record)->op_id, "mods-1-3-1");
      // A runtime request names no mods, so its own record has none to list.
      EXPECT_TRUE((*record)->mod_ids.empty());
      EXPECT_EQ((*record)->rollback, community_mods::Rollback::partial);
    }
  }
}

}  // namespace
}  // namespace ridod::mod_operations
