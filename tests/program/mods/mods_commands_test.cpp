// The ten mods commands as the program registers them, with the program's
// own services: the catalogue and the tools catalogue from the stand-in, the
// packages downloaded from its download service (a cut download resumed),
// real files in a temporary data folder and a real game folder.
#include "program/mods/mod_operations_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <future>
#include <span>
#include <thread>

#include <asio/post.hpp>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/runtime_fixture.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/mods_catalog/catalog_fixture.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "program/mods/mods_catalog_commands.hpp"
#include "shell/core/command_wiring.hpp"
#include "support/log_capture.hpp"
#include "support/maker_services/mod_packages.hpp"

namespace ridod::mod_operations {
namespace {

namespace maker = ridod::testing::maker;
namespace ss = signed_sources;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;

struct Answer {
  bool ok = false;
  json::Value value;
  // The reply object parsed from the answer's text.
  json::Value reply() const {
    if (!value.is_string()) return value;
    auto parsed = json::from_text<json::Value>(value.as_string());
    return parsed ? *parsed : json::Value();
  }
};

void write_accepted_consent(const stdfs::path& data) {
  const std::string at = "2026-12-15T21:06:05.123456700+00:00";
  ridod::testing::write_bytes(data / "consent-state.json",
                              R"({"upgrade260Checked":false,"accepted":{"version":"privacy-2026-12-08+terms-2026-11-30",)"
                              R"("at":")" + at + R"(","via":"login"}})");
  ridod::testing::write_bytes(data / "consent.json",
                              R"({"contract":1,"terms":"2026-11-30","scopes":["tools.prepare","tools.autoOpen",)"
                              R"("tools.capture","tools.gameMods","mods.community"],"consentedAt":")" + at + R"("})");
}

maker::MakerServices::Options stand_in() {
  auto o = mods_catalog::testing::stand_in_options(maker::ModsCatalogueLayouts::v1_only);
  o.tools_catalogue = true;
  return o;
}

class ModsCommands : public ::testing::Test {
protected:
  ModsCommands() {
    stdfs::create_directories(root_);
    ext_tools::ExtToolsServices services;
    services.catalogue.data_folder = [this]() -> Result<stdfs::path, std::string> { return data_; };
    services.catalogue.retry.pause = 0ms;
    tool_services_ = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));
    catalog_ = mods_catalog::make_mods_catalog_state(program::program_catalog_source_hooks(tools_, tool_services_));
    catalog_->load.retry.pause = 0ms;
    auto mods = std::make_shared<ModServices>(*program::program_mod_services(
        tools_, tool_services_, runtime_,
        [this](std::string_view event, json::Value payload) -> Result<void, std::string> {
          if (on_event_) on_event_(event, payload);
          if (refuse_progress_ && event == community_mods::mods_progress_event) {
            return fail(std::string("window gone"));
          }
          std::lock_guard lock(events_mutex_);
          events_.emplace_back(std::string(event), std::move(payload));
          return ok;
        }));
    mods->ledger_path = [this]() -> Result<stdfs::path, std::string> { return data_ / "install_ledger.json"; };
    mods->report = [this](std::string op, std::string code, std::string message, std::string, std::string) {
      std::lock_guard lock(events_mutex_);
      reports_.push_back(op + " " + code + " " + message);
    };
    EXPECT_TRUE(program::register_mods_catalog_commands(dispatcher_, catalog_, runtime_));
    EXPECT_TRUE(program::register_mods_commands(dispatcher_, mods, runtime_));
    program_ = mods;
  }

  // The game's runtime as the program's runtime services give it: a
  // profile with its allow-list, the cached package and a detected build.
  void with_runtime() {
    const auto package = dir_.path() / "cache" / "runtimes" / "ue4ss" / "3.0.1" / "runtime.zip";
    const auto profile = ridod::testing::write_pbz_ue4ss_runtime(package, R"({"allow":["main"]})");
    program_->runtime_profiles = [profile]() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
      return std::vector{profile};
    };
    program_->game_build = [](std::string_view, const stdfs::path&, const content_rules::RuntimeProfile&) {
      return GameBuild{true, std::string("19000001")};
    };
    program_->runtime_package = [package](const content_rules::RuntimeProfile&) -> Result<stdfs::path, std::string> {
      return package;
    };
    program_->running = [this](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> {
      if (!game_running_) return ok;
      RuntimeStatus s;
      s.state = RuntimeState::waiting;
      s.detail.reason = RuntimeBlockReason::game_running;
      return fail(s);
    };
  }
  stdfs::path in_game(std::string_view relative) const { return root_ / "Bin" / relative; }

  Answer call(std::string name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Answer{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    EXPECT_TRUE(dispatcher_.dispatch_command(CommandCall{std::move(name), std::move(*payload),
                                                         CallerInfo{"main", "ridod://localhost"}, resolver}));
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  std::string with_root(const std::string& rest = "") const {
    return R"({"game":"pbz","root":")" + root_.string() + "\"" + rest + "}";
  }

  void load_catalogues() {
    auto held = async::block_on(runtime_, ext_tools::load_tools_catalogue(*tools_, tool_services_->catalogue,
                                                                           ext_tools::CatalogueRefresh::from_network));
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(call("mods_catalog_load", R"({"game":"pbz","trigger":"startup"})").ok);
  }

  std::vector<community_mods::Entry> state() {
    auto read = community_mods::read_mods_state(data_);
    EXPECT_TRUE(read) << read.error().display();
    return read ? read->entries : std::vector<community_mods::Entry>{};
  }

  static const json::Value* row_of(const json::Value& reply, std::string_view id) {
    const auto* rows = reply.as_object().find("rows");
    if (rows == nullptr || !rows->is_array()) return nullptr;
    for (const auto& row : rows->as_array()) {
      if (row.as_object().find("modId")->as_string() == id) return &row;
    }
    return nullptr;
  }

  std::size_t events_named(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
  }

  maker::MakerServices services_{stand_in()};
  http::ScopedNetworkOverrides network_{services_.overrides()};
  ss::ScopedSignedSourceKeys keys_{
      ss::SignedSourceKeyTexts{services_.maker_key().public_key_base64(), services_.maker_key().public_key_base64()}};
  ridod::testing::TempDir dir_;
  stdfs::path data_ = dir_.path() / "data";
  stdfs::path root_ = dir_.path() / "games" / "VevidovORO";
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<ext_tools::ExtToolsState> tools_ = std::make_shared<ext_tools::ExtToolsState>();
  std::shared_ptr<const ext_tools::ExtToolsServices> tool_services_;
  std::shared_ptr<mods_catalog::ModsCatalogCommandState> catalog_;
  std::shared_ptr<ModServices> program_;
  std::atomic<bool> game_running_{false};
  // The shell refuses every progress update while set.
  std::atomic<bool> refuse_progress_{false};
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  std::vector<std::string> reports_;
  // Runs on each event as it is sent, before it is recorded.
  std::function<void(std::string_view event, const json::Value& payload)> on_event_;
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
};

TEST_F(ModsCommands, TheTableNamesEveryRegisteredBody) {
  // The fixture registers the catalogue and the operations, the whole mods
  // feature as the program does: every command of the feature has its body
  // and no other owner's command is claimed.
  const std::array owners{shell::CommandOwner::mods};
  std::vector<std::string> mismatches = shell::wiring_mismatches(dispatcher_, owners);
  for (const auto& name : mismatches) EXPECT_FALSE(name.starts_with("mods_")) << name;
  EXPECT_EQ(mismatches, std::vector<std::string>{});
  EXPECT_EQ(shell::command_owner("mods_status"), shell::CommandOwner::mods);
}

// The runtime's repair check settles a root's unfinished transaction only
// when the operation slot is free at once: held by another operation it
// answers busy without waiting; free, the recovery runs (here: nothing
// left) and the check may go on.
TEST_F(ModsCommands, TheRepairChecksSettlingNeverWaitsForTheSlot) {
  {
    auto held = mod_operation_slot().try_take();
    ASSERT_TRUE(held);
    auto busy = settle_root_mod_transaction(*program_, "pbz", root_);
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, RootSettle::busy);
  }
  auto settled = settle_root_mod_transaction(*program_, "pbz", root_);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, RootSettle::settled);
}

TEST_F(ModsCommands, InstallSwitchOffAndRemoveAllThroughTheCommands) {
  load_catalogues();
  write_accepted_consent(data_);

  const auto before = call("mods_status", with_root());
  ASSERT_TRUE(before.ok) << json::to_canonical_text(before.value);
  const auto status = before.reply();
  EXPECT_TRUE(status.as_object().find("lastFailure")->is_null());
  const auto* lantern = row_of(status, "lantern-lights");
  ASSERT_NE(lantern, nullptr) << before.value.as_string();
  EXPECT_EQ(lantern->as_object().find("state")->as_string(), "notInstalled");
  EXPECT_EQ(before.value.as_string().find(R"("rows":[{"modId":)"), before.value.as_string().find("\"rows\""));

  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto reply = installed.reply();
  EXPECT_TRUE(reply.as_object().find("opId")->as_string().starts_with("mods-"));
  ASSERT_EQ(state().size(), 1u);
  EXPECT_TRUE(state()[0].desired_enabled);
  // The files reach the game only through the runtime's own step.
  EXPECT_FALSE(state()[0].applied_enabled);
  EXPECT_TRUE(state()[0].pending);
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->as_object().find("desiredEnabled")->as_bool());
  EXPECT_FALSE(row->as_object().find("appliedEnabled")->as_bool()) << json::to_canonical_text(*row);
  const auto store = *community_mods::resolve_mod_store_dir(data_, "lantern-lights", maker::mod_package_version);
  EXPECT_EQ(ridod::testing::read_bytes(store / "Scripts" / "main.lua"), "main of lantern-lights");
  EXPECT_FALSE(stdfs::exists(data_ / "mods" / "transactions" /
                             ("pbz-" + community_mods::mod_root_id(root_))));
  EXPECT_GE(events_named("game-files-changed"), 1u);
  EXPECT_GE(events_named("mods://progress"), 1u);

  // An install still on its way counts as no legacy mod.
  const auto count = call("mods_legacy_pbz_count", "{}");
  ASSERT_TRUE(count.ok);
  EXPECT_EQ(count.value, json::Value(std::uint64_t{0}));

  const auto removed = call("mods_remove_all", with_root());
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(store));

  // Switching off an install that never reached the game cancels it.
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  ASSERT_EQ(state().size(), 1u);
  const auto off = call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])"));
  ASSERT_TRUE(off.ok) << json::to_canonical_text(off.value);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(store));
  EXPECT_EQ(off.reply().as_object().find("changedModIds")->as_array().size(), 1u);
}

TEST_F(ModsCommands, RefusalsCarryTheOperationAndTheFailureRecordCanBeDismissed) {
  load_catalogues();
  write_accepted_consent(data_);
  struct Case {
    std::string command;
    std::string args;
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"mods_install", with_root(R"(,"modIds":[],"replace":[])"), "Mod 标识无效", "failed"},
      {"mods_install", with_root(R"(,"modIds":["lantern-mod"],"replace":[])"), "Mod 标识无效", "failed"},
      {"mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":["x"])"),
       R"({"reason":"conflictChanged","relatedModIds":[]})", "conflictChanged"},
      {"mods_status", R"({"game":"PBZ","root":")" + root_.string() + "\"}", "Mod 游戏或目录无效", "failed"},
      {"mods_status", R"({"game":"pbz","root":")" + (root_ / "gone").string() + "\"}", "Mod 游戏目录不存在", "failed"},
      {"mods_update", with_root(R"(,"modId":"lantern-lights")"), "notInstalled", "notInstalled"},
  };
  std::string last_op;
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.command << " " << c.args;
    const auto& error = answer.value.as_object();
    EXPECT_EQ(error.find("message")->as_string(), c.message) << c.args;
    EXPECT_EQ(error.find("reason")->as_string(), c.reason) << c.args;
    EXPECT_TRUE(error.find("opId")->as_string().starts_with("mods-")) << c.args;
    last_op = error.find("opId")->as_string();
  }
  // Refusals are reported, except those the player answers.
  {
    std::lock_guard lock(events_mutex_);
    EXPECT_EQ(reports_, (std::vector<std::string>{"mods.install failed Mod 操作失败 id=",
                                                  "mods.install failed Mod 操作失败 id=lantern-mod",
                                                  "mods.update notInstalled Mod 操作失败 id=lantern-lights"}));
  }
  // Only the update reached the operation: its failure is on record.
  const auto status = call("mods_status", with_root()).reply();
  const auto* failure = status.as_object().find("lastFailure");
  ASSERT_TRUE(failure->is_object()) << json::to_canonical_text(status);
  EXPECT_EQ(failure->as_object().find("opId")->as_string(), last_op);
  const auto other = call("mods_dismiss_failure", with_root(R"(,"opId":"mods-1-2-3")"));
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(other.reply().as_object().find("dismissed")->as_bool(), false);
  const auto dismissed = call("mods_dismiss_failure", with_root(R"(,"opId":")" + last_op + "\""));
  ASSERT_TRUE(dismissed.ok);
  EXPECT_EQ(dismissed.reply().as_object().find("dismissed")->as_bool(), true);
  EXPECT_TRUE(call("mods_status", with_root()).reply().as_object().find("lastFailure")->is_null());
}

TEST_F(ModsCommands, AReceiptOfAnotherVersionGameOrFolderDoesNotStandForTheStatesEntry) {
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  const auto installed = *community_mods::read_mods_state(data_);
  ASSERT_EQ(installed.entries.size(), 1u);
  // Each row changes one field the sound receipt must agree with: the
  // entry's version or folder, or the receipt itself, a sound receipt of
  // the same mod written for another game and named by the entry.
  const auto receipt_for_game = [this](community_mods::Entry& e, const std::string& game) {
    auto receipt = mod_transaction::read_verified_mod_receipt(data_, e.receipt_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    receipt->game = game;
    auto id = mod_transaction::serialize_mod_receipt(*receipt);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(mod_transaction::write_mod_receipt(data_, *id, *receipt));
    e.receipt_id = *id;
  };
  const std::vector<std::pair<std::string, std::function<void(community_mods::Entry&)>>> cases = {
      {"version", [](community_mods::Entry& e) { e.installed_version = "0.0.1"; }},
      {"game", [&](community_mods::Entry& e) { receipt_for_game(e, "lostark"); }},
      {"folder", [](community_mods::Entry& e) { e.mod_folder = "OtherFolder"; }},
  };
  for (const auto& [field, change] : cases) {
    auto changed = installed;
    ASSERT_NO_FATAL_FAILURE(change(changed.entries[0])) << field;
    ASSERT_TRUE(mod_transaction::read_verified_mod_receipt(data_, changed.entries[0].receipt_id))
        << field << ": the receipt the entry names is sound";
    ASSERT_TRUE(community_mods::write_mods_state(changed, data_)) << field;
    const auto off = call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])"));
    ASSERT_FALSE(off.ok) << field;
    EXPECT_EQ(off.value.as_object().find("message")->as_string(), "Mod 回执作用域不符") << field;
    // Nothing moved: the state is the one written, the stored copy is kept.
    ASSERT_EQ(state().size(), 1u) << field;
    EXPECT_EQ(state()[0].installed_version, changed.entries[0].installed_version) << field;
    // Nor does the status show the mod as installed on that receipt: its
    // row is gone or shown failed, never active at any version.
    const auto status = call("mods_status", with_root());
    ASSERT_TRUE(status.ok) << field << ": " << json::to_canonical_text(status.value);
    const auto reply = status.reply();
    if (const auto* row = row_of(reply, "lantern-lights")) {
      EXPECT_EQ(row->as_object().find("state")->as_string(), "blocked") << field << ": " << json::to_canonical_text(*row);
      EXPECT_EQ(row->as_object().find("reason")->as_string(), "failed") << field;
    }
  }
  EXPECT_TRUE(stdfs::exists(*community_mods::resolve_mod_store_dir(data_, "lantern-lights", maker::mod_package_version)));
  // The entry's own receipt matches again once the state says what it holds.
  ASSERT_TRUE(community_mods::write_mods_state(installed, data_));
  EXPECT_TRUE(call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])")).ok);
}

// One mod whose receipt or stored copy no longer stands for its entry is
// shown on its own; the status of the other mods is not refused with it.
TEST_F(ModsCommands, AModWithADamagedReceiptOrStoreLeavesTheOtherRowsAsTheyWere) {
  load_catalogues();
  write_accepted_consent(data_);
  const auto installed =
      call("mods_install", with_root(R"(,"modIds":["lantern-lights","picture-faults"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto before = call("mods_status", with_root());
  ASSERT_TRUE(before.ok);
  const auto before_reply = before.reply();
  const auto* lantern_before = row_of(before_reply, "lantern-lights");
  ASSERT_NE(lantern_before, nullptr);
  const auto lantern_text = json::to_canonical_text(*lantern_before);
  const auto entries = state();
  ASSERT_EQ(entries.size(), 2u);
  const auto receipt = *mod_transaction::mod_receipt_path(
      data_, entries[0].mod_id == "picture-faults" ? entries[0].receipt_id : entries[1].receipt_id);
  ASSERT_TRUE(stdfs::exists(receipt));

  // The stored copy changed: shown blocked as failed by its receipt.
  const auto store = *community_mods::resolve_mod_store_dir(data_, "picture-faults", maker::mod_package_version);
  ridod::testing::write_bytes(store / "Scripts" / "main.lua", "changed outside");
  auto after = call("mods_status", with_root());
  ASSERT_TRUE(after.ok) << json::to_canonical_text(after.value);
  auto reply = after.reply();
  const auto* lantern = row_of(reply, "lantern-lights");
  ASSERT_NE(lantern, nullptr);
  EXPECT_EQ(json::to_canonical_text(*lantern), lantern_text);
  const json::Value* faults = row_of(reply, "picture-faults");
  ASSERT_NE(faults, nullptr);
  EXPECT_EQ(faults->as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(faults->as_object().find("reason")->as_string(), "failed");
  EXPECT_TRUE(faults->as_object().find("desiredEnabled")->as_bool());
  EXPECT_FALSE(faults->as_object().find("appliedEnabled")->as_bool());

  // The receipt unreadable too: still shown failed, by the catalogue's
  // name, so that the player can remove it.
  ridod::testing::write_bytes(receipt, "{");
  after = call("mods_status", with_root());
  ASSERT_TRUE(after.ok) << json::to_canonical_text(after.value);
  reply = after.reply();
  lantern = row_of(reply, "lantern-lights");
  ASSERT_NE(lantern, nullptr);
  EXPECT_EQ(json::to_canonical_text(*lantern), lantern_text);
  faults = row_of(reply, "picture-faults");
  ASSERT_NE(faults, nullptr) << after.value.as_string();
  EXPECT_EQ(faults->as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(faults->as_object().find("reason")->as_string(), "failed");
  EXPECT_TRUE(faults->as_object().find("desiredEnabled")->as_bool());
  EXPECT_EQ(faults->as_object().find("installedVersion")->as_string(), maker::mod_package_version);
  // The state file is only read.
  EXPECT_EQ(state().size(), 2u);
}

// A mod whose receipt is damaged is set aside: the other mods of the game
// folder still change and the runtime's pass still places them, the damaged
// one staying in the game exactly as it was (the player's edit with it)
// until its own removal takes it out; switching it alone off is refused.
TEST_F(ModsCommands, AGameFolderWithOneDamagedReceiptStillChangesItsOtherModsAndRemovesTheDamagedOne) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights","picture-faults"],"replace":[])")).ok);
  const auto entries = state();
  ASSERT_EQ(entries.size(), 2u);
  const auto& faults = entries[0].mod_id == "picture-faults" ? entries[0] : entries[1];
  const auto& lantern = entries[0].mod_id == "picture-faults" ? entries[1] : entries[0];
  ASSERT_TRUE(faults.applied_enabled && lantern.applied_enabled);
  const auto faults_file = in_game("ue4ss/Mods/" + faults.mod_folder + "/Scripts/main.lua");
  const auto lantern_file = in_game("ue4ss/Mods/" + lantern.mod_folder + "/Scripts/main.lua");
  ridod::testing::write_bytes(faults_file, "the player's edit");
  const auto receipt = *mod_transaction::mod_receipt_path(data_, faults.receipt_id);
  ridod::testing::write_bytes(receipt, "{");
  const auto faults_entry = [&]() -> std::optional<community_mods::Entry> {
    for (const auto& e : state()) {
      if (e.mod_id == "picture-faults") return e;
    }
    return std::nullopt;
  };
  const auto still_in_game = [&] {
    EXPECT_EQ(ridod::testing::read_bytes(faults_file), "the player's edit");
    EXPECT_NE(ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt")).find(faults.mod_folder + " : 1"),
              std::string::npos);
    const auto kept = faults_entry();
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->applied_enabled);
    EXPECT_TRUE(kept->desired_enabled);
  };

  const auto off = call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])"));
  ASSERT_TRUE(off.ok) << json::to_canonical_text(off.value);
  EXPECT_FALSE(stdfs::exists(lantern_file));
  still_in_game();

  const auto on = call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":true,"replace":[])"));
  ASSERT_TRUE(on.ok) << json::to_canonical_text(on.value);
  EXPECT_EQ(ridod::testing::read_bytes(lantern_file), "main of lantern-lights");
  still_in_game();

  ModOperationRequest pass;
  pass.kind = RequestKind::runtime;
  const auto repaired = execute_community_mod_operation(*program_, "pbz", root_, make_mod_operation_id(), pass);
  ASSERT_TRUE(repaired) << repaired.error().message;
  still_in_game();

  const auto alone = call("mods_set_enabled", with_root(R"(,"modId":"picture-faults","enabled":false,"replace":[])"));
  ASSERT_FALSE(alone.ok);
  still_in_game();

  const auto removed = call("mods_remove", with_root(R"(,"modId":"picture-faults")"));
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  EXPECT_FALSE(faults_entry().has_value());
  EXPECT_FALSE(stdfs::exists(faults_file));
  EXPECT_FALSE(stdfs::exists(receipt));
  EXPECT_EQ(ridod::testing::read_bytes(lantern_file), "main of lantern-lights");
  ASSERT_TRUE(call("mods_remove", with_root(R"(,"modId":"lantern-lights")")).ok);
  EXPECT_TRUE(state().empty());
}

// A commit that went through is a success even when the state cannot be
// read back right after it: the answer carries the planned rows.
TEST_F(ModsCommands, AStateUnreadableRightAfterTheCommitStillAnswersTheCommittedInstall) {
  load_catalogues();
  write_accepted_consent(data_);
  on_event_ = [this](std::string_view event, const json::Value& payload) {
    if (event != community_mods::mods_progress_event) return;
    if (payload.as_object().find("stage")->as_string() != "installing") return;
    ridod::testing::write_bytes(community_mods::mods_state_path(data_), "{");
  };
  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  on_event_ = nullptr;
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto reply = installed.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->as_object().find("desiredEnabled")->as_bool());
  EXPECT_TRUE(reply.as_object().find("lastFailure")->is_null());
  EXPECT_TRUE(stdfs::exists(*community_mods::resolve_mod_store_dir(data_, "lantern-lights", maker::mod_package_version)));
}

// An install this program's version or the game's runtime cannot carry is
// refused before anything is downloaded, stored or recorded.
TEST_F(ModsCommands, AnInstallPastTheVersionOrRuntimeGateIsRefusedBeforeAnyDownload) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  struct Case {
    std::string name;
    std::string mod;
    std::string runtime_version;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"needs a newer program", "future-tweaks", "3.0.1", "needsLanternhallUpdate"},
      {"another runtime version", "lantern-lights", "3.0.2", "notIntegrated"},
  };
  const auto profiles = program_->runtime_profiles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program_->runtime_profiles = [profiles, v = c.runtime_version]()
        -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
      auto listed = profiles();
      if (listed) {
        for (auto& p : *listed) p.version = v;
      }
      return listed;
    };
    const auto refused = call("mods_install", with_root(R"(,"modIds":[")" + c.mod + R"("],"replace":[])"));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.as_object().find("message")->as_string(), c.refusal);
    EXPECT_EQ(refused.value.as_object().find("reason")->as_string(), c.refusal);
    EXPECT_TRUE(state().empty());
    EXPECT_FALSE(stdfs::exists(data_ / "mods" / "store"));
    for (const auto& request : services_.requests()) EXPECT_FALSE(request.path.starts_with("/mods/files/"));
  }
  // A mod that asks for a newer program is refused as foreseen, not by a
  // fault: only the other refusal is reported.
  std::lock_guard lock(events_mutex_);
  EXPECT_EQ(reports_, (std::vector<std::string>{"mods.install notIntegrated Mod 操作失败 id=lantern-lights"}));
}

TEST_F(ModsCommands, ACutDownloadIsResumedByTheNextInstall) {
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(services_.set_fault(maker::Endpoint::mod_package, maker::Fault::cut));
  const auto cut = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_FALSE(cut.ok);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(data_ / "mods" / "store"));
  services_.clear_faults();
  const auto again = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(again.ok) << json::to_canonical_text(again.value);
  ASSERT_EQ(state().size(), 1u);
  bool resumed = false;
  for (const auto& request : services_.requests()) {
    const auto range = request.header("Range");
    if (request.path.ends_with("lantern-lights-1.2.0.zip") && range && *range != "bytes=0-") resumed = true;
  }
  EXPECT_TRUE(resumed) << "the second install fetched the package from its start";
  // Nothing downloaded or staged is left behind.
  EXPECT_TRUE(!stdfs::exists(data_ / "mods" / "staging") || stdfs::is_empty(data_ / "mods" / "staging"));
}

}  // namespace
}  // namespace ridod::mod_operations

namespace ridod::mod_operations {
namespace {

TEST_F(ModsCommands, WithTheRuntimeAnInstallReachesTheGameAndASwitchOffTakesItOut) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  // The runtime's state is read again after each commit, and only then.
  std::vector<std::string> refreshed;
  program_->runtime_state_after_commit = [&](std::string_view game, const stdfs::path& root) {
    refreshed.push_back(std::string(game) + " " + root.string());
  };
  const std::string here = "pbz " + root_.string();

  const auto refused = call("mods_install", with_root(R"(,"modIds":["no-such-mod"],"replace":[])"));
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refreshed.empty());

  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  EXPECT_EQ(refreshed, std::vector<std::string>{here});
  ASSERT_EQ(state().size(), 1u);
  EXPECT_TRUE(state()[0].applied_enabled);
  EXPECT_FALSE(state()[0].pending);
  const auto folder = state()[0].mod_folder;
  EXPECT_EQ(ridod::testing::read_bytes(in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua")),
            "main of lantern-lights");
  EXPECT_NE(ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt")).find(folder + " : 1"), std::string::npos);
  const auto reply = installed.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->as_object().find("state")->as_string(), "active") << json::to_canonical_text(*row);

  const auto off = call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])"));
  ASSERT_TRUE(off.ok) << json::to_canonical_text(off.value);
  EXPECT_EQ(refreshed, (std::vector<std::string>{here, here}));
  ASSERT_EQ(state().size(), 1u);
  EXPECT_FALSE(state()[0].applied_enabled);
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/" + folder)));
  EXPECT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll")));

  ASSERT_TRUE(call("mods_remove_all", with_root()).ok);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/" + folder)));
}

// Once the tools catalogue no longer lists the game's runtime, nothing can
// take a placed mod back out of the game: a removal or a switch-off is
// refused and changes nothing, instead of leaving the mod loaded while the
// state says it is gone.
TEST_F(ModsCommands, WithoutTheGamesRuntimeAModInTheGameIsNeitherRemovedNorSwitchedOff) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  ASSERT_EQ(state().size(), 1u);
  ASSERT_TRUE(state()[0].applied_enabled);
  const auto folder = state()[0].mod_folder;
  const auto placed = ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
  ASSERT_NE(placed.find(folder + " : 1"), std::string::npos);

  program_->runtime_profiles = []() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
    return std::vector<content_rules::RuntimeProfile>{};
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])")},
      {"mods_remove", with_root(R"(,"modId":"lantern-lights")")},
      {"mods_remove_all", with_root()},
      {"mods_disable_all", with_root()},
  };
  const auto before = state();
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    const auto refused = call(command, args);
    ASSERT_FALSE(refused.ok) << json::to_canonical_text(refused.value);
    EXPECT_EQ(refused.value.as_object().find("message")->as_string(), "notIntegrated");
    ASSERT_EQ(state().size(), 1u);
    EXPECT_EQ(state()[0].desired_enabled, before[0].desired_enabled);
    EXPECT_TRUE(state()[0].applied_enabled);
    EXPECT_FALSE(state()[0].remove_requested);
    EXPECT_EQ(ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt")), placed);
    EXPECT_TRUE(stdfs::exists(in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua")));
  }
}

TEST_F(ModsCommands, AForeignDwmapiKeepsTheModOutOfTheGameWithItsReason) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ridod::testing::write_bytes(in_game("dwmapi.dll"), "someone else's proxy");

  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto reply = installed.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->as_object().find("state")->as_string(), "blocked") << json::to_canonical_text(*row);
  EXPECT_EQ(row->as_object().find("reason")->as_string(), "foreignDwmapi") << json::to_canonical_text(*row);
  ASSERT_EQ(state().size(), 1u);
  EXPECT_FALSE(state()[0].applied_enabled);
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss")));
  EXPECT_EQ(ridod::testing::read_bytes(in_game("dwmapi.dll")), "someone else's proxy");
}

TEST_F(ModsCommands, AModThatIsNotEffectiveBringsNoRuntimeIntoTheGame) {
  with_runtime();
  // A build the catalogue does not list: the mod is unverified.
  program_->game_build = [](std::string_view, const stdfs::path&, const content_rules::RuntimeProfile&) {
    return GameBuild{true, std::string("19000002")};
  };
  load_catalogues();
  write_accepted_consent(data_);
  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto reply = installed.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->as_object().find("state")->as_string(), "unsupportedBuild") << json::to_canonical_text(*row);
  ASSERT_EQ(state().size(), 1u);
  EXPECT_FALSE(state()[0].applied_enabled);
  EXPECT_FALSE(stdfs::exists(root_ / "Bin"));
}

TEST_F(ModsCommands, AnEnableWhileTheGameRunsWaitsForTheRuntimeOperationAfterExit) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  game_running_ = true;
  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  ASSERT_EQ(state().size(), 1u);
  EXPECT_TRUE(state()[0].pending);
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss")));

  // After the game's exit the runtime's ensure runs the pending operation.
  game_running_ = false;
  ModOperationRequest request;
  request.kind = RequestKind::runtime;
  auto done = execute_community_mod_operation(*program_, "pbz", root_, make_mod_operation_id(), request);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(state().size(), 1u);
  EXPECT_TRUE(state()[0].applied_enabled);
  EXPECT_FALSE(state()[0].pending);
  EXPECT_TRUE(stdfs::exists(in_game("ue4ss/Mods/" + state()[0].mod_folder + "/Scripts/main.lua")));
}

// A transaction left unfinished (the program ended inside it) is rolled
// back only once the game has closed: while the game runs, every installed
// mod of that folder shows as waiting for the game, whatever its row would
// say otherwise.
TEST_F(ModsCommands, WhileTheGameRunsAnUnfinishedTransactionShowsEveryInstalledModWaiting) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);

  // A switch-off held once its transaction is written: the transaction's
  // folder as it stood then is what an ended program leaves.
  const auto transactions = data_ / "mods" / "transactions";
  const auto hold = dir_.path() / "hold";
  const auto left = dir_.path() / "left";
  ridod::testing::write_bytes(hold, "hold");
  ::setenv("RIDOD_HOLD_AT", std::string(mod_transaction::crash_after_index).c_str(), 1);
  ::setenv("RIDOD_HOLD_FILE", hold.c_str(), 1);
  std::thread switching([&] {
    EXPECT_TRUE(call("mods_set_enabled", with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])")).ok);
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!stdfs::exists(hold.string() + ".reached") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const bool reached = stdfs::exists(hold.string() + ".reached");
  if (reached) stdfs::copy(transactions, left, stdfs::copy_options::recursive);
  stdfs::remove(hold);
  switching.join();
  ::unsetenv("RIDOD_HOLD_AT");
  ::unsetenv("RIDOD_HOLD_FILE");
  ASSERT_TRUE(reached);
  stdfs::copy(left, transactions, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);

  const auto row_seen = [&](bool running) {
    game_running_ = running;
    const auto status = call("mods_status", with_root());
    EXPECT_TRUE(status.ok) << json::to_canonical_text(status.value);
    const auto reply = status.reply();
    const auto* row = row_of(reply, "lantern-lights");
    if (row == nullptr) return std::string("not listed");
    return row->as_object().find("state")->as_string() + " " + json::to_canonical_text(*row->as_object().find("reason"));
  };
  EXPECT_EQ(row_seen(true), R"(pending "gameRunning")");
  // Without the game the row is the mod's own again.
  EXPECT_EQ(row_seen(false), "disabled null");
}

// A damaged state file is set aside, kept, and the operation goes on from
// an empty state instead of failing this and every later try.
TEST_F(ModsCommands, AnOperationMovesADamagedStateFileAsideAndGoesOn) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a state record", "{\"entries\": [oops"},
      {"over its cap", std::string(community_mods::max_state_bytes + 1, ' ')},
  };
  for (const auto& [name, damaged] : cases) {
    SCOPED_TRACE(name);
    const auto mods = data_ / "mods";
    stdfs::create_directories(mods);
    for (const auto& item : stdfs::directory_iterator(mods)) {
      if (item.path().filename().string().starts_with("state.json")) stdfs::remove(item.path());
    }
    ridod::testing::write_bytes(community_mods::mods_state_path(data_), damaged);
    const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
    ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
    const auto entries = state();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mod_id, "lantern-lights");
    std::vector<std::string> kept;
    for (const auto& item : stdfs::directory_iterator(mods)) {
      const auto file = item.path().filename().string();
      if (file.starts_with("state.json.broken-")) kept.push_back(ridod::testing::read_bytes(item.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
  }
}

// So is a damaged install ledger: kept beside under its ".broken-" name,
// the install goes on and reaches the game with a ledger of its own.
TEST_F(ModsCommands, AnOperationMovesADamagedInstallLedgerAsideAndGoesOn) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const auto ledger = data_ / "install_ledger.json";
  ridod::testing::write_bytes(ledger, "{\"entries\": [oops");
  const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  ASSERT_EQ(state().size(), 1u);
  EXPECT_TRUE(state()[0].applied_enabled);
  std::vector<std::string> kept;
  for (const auto& item : stdfs::directory_iterator(data_)) {
    const auto file = item.path().filename().string();
    if (file.starts_with("install_ledger.json.broken-")) kept.push_back(ridod::testing::read_bytes(item.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{\"entries\": [oops"});
  EXPECT_NE(ridod::testing::read_bytes(ledger).find("pbz-runtime"), std::string::npos);
}

// An operation whose body throws fails like any other: the root keeps the
// failure on record and the page still hears that the files may differ.
TEST_F(ModsCommands, AFailureThrownInTheOperationIsRecordedAndHeard) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  program_->download = [](const stdfs::path&, const std::string&, const std::string&, const std::string&,
                          std::uint64_t, std::function<void(std::uint64_t, std::uint64_t)>)
      -> Result<stdfs::path, std::string> { throw std::runtime_error("the downloader broke"); };
  const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(json::to_canonical_text(answer.value).find("the downloader broke"), std::string::npos)
      << json::to_canonical_text(answer.value);
  EXPECT_EQ(events_named("game-files-changed"), 1u);
  const auto record = community_mods::read_mods_failure_record(data_, "pbz", root_);
  ASSERT_TRUE(record) << record.error().display();
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->mod_ids, std::vector<std::string>{"lantern-lights"});
  // The slot is free again: the next operation runs.
  EXPECT_TRUE(call("mods_status", with_root()).ok);
}

// Planning or the commit that ends without a result (something thrown in
// it) is followed by the recovery of the root before the failure goes out:
// a commit lost with its transaction open is rolled back ("clean"), a lost
// planning finds none ("partial"); either way the game and the state are
// as before and the record names the mark.
TEST_F(ModsCommands, APlanningOrCommitThatEndsWithoutAResultRecoversTheRootFirst) {
  struct Case {
    std::string name;
    bool in_commit;
    std::string rollback;
  };
  const std::vector<Case> cases = {{"planning", false, "partial"}, {"commit", true, "clean"}};
  load_catalogues();
  write_accepted_consent(data_);
  for (const auto& c : cases) {
    with_runtime();
    ridod::testing::write_bytes(in_game("VevidovORO.exe"), "the game");
    const auto before = ridod::testing::tree_of(root_);
    if (c.in_commit) {
      on_event_ = [](std::string_view event, const json::Value& payload) {
        const auto* stage = payload.is_object() ? payload.as_object().find("stage") : nullptr;
        if (event == community_mods::mods_progress_event && stage != nullptr && stage->is_string() &&
            stage->as_string() == "installing") {
          throw std::runtime_error("the commit broke");
        }
      };
    } else {
      program_->game_build = [](std::string_view, const stdfs::path&, const content_rules::RuntimeProfile&) -> GameBuild {
        throw std::runtime_error("the planning broke");
      };
    }
    const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
    on_event_ = nullptr;
    ASSERT_FALSE(answer.ok) << c.name;
    ASSERT_TRUE(answer.value.is_object()) << c.name << ": " << json::to_canonical_text(answer.value);
    EXPECT_EQ(answer.value.as_object().find("rollback")->as_string(), c.rollback)
        << c.name << ": " << json::to_canonical_text(answer.value);
    EXPECT_NE(answer.value.as_object().find("message")->as_string().find(c.in_commit ? "the commit broke"
                                                                                        : "the planning broke"),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(state().empty()) << c.name;
    EXPECT_EQ(ridod::testing::tree_of(root_), before) << c.name;
    EXPECT_FALSE(stdfs::exists(data_ / "mods" / "transactions" / ("pbz-" + community_mods::mod_root_id(root_))))
        << c.name;
    const auto record = community_mods::read_mods_failure_record(data_, "pbz", root_);
    ASSERT_TRUE(record && *record) << c.name;
    EXPECT_EQ(std::string(community_mods::rollback_word((*record)->rollback)), c.rollback) << c.name;
    // Nothing is left half done: the next install goes through.
    with_runtime();
    ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok) << c.name;
    ASSERT_TRUE(call("mods_remove_all", with_root()).ok) << c.name;
  }
}

// A progress update the shell refuses is noted in the log and the operation
// goes on to its end.
TEST_F(ModsCommands, AProgressUpdateTheShellRefusesIsLoggedAndTheOperationGoesOn) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  auto& log = ridod::testing::fresh_log();
  refuse_progress_ = true;
  const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  refuse_progress_ = false;
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  EXPECT_NE(log.tail().find("[mods] progress notification unavailable: window gone"), std::string::npos)
      << log.tail();
  EXPECT_EQ(state().size(), 1u);
}

// The page hears "queued" only for a mod waiting for the game to close and
// "applied" only for a mod that reached the game.
TEST_F(ModsCommands, ProgressSaysQueuedOnlyWhileTheGameRunsAndAppliedOnlyForWhatReachedTheGame) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const auto stages = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(events_mutex_);
    for (const auto& [name, payload] : events_) {
      if (name != community_mods::mods_progress_event) continue;
      const auto& o = payload.as_object();
      const auto stage = o.find("stage")->as_string();
      if (stage == "queued" || stage == "applied") out.push_back(o.find("modId")->as_string() + " " + stage);
    }
    events_.clear();
    return out;
  };
  struct Case {
    std::string name;
    bool running;
    std::string command;
    std::string args;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"installed while the game runs", true, "mods_install", R"(,"modIds":["lantern-lights"],"replace":[])",
       {"lantern-lights queued"}},
      {"placed after the exit", false, "mods_install", R"(,"modIds":["picture-faults"],"replace":[])",
       {"lantern-lights applied", "picture-faults applied"}},
      // lantern-lights was in the game before and is left as it was.
      {"switched off", false, "mods_set_enabled", R"(,"modId":"picture-faults","enabled":false,"replace":[])", {}},
      {"switched on again", false, "mods_set_enabled", R"(,"modId":"picture-faults","enabled":true,"replace":[])",
       {"picture-faults applied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    game_running_ = c.running;
    const auto answer = call(c.command, with_root(c.args));
    ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
    EXPECT_EQ(stages(), c.heard);
  }
}

// A tool whose game mod takes the mod's folder, installed while the mod's
// package was being fetched, stops the install at its commit: nothing of
// the mod reaches the state, the store or the game, and the answer names
// the tool's mod as the conflict.
TEST_F(ModsCommands, AToolModThatCameInWhileThePackageWasFetchedStopsTheInstallAtItsCommit) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  auto tool_came = std::make_shared<std::atomic<bool>>(false);
  program_->tool_mods = [tool_came, folder = dir_.path() / "trellan" / "LanternLights"](std::string_view) {
    std::vector<ToolModOffer> offers;
    if (*tool_came) offers.push_back(ToolModOffer{"trellan", "ue4ss", "LanternLights", folder, {"19000001"}});
    return offers;
  };
  const auto fetch = program_->download;
  program_->download = [tool_came, fetch, tools = dir_.path() / "trellan" / "LanternLights"](
                           const stdfs::path& folder, const std::string& file_name, const std::string& url,
                           const std::string& sha256, std::uint64_t size,
                           std::function<void(std::uint64_t, std::uint64_t)> progress) {
    auto fetched = fetch(folder, file_name, url, sha256, size, std::move(progress));
    // The tool installs its own copy of the mod meanwhile.
    ridod::testing::write_bytes(tools / "Scripts" / "main.lua", "print('the tool''s lights')");
    *tool_came = true;
    return fetched;
  };
  const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_FALSE(answer.ok) << json::to_canonical_text(answer.value);
  EXPECT_TRUE(*tool_came);
  const auto& error = answer.value.as_object();
  EXPECT_EQ(error.find("reason")->as_string(), "conflict") << json::to_canonical_text(answer.value);
  EXPECT_NE(error.find("message")->as_string().find("trellan-mod"), std::string::npos)
      << json::to_canonical_text(answer.value);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/LanternLights")));
  EXPECT_FALSE(stdfs::exists(data_ / "mods" / "store" / "lantern-lights"));
}

// A mod switched off because the player confirmed its replacement is not
// one the game waits to receive: only the mod being installed is heard as
// queued while the game runs.
TEST_F(ModsCommands, AReplacedModIsNotHeardQueuedWhileTheGameRuns) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  const auto listed = program_->catalogue;
  program_->catalogue = [listed](std::string_view game) {
    auto held = listed(game);
    if (held && *held) {
      for (auto& e : (*held)->first) {
        if (e.id == "picture-faults") e.conflicts.push_back({"lantern-lights", std::nullopt});
      }
    }
    return held;
  };
  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  game_running_ = true;
  const auto answer = call("mods_install", with_root(R"(,"modIds":["picture-faults"],"replace":["lantern-lights"])"));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  std::vector<std::string> queued;
  {
    std::lock_guard lock(events_mutex_);
    for (const auto& [name, payload] : events_) {
      if (name != community_mods::mods_progress_event) continue;
      if (payload.as_object().find("stage")->as_string() == "queued") {
        queued.push_back(payload.as_object().find("modId")->as_string());
      }
    }
  }
  EXPECT_EQ(queued, std::vector<std::string>{"picture-faults"});
  const auto reply = answer.reply();
  const auto* replaced = row_of(reply, "lantern-lights");
  ASSERT_NE(replaced, nullptr);
  EXPECT_FALSE(replaced->as_object().find("desiredEnabled")->as_bool());
}

// The status tells whether a mod is in the game as it stands: its line
// switched off in the mod list, or a file of it gone, shows it not applied
// although the state file still says it is.
TEST_F(ModsCommands, TheStatusReadsWhetherAModIsInTheGameFromTheGame) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  ASSERT_EQ(state().size(), 1u);
  ASSERT_TRUE(state()[0].applied_enabled);
  const auto folder = state()[0].mod_folder;
  const auto list = in_game("ue4ss/Mods/mods.txt");
  const auto main = in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua");
  const auto listed = ridod::testing::read_bytes(list);
  const auto shipped = ridod::testing::read_bytes(main);
  const auto applied = [&] {
    const auto answer = call("mods_status", with_root());
    EXPECT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
    const auto reply = answer.reply();
    const auto* row = row_of(reply, "lantern-lights");
    return row != nullptr && row->as_object().find("appliedEnabled")->as_bool();
  };
  EXPECT_TRUE(applied());
  ridod::testing::write_bytes(list, folder + " : 0\n");
  EXPECT_FALSE(applied());
  ridod::testing::write_bytes(list, listed);
  EXPECT_TRUE(applied());
  stdfs::remove(main);
  EXPECT_FALSE(applied());
  ridod::testing::write_bytes(main, shipped);
  EXPECT_TRUE(applied());
  // The state file was only read.
  EXPECT_TRUE(state()[0].applied_enabled);
}

// A mod whose files are already in the game without being the runtime's
// waits as "externalFile" and the files there are left as they are.
TEST_F(ModsCommands, AModWhoseFilesAreAlreadyInTheGameWaitsAndLeavesThemAlone) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const auto helper_in = call("mods_install", with_root(R"(,"modIds":["picture-faults"],"replace":[])"));
  ASSERT_TRUE(helper_in.ok) << json::to_canonical_text(helper_in.value);
  ASSERT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll")));
  const auto theirs = in_game("ue4ss/Mods/LanternLights/Scripts/main.lua");
  ridod::testing::write_bytes(theirs, "-- someone else's lights");
  const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  const auto reply = installed.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->as_object().find("state")->as_string(), "pending") << json::to_canonical_text(*row);
  EXPECT_EQ(row->as_object().find("reason")->as_string(), "externalFile") << json::to_canonical_text(*row);
  EXPECT_FALSE(row->as_object().find("appliedEnabled")->as_bool());
  EXPECT_EQ(ridod::testing::read_bytes(theirs), "-- someone else's lights");
  const auto* helper = row_of(reply, "picture-faults");
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->as_object().find("state")->as_string(), "active");
}

TEST_F(ModsCommands, RemovingTheLastModTakesTheRuntimeOutUnlessTheGamesToolKeepsIt) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ridod::testing::write_bytes(in_game("VevidovORO.exe"), "the game");
  const auto before = ridod::testing::tree_of(root_);
  struct Case {
    std::string name;
    bool game_tool;
    bool runtime_stays;
  };
  const std::vector<Case> cases = {{"no game tool", false, false}, {"the game's tool installed", true, true}};
  for (const auto& c : cases) {
    program_->game_tool_installed = [tool = c.game_tool](std::string_view) { return tool; };
    const auto installed = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
    ASSERT_TRUE(installed.ok) << c.name << ": " << json::to_canonical_text(installed.value);
    ASSERT_EQ(state().size(), 1u) << c.name;
    ASSERT_TRUE(state()[0].applied_enabled) << c.name;
    const auto folder = state()[0].mod_folder;
    ASSERT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll"))) << c.name;

    const auto removed = call("mods_remove_all", with_root());
    ASSERT_TRUE(removed.ok) << c.name << ": " << json::to_canonical_text(removed.value);
    EXPECT_TRUE(state().empty()) << c.name;
    EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/" + folder))) << c.name;
    EXPECT_EQ(stdfs::exists(in_game("ue4ss/UE4SS.dll")), c.runtime_stays) << c.name;
    if (!c.runtime_stays) {
      EXPECT_EQ(ridod::testing::tree_of(root_), before) << c.name;
    }
    EXPECT_FALSE(stdfs::exists(data_ / "mods" / "transactions" / ("pbz-" + community_mods::mod_root_id(root_))))
        << c.name;
  }
}

// Taking the last mod out needs no runtime package: offline, with nothing
// in the cache, the removal still goes through and takes the runtime out.
TEST_F(ModsCommands, RemovingTheLastModOfflineWithAnEmptyCacheTakesTheRuntimeOut) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ridod::testing::write_bytes(in_game("VevidovORO.exe"), "the game");
  const auto before = ridod::testing::tree_of(root_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  ASSERT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll")));
  stdfs::remove_all(dir_.path() / "cache");
  program_->runtime_package = [](const content_rules::RuntimeProfile&) -> Result<stdfs::path, std::string> {
    return fail(std::string("网络不可用"));
  };
  const auto removed = call("mods_remove", with_root(R"(,"modId":"lantern-lights")"));
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  EXPECT_TRUE(state().empty());
  EXPECT_EQ(ridod::testing::tree_of(root_), before);
}

// Switching the last enabled mod off leaves the root no reason for the
// runtime, so no package is asked for: offline, with nothing in the cache,
// the mod still leaves the game and the runtime stays for the mod that is
// still installed.
TEST_F(ModsCommands, SwitchingTheLastEnabledModOffOfflineWithAnEmptyCacheTakesItOutOfTheGame) {
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"mods_set_enabled", R"(,"modId":"lantern-lights","enabled":false,"replace":[])"},
      {"mods_disable_all", ""},
  };
  load_catalogues();
  write_accepted_consent(data_);
  for (const auto& c : cases) {
    with_runtime();
    ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok) << c.command;
    ASSERT_EQ(state().size(), 1u) << c.command;
    const auto folder = state()[0].mod_folder;
    ASSERT_TRUE(stdfs::exists(in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua"))) << c.command;
    stdfs::remove_all(dir_.path() / "cache");
    std::atomic<int> asked{0};
    program_->runtime_package = [&asked](const content_rules::RuntimeProfile&) -> Result<stdfs::path, std::string> {
      ++asked;
      return fail(std::string("网络不可用"));
    };

    const auto off = call(c.command, with_root(c.args));
    ASSERT_TRUE(off.ok) << c.command << ": " << json::to_canonical_text(off.value);
    EXPECT_EQ(asked.load(), 0) << c.command;
    ASSERT_EQ(state().size(), 1u) << c.command;
    EXPECT_FALSE(state()[0].desired_enabled) << c.command;
    EXPECT_FALSE(state()[0].applied_enabled) << c.command;
    EXPECT_FALSE(state()[0].pending) << c.command;
    EXPECT_FALSE(stdfs::exists(in_game("ue4ss/Mods/" + folder))) << c.command;
    EXPECT_EQ(ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt")).find(folder + " : 1"), std::string::npos)
        << c.command;
    EXPECT_TRUE(stdfs::exists(in_game("ue4ss/UE4SS.dll"))) << c.command;
    const auto reply = off.reply();
    const auto* row = row_of(reply, "lantern-lights");
    ASSERT_NE(row, nullptr) << c.command;
    EXPECT_EQ(row->as_object().find("appliedEnabled")->as_bool(), false) << c.command;
    EXPECT_FALSE(stdfs::exists(data_ / "mods" / "transactions" / ("pbz-" + community_mods::mod_root_id(root_))))
        << c.command;
    ASSERT_TRUE(call("mods_remove_all", with_root()).ok) << c.command;
  }
}

// The player's edit of a placed file is kept in the mod's user folder when
// the mod leaves the game and comes back with it; restoring the shipped
// bytes drops the copy, and removing the mod without a copy left drops its
// index.
TEST_F(ModsCommands, ThePlayersEditOfAPlacedFileOutlivesASwitchOffAndOn) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const std::string shipped = "main of lantern-lights";
  const auto user = data_ / "mods" / "user" / community_mods::mod_root_id(root_) / "lantern-lights";
  const auto no_staging_left = [this] {
    if (!stdfs::exists(data_ / "mods" / "staging")) return true;
    for (const auto& e : stdfs::directory_iterator(data_ / "mods" / "staging")) {
      if (e.path().filename().string().starts_with("user-")) return false;
    }
    return true;
  };
  const auto index_files = [&]() -> std::vector<std::string> {
    auto index = community_mods::read_index(ridod::testing::read_bytes(user / "index.json"));
    EXPECT_TRUE(index);
    std::vector<std::string> out;
    if (!index) return out;
    for (const auto& f : index->files) out.push_back(f.path + " " + f.sha256);
    EXPECT_EQ(index->upstream.size(), 1u);
    EXPECT_EQ(index->folder, state().empty() ? "" : state()[0].mod_folder);
    return out;
  };
  const auto set_enabled = [&](bool on) {
    const auto answer = call("mods_set_enabled", with_root(std::string(R"(,"modId":"lantern-lights","enabled":)") +
                                                         (on ? "true" : "false") + R"(,"replace":[])"));
    EXPECT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  };

  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  ASSERT_EQ(state().size(), 1u);
  const auto main = in_game("ue4ss/Mods/" + state()[0].mod_folder + "/Scripts/main.lua");
  ASSERT_EQ(ridod::testing::read_bytes(main), shipped);
  EXPECT_EQ(index_files(), std::vector<std::string>{});
  EXPECT_TRUE(no_staging_left());

  ridod::testing::write_bytes(main, "-- the player's own lights");
  set_enabled(false);
  EXPECT_FALSE(stdfs::exists(main));
  EXPECT_EQ(ridod::testing::read_bytes(user / "files" / "Scripts" / "main.lua"), "-- the player's own lights");
  EXPECT_EQ(index_files(), std::vector<std::string>{"Scripts/main.lua " + crypto::sha256_hex(shipped)});

  set_enabled(true);
  EXPECT_EQ(ridod::testing::read_bytes(main), "-- the player's own lights");
  EXPECT_TRUE(no_staging_left());

  ridod::testing::write_bytes(main, shipped);
  set_enabled(false);
  EXPECT_EQ(index_files(), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(user / "files" / "Scripts" / "main.lua"));

  ASSERT_TRUE(call("mods_remove_all", with_root()).ok);
  EXPECT_FALSE(stdfs::exists(user / "index.json"));
  EXPECT_TRUE(no_staging_left());
}

// The player's edit survives the mod's removal: installed again, the mod
// comes back with the player's bytes in place of the shipped file.
TEST_F(ModsCommands, AReinstallKeepsThePlayersEdit) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const auto install = [&] {
    const auto answer = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
    ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  };
  install();
  ASSERT_EQ(state().size(), 1u);
  const auto main = in_game("ue4ss/Mods/" + state()[0].mod_folder + "/Scripts/main.lua");
  ridod::testing::write_bytes(main, "-- the player's own lights");
  const auto removed = call("mods_remove", with_root(R"(,"modId":"lantern-lights")"));
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  EXPECT_TRUE(state().empty());
  EXPECT_FALSE(stdfs::exists(main));
  install();
  EXPECT_EQ(ridod::testing::read_bytes(main), "-- the player's own lights");
}

// A line the player added to the mod list stays when the runtime leaves
// with the last mod, and the next install places the runtime again beside
// it instead of taking the kept list for another runtime.
TEST_F(ModsCommands, APlayersLineKeptInTheModListDoesNotBlockTheNextInstall) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  ASSERT_TRUE(call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])")).ok);
  const auto list = in_game("ue4ss/Mods/mods.txt");
  ridod::testing::write_bytes(list, ridod::testing::read_bytes(list) + "PlayerLamp : 1\n");
  ASSERT_TRUE(call("mods_remove_all", with_root()).ok);
  EXPECT_FALSE(stdfs::exists(in_game("ue4ss/UE4SS.dll")));
  ASSERT_EQ(ridod::testing::read_bytes(list), "PlayerLamp : 1\n");

  const auto again = call("mods_install", with_root(R"(,"modIds":["lantern-lights"],"replace":[])"));
  ASSERT_TRUE(again.ok) << json::to_canonical_text(again.value);
  const auto reply = again.reply();
  const auto* row = row_of(reply, "lantern-lights");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->as_object().find("state")->as_string(), "active") << json::to_canonical_text(*row);
  ASSERT_EQ(state().size(), 1u);
  const auto folder = state()[0].mod_folder;
  EXPECT_EQ(ridod::testing::read_bytes(in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua")), "main of lantern-lights");
  const auto lines = ridod::testing::read_bytes(list);
  EXPECT_NE(lines.find("PlayerLamp : 1"), std::string::npos) << lines;
  EXPECT_NE(lines.find(folder + " : 1"), std::string::npos) << lines;
}

// A runtime the program may not place mods into any more (its inspection
// finds it blocked, or the game's profile lost its allow-list) still takes
// out the mods the player switches off or removes while the game does not
// run: their folders, their lines of the mod list and their records in the
// placement marker go, the other mod stays. Where that cannot be done (a
// file of the mod in use) the operation is refused with the reason and
// changes nothing, never reported done while the mod stays in the game.
TEST_F(ModsCommands, UnderARuntimeThatTakesNoModsInASwitchOffOrRemovalStillTakesTheModOut) {
  with_runtime();
  load_catalogues();
  write_accepted_consent(data_);
  const auto change_profile = [this](const std::function<void(content_rules::RuntimeProfile&)>& change) {
    auto profiles = program_->runtime_profiles().value();
    change(profiles.at(0));
    program_->runtime_profiles = [profiles]() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
      return profiles;
    };
  };
  struct Row {
    const char* name;
    // The runtime was in the game before the mods came (adopted, not
    // placed), with its allow-list file or without.
    bool adopted;
    bool gate_there;
    std::function<void()> block;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"the marker names another runtime id than the profile gives", false, false,
       [&] {
         const auto marker = in_game("ue4ss/ridod-runtime.json");
         auto text = ridod::testing::read_bytes(marker);
         const std::string id = R"("id": "ue4ss")";
         const auto at = text.find(id);
         ASSERT_NE(at, std::string::npos) << text;
         ridod::testing::write_bytes(marker, text.replace(at, id.size(), R"("id": "ue4ss-earlier")"));
       },
       "foreignRuntime"},
      {"another manager's marker beside an adopted runtime", true, false,
       [&] {
         ridod::testing::write_bytes(in_game("ue4ss/Mods/Elsewhere/__folder_managed_by_vortex"), "");
         ridod::testing::write_bytes(in_game("ue4ss/UE4SS.dll"), "patched dll");
       },
       "foreignRuntime"},
      {"a foreign dwmapi.dll beside an adopted runtime", true, false,
       [&] { ridod::testing::write_bytes(in_game("dwmapi.dll"), "someone else's proxy"); }, "foreignDwmapi"},
      {"an allow-list file that matches neither the profile nor the marker", true, true,
       [&] { ridod::testing::write_bytes(in_game("ue4ss/allowlist.json"), R"({"allow":["other"]})"); },
       "foreignRuntime"},
      {"a profile without its allow-list", false, false,
       [&] { change_profile([](content_rules::RuntimeProfile& p) { p.gate.reset(); }); }, "buildNotListed"},
  };
  int at = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    root_ = dir_.path() / "games" / ("Root" + std::to_string(at++));
    stdfs::create_directories(root_);
    with_runtime();
    if (row.adopted) {
      ridod::testing::write_bytes(in_game("dwmapi.dll"), "proxy dll");
      ridod::testing::write_bytes(in_game("ue4ss/UE4SS.dll"), "runtime dll");
    }
    if (row.gate_there) ridod::testing::write_bytes(in_game("ue4ss/allowlist.json"), R"({"allow":["main"]})");
    const auto installed =
        call("mods_install", with_root(R"(,"modIds":["lantern-lights","picture-faults"],"replace":[])"));
    ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
    const auto root_id = community_mods::mod_root_id(root_);
    const auto here = [&] {
      std::map<std::string, community_mods::Entry> out;
      for (auto& e : state()) {
        if (e.install_id == root_id) out.emplace(e.mod_id, e);
      }
      return out;
    };
    ASSERT_EQ(here().size(), 2u);
    ASSERT_TRUE(here().at("lantern-lights").applied_enabled);
    ASSERT_TRUE(here().at("picture-faults").applied_enabled);
    const auto lantern = here().at("lantern-lights").mod_folder;
    const auto faults = here().at("picture-faults").mod_folder;
    const auto in_the_game = [&](const std::string& id, const std::string& folder) {
      const auto list = ridod::testing::read_bytes(in_game("ue4ss/Mods/mods.txt"));
      const auto marker = ridod::testing::read_bytes(in_game("ue4ss/ridod-runtime.json"));
      return std::vector<bool>{stdfs::exists(in_game("ue4ss/Mods/" + folder + "/Scripts/main.lua")),
                               list.find(folder + " : 1") != std::string::npos,
                               marker.find("\"" + id + "\"") != std::string::npos};
    };
    const std::vector<bool> there = {true, true, true};
    const std::vector<bool> gone = {false, false, false};
    ASSERT_EQ(in_the_game("lantern-lights", lantern), there);

    row.block();
    const auto status = call("mods_status", with_root());
    ASSERT_TRUE(status.ok) << json::to_canonical_text(status.value);
    const auto status_reply = status.reply();
    const auto* status_row = row_of(status_reply, "lantern-lights");
    ASSERT_NE(status_row, nullptr);
    ASSERT_EQ(json::to_canonical_text(*status_row->as_object().find("reason")), "\"" + std::string(row.reason) + "\"")
        << json::to_canonical_text(*status_row);

    const auto switch_off = with_root(R"(,"modId":"lantern-lights","enabled":false,"replace":[])");
    {
      platform::ScopedFaults faults;
      platform::arm_fault(platform::FsOp::remove, in_game("ue4ss/Mods/" + lantern + "/Scripts/main.lua"),
                          win_error::sharing_violation);
      const auto refused = call("mods_set_enabled", switch_off);
      ASSERT_FALSE(refused.ok) << json::to_canonical_text(refused.value);
      EXPECT_EQ(json::to_canonical_text(*refused.value.as_object().find("osCode")), "32")
          << json::to_canonical_text(refused.value);
      EXPECT_TRUE(here().at("lantern-lights").desired_enabled);
      EXPECT_TRUE(here().at("lantern-lights").applied_enabled);
      EXPECT_EQ(in_the_game("lantern-lights", lantern), there);
    }
    const auto off = call("mods_set_enabled", switch_off);
    ASSERT_TRUE(off.ok) << json::to_canonical_text(off.value);
    EXPECT_FALSE(here().at("lantern-lights").desired_enabled);
    EXPECT_FALSE(here().at("lantern-lights").applied_enabled);
    EXPECT_EQ(in_the_game("lantern-lights", lantern), gone);
    EXPECT_EQ(in_the_game("picture-faults", faults), there);

    const auto removed = call("mods_remove", with_root(R"(,"modId":"picture-faults")"));
    ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
    EXPECT_EQ(here().count("picture-faults"), 0u);
    EXPECT_EQ(here().count("lantern-lights"), 1u);
    EXPECT_EQ(in_the_game("picture-faults", faults), gone);
  }
}

}  // namespace
}  // namespace ridod::mod_operations
