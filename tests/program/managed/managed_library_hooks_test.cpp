// The managed service as the program's start opens it: its planner and
// library view read the release mounted for the game and the download
// store's verified archives, and what they plan the engine writes.
#include "program/managed/managed_start.hpp"

#include <gtest/gtest.h>

#include "blocks/download/staging.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/library_proof.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/child_process.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "blocks/managed/managed_fixture.hpp"

namespace ridod::program {
namespace {

json::Value parse(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

struct Archive {
  std::string bytes;
  json::Value item;
};

// A one-member mod archive and the library item that installs it.
Archive mod_archive(const std::filesystem::path& folder, const std::string& id, const std::string& content) {
  const auto path = folder / (id + ".zip");
  std::filesystem::create_directories(folder);
  auto writer = zip::ZipWriter::create_file(path);
  EXPECT_TRUE(writer);
  const auto* data = reinterpret_cast<const std::byte*>(content.data());
  EXPECT_TRUE(writer->add(id + ".pak", std::span(data, content.size()), {}));
  EXPECT_TRUE(writer->finish());
  Archive out{ridod::testing::read_bytes(path), {}};
  out.item = parse(R"({"artifactId":")" + id + R"(-art","version":"2.0.0","purpose":"mod","format":"zip",)"
                   R"("url":"https://download.ridod.example/mods/)" + id + R"(.zip","redirectHosts":[],"size":)" +
                   std::to_string(out.bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(out.bytes) +
                   R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
                   R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
                   R"("itemId":")" + id + R"(","installPlans":[{"adapterId":"pak-mods-dir","files":[{"archiveMember":")" +
                   id + R"(.pak","path":")" + id + R"(.pak","size":)" + std::to_string(content.size()) +
                   R"(,"sha256":")" + crypto::sha256_hex(content) +
                   R"("}]}],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[]})");
  return out;
}

// Puts an archive into the download store as a finished download does.
std::filesystem::path store_download(const std::filesystem::path& local, const Archive& archive, const std::string& id) {
  const auto root = local / std::string(blocks::staging_folder_name);
  const blocks::ArtifactKey key{"pbz", id + "-art", "2.0.0", crypto::sha256_hex(archive.bytes)};
  EXPECT_EQ(blocks::register_artifact(root, key), blocks::outcome_success);
  auto path = blocks::resolve_artifact_path(root, blocks::area_verified, key);
  EXPECT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  ridod::testing::write_bytes(*path, archive.bytes);
  return *path;
}

// The game description's one version, as a release describes it: the
// installation is recognised by its marker file and its program is
// "Game.exe" (GTA6's is fixed).
content_rules::GameVersion recognised_version() {
  content_rules::GameVersion version;
  version.versionId = "steam";
  version.label = "Steam";
  version.folder.anyOf = {{content_rules::Marker{"game.marker", content_rules::MarkerKind::file, std::nullopt}}};
  version.launch.form = content_rules::LaunchExecutable{"Game.exe"};
  version.buildCheck = content_rules::BuildCheck::verify;
  return version;
}

// A release's game description in force, for `game_key`.
void describe_game(block_manifest::LoadedBlockRelease& release, const std::string& game_key) {
  release.game_key = game_key;
  release.game.description.gameKey = game_key;
  release.game.description.versions = {recognised_version()};
  release.release.game.sha256 = crypto::sha256_hex("game.json of " + game_key);
}

transfer::Request install(std::set<std::string> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::install;
  request.item_ids = transfer::ItemIdSet(ids.begin(), ids.end());
  return request;
}

// The program's signed block app and managed service over a temporary
// home holding an empty game folder.
class ShellManagedLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(game_root_);
    // The game folder as its description recognises it, with its programs.
    ridod::testing::write_bytes(game_root_ / "game.marker", "");
    ridod::testing::write_bytes(game_root_ / "Game.exe", "MZ the game");
    ridod::testing::write_bytes(game_root_ / "game_scarlett_master.exe", "MZ the other game");
    SignedBlockStart start;
    start.app_identifier = "com.ridod.tidewell";
    start.local_data_dir = local_;
    start.download_host = "download.ridod.example";
    start.block_list_key = block_list_key_;
    start.now = std::chrono::system_clock::now();
    ASSERT_TRUE(start_signed_block_app(*states_, start, nullptr));
    ASSERT_TRUE(start_managed_service(states_, local_, runtime_, ManagedStartParts{}));
    service_ = states_->managed_service();
    ASSERT_TRUE(service_);
  }

  // A VevidovORO release whose verified mod library lists `items`,
  // mounted as the game's package.
  std::shared_ptr<block_manifest::LoadedBlockRelease> mount_library_release(std::vector<json::Value> items) {
    auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
    describe_game(*release, "pbz");
    content_rules::VerifiedLibrary library;
    library.game = "pbz";
    library.seq = 3;
    library.issued_at = "2026-12-18T08:00:00Z";
    library.items = std::move(items);
    release->library = library;
    (*states_->block_app()->preview->mounted_packages.lock_ignoring_poison())["pbz"] = release;
    return release;
  }

  // VevidovORO's installation "install-1" in the game folder, as the
  // service hands it to the planner.
  managed::ManagedInstallContext pbz_install_context() const {
    const auto layout = managed::layout_for_game("pbz", game_root_).value();
    return {managed::InstallScope{"pbz", "install-1", game_root_.string()},
            managed::managed_install_folder(local_, layout, "install-1"), layout};
  }
  // The page of that installation, admitted while `permit` holds.
  static managed::PlanCaller pbz_page(const std::shared_ptr<blocks::PagePermit>& permit) {
    managed::PlanCaller page;
    page.caller.binding.scope.game = "pbz";
    page.caller.binding.scope.install = "install-1";
    page.caller.admission = blocks::AdmissionCheck(permit);
    return page;
  }

  // The block list's key the app trusts; empty: the app keeps no block list.
  std::string block_list_key_;
  ridod::testing::TempDir dir_;
  const std::filesystem::path local_ = dir_.path() / "local";
  const std::filesystem::path game_root_ = dir_.path() / "game";
  async::Runtime runtime_{async::Runtime::Options{1, 2}};
  std::shared_ptr<SignedCommandStates> states_ = std::make_shared<SignedCommandStates>();
  std::shared_ptr<managed::ManagedService> service_;
};

TEST_F(ShellManagedLibrary, TheProgramsLibraryHooksPlanFromTheMountedReleaseAndTheDownloadStore) {
  ASSERT_TRUE(service_->hooks.plan);
  ASSERT_TRUE(service_->hooks.library_view);

  const managed::ManagedInstallContext context = pbz_install_context();
  payload::Scope scope;
  scope.game = "pbz";
  scope.install = "install-1";
  // The page the plans are made for, its permit held.
  const auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page = pbz_page(permit);

  // No release mounted for the game yet.
  auto plan = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), payload::TaskError::unavailable);

  const auto alpha = mod_archive(dir_.path() / "made", "alpha", "alpha pak bytes");
  const auto beta = mod_archive(dir_.path() / "made", "beta", "beta pak bytes");
  auto release = mount_library_release({alpha.item, beta.item});

  // Downloaded: planned from the store's file; not downloaded: a blocker.
  const auto stored = store_download(local_, alpha, "alpha");
  plan = service_->hooks.plan(context, install({"alpha", "beta"}), page);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->blockers, (std::vector<managed::ManagedPlanIssue>{{"missing_artifact", {"beta"}}}));
  plan = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->blocked());
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items.front().archive, stored);

  auto view = service_->hooks.library_view(scope, context);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::to_text(*view->as_object().find("installed")), "[]");
  EXPECT_EQ(view->as_object().find("items")->as_array().size(), 2u);

  // What it planned the engine writes; the view then shows it current.
  auto summary = managed::compute_managed_change(context, plan->items, plan->selections, plan->accepted, false, false);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-1", *summary, plan->items, plan->accepted, {}));
  EXPECT_EQ(ridod::testing::read_bytes(game_root_ / "VevidovORO/Content/Paks/~mods/alpha.pak"), "alpha pak bytes");
  view = service_->hooks.library_view(scope, context);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::to_text(*view->as_object().find("installed")),
            R"([{"current":true,"itemId":"alpha","version":"2.0.0"}])");

  // The program's toggle planner takes the item out and brings it back
  // from the download store, through the same engine.
  ASSERT_TRUE(service_->hooks.plan_toggle);
  auto disable = service_->hooks.plan_toggle(context, "alpha", transfer::Intent::disable, page);
  ASSERT_TRUE(disable);
  ASSERT_FALSE(disable->blocked());
  ASSERT_TRUE(disable->action);
  EXPECT_EQ(disable->action->ids, std::set<std::string>{"alpha"});
  summary = managed::compute_planned_change(context, *disable);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-2", *summary, {}, {}, {}));
  EXPECT_FALSE(std::filesystem::exists(game_root_ / "VevidovORO/Content/Paks/~mods/alpha.pak"));
  auto enable = service_->hooks.plan_toggle(context, "alpha", transfer::Intent::enable, page);
  ASSERT_TRUE(enable);
  ASSERT_FALSE(enable->blocked()) << enable->blockers.front().kind;
  ASSERT_EQ(enable->items.size(), 1u);
  EXPECT_EQ(enable->items.front().archive, stored);
  summary = managed::compute_planned_change(context, *enable);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-3", *summary, enable->items, {}, {}));
  EXPECT_EQ(ridod::testing::read_bytes(game_root_ / "VevidovORO/Content/Paks/~mods/alpha.pak"), "alpha pak bytes");

  // A stored file that no longer verifies is a blocker, not an install.
  ridod::testing::write_bytes(stored, alpha.bytes + "x");
  auto reinstall = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(reinstall);
  EXPECT_TRUE(reinstall->items.empty());
  plan = service_->hooks.plan(context, install({"beta"}), page);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->blockers, (std::vector<managed::ManagedPlanIssue>{{"missing_artifact", {"beta"}}}));
  store_download(local_, beta, "beta");
  ridod::testing::write_bytes(local_ / std::string(blocks::staging_folder_name) / "verified" /
                                  blocks::artifact_storage_key(blocks::ArtifactKey{"pbz", "beta-art", "2.0.0",
                                                                                   crypto::sha256_hex(beta.bytes)}) /
                                  "artifact",
                              "short");
  plan = service_->hooks.plan(context, install({"beta"}), page);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->blockers, (std::vector<managed::ManagedPlanIssue>{{"invalid_artifact", {"beta"}}}));

  // A release without a mod library has no view.
  release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "pbz";
  (*states_->block_app()->preview->mounted_packages.lock_ignoring_poison())["pbz"] = release;
  auto none = service_->hooks.library_view(scope, context);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), payload::TaskError::unavailable);
}

// The app's block list signed by a test key of this run, and a release key
// that signs the game's mod libraries.
class ShellManagedProvenItem : public ShellManagedLibrary {
protected:
  ShellManagedProvenItem() { block_list_key_ = list_key_.public_key_base64(); }

  // Accepts a block list in which `key` signs VevidovORO's libraries.
  void accept_list(const ridod::testing::TestSigningKey& key) {
    ridod::testing::ListOptions options;
    options.seq = ++list_seq_;
    options.issued_at = std::chrono::system_clock::now() - std::chrono::hours(1);
    options.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24);
    options.keys = {ridod::testing::KeyEntry{&key, "pbz"}};
    ridod::testing::ReleaseOptions release;
    release.game_key = "pbz";
    release.host = "download.ridod.example";
    ridod::testing::BlockEntry block;
    block.game_key = "pbz";
    block.primary = ridod::testing::make_release(key, release).release;
    options.blocks = {block};
    const auto text = ridod::testing::make_list_text(options);
    bool unchanged = false;
    ASSERT_TRUE(states_->block_app()->block_list);
    auto taken = block_manifest::accept_block_list(*states_->block_app()->block_list, text,
                                                   ridod::testing::sign_list(list_key_, text), accepted_,
                                                   ridod::testing::to_instant(std::chrono::system_clock::now()), unchanged);
    ASSERT_TRUE(taken.has_value()) << static_cast<int>(taken.error());
    accepted_ = *taken;
  }

  // A VevidovORO release whose mod library of `items` the release key
  // signed, mounted as the game's package the way a verified load leaves it.
  void mount_signed_library_release(const std::vector<json::Value>& items) {
    ridod::testing::ReleaseOptions options;
    options.game_key = "pbz";
    auto listed = json::to_json_text(json::Value(json::Array(items.begin(), items.end())));
    ASSERT_TRUE(listed.has_value());
    options.library_items = *listed;
    options.library_seq = 3;
    const auto files = ridod::testing::make_release(release_key_, options);
    auto release = mount_library_release(items);
    release->release.mod_library = files.release.mod_library;
    release->library_text = files.library_json;
    release->library_signature = files.library_sig;
  }

  ridod::testing::TestSigningKey list_key_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestSigningKey release_key_ = ridod::testing::TestSigningKey::generate();
  block_manifest::SharedBlockList accepted_;
  std::uint64_t list_seq_ = 0;
};

// A disabled item whose artifact the mounted release has since replaced
// comes back through the program's toggle planner from its retained copy
// while the block list the app accepted backs the copy's library proof, and
// not once a later list has dropped the key that signed it.
TEST_F(ShellManagedProvenItem, TheProgramsTogglePlannerBringsBackTheArtifactAnAcceptedProofVouchesFor) {
  const managed::ManagedInstallContext context = pbz_install_context();
  payload::Scope scope;
  scope.game = "pbz";
  scope.install = "install-1";
  const auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page = pbz_page(permit);
  accept_list(release_key_);

  // Installed from the release of the time, its archive kept aside with
  // that release's library proof, then disabled.
  const auto alpha = mod_archive(dir_.path() / "made", "alpha", "alpha pak bytes");
  mount_signed_library_release({alpha.item});
  store_download(local_, alpha, "alpha");
  auto plan = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->blocked());
  ASSERT_EQ(plan->items.size(), 1u);
  const auto installed = plan->items.front();
  // The plan carries the mounted library's proof, which its write keeps.
  const auto proof = block_manifest::read_library_proof(plan->library_proof);
  ASSERT_TRUE(proof) << plan->library_proof;
  EXPECT_EQ(proof->key_id, ridod::testing::key_id_text(release_key_));
  EXPECT_EQ(proof->seq, 3u);
  ASSERT_TRUE(managed::retain_planned_artifacts(context, *plan));
  auto summary = managed::compute_planned_change(context, *plan);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-1", *summary, plan->items, plan->accepted, {}));
  auto disable = service_->hooks.plan_toggle(context, "alpha", transfer::Intent::disable, page);
  ASSERT_TRUE(disable);
  ASSERT_FALSE(disable->blocked());
  summary = managed::compute_planned_change(context, *disable);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-2", *summary, {}, {}, {}));
  const auto mod = game_root_ / "VevidovORO/Content/Paks/~mods/alpha.pak";
  ASSERT_FALSE(std::filesystem::exists(mod));

  // The release mounted now offers alpha from another archive.
  const auto changed = mod_archive(dir_.path() / "made-later", "alpha", "alpha pak bytes, rebuilt");
  mount_signed_library_release({changed.item});
  auto enable = service_->hooks.plan_toggle(context, "alpha", transfer::Intent::enable, page);
  ASSERT_TRUE(enable) << static_cast<int>(enable.error());
  ASSERT_FALSE(enable->blocked()) << enable->blockers.front().kind;
  ASSERT_EQ(enable->items.size(), 1u);
  EXPECT_EQ(enable->items.front().artifact, installed.artifact);
  const auto kept = managed::retained_artifact_paths(context.install_dir, installed.artifact);
  ASSERT_TRUE(kept);
  EXPECT_EQ(enable->items.front().archive, kept->archive);

  // A later list whose library key is another: the proof is backed no more.
  accept_list(ridod::testing::TestSigningKey::generate());
  auto refused = service_->hooks.plan_toggle(context, "alpha", transfer::Intent::enable, page);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->blockers, (std::vector<managed::ManagedPlanIssue>{{"artifact_revoked", {"alpha"}}}));

  // What the backed plan brought back the engine writes.
  summary = managed::compute_planned_change(context, *enable);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-3", *summary, enable->items, {}, {}));
  EXPECT_EQ(ridod::testing::read_bytes(mod), "alpha pak bytes");
}

// A GTA6 release's runtime build, downloaded like any artifact of the
// release, is what the program's planner installs as the runtime.
TEST_F(ShellManagedLibrary, TheProgramsPlannerInstallsTheReleasesRuntimeBuildInFull) {
  const auto package = dir_.path() / "made" / "vantle.zip";
  std::filesystem::create_directories(package.parent_path());
  {
    auto writer = zip::ZipWriter::create_file(package);
    ASSERT_TRUE(writer);
    const std::string exe = "MZ the runtime";
    const auto* data = reinterpret_cast<const std::byte*>(exe.data());
    ASSERT_TRUE(writer->add("Vantle/bin/vantle.exe", std::span(data, exe.size()), {}));
    ASSERT_TRUE(writer->finish());
  }
  const auto bytes = ridod::testing::read_bytes(package);
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  describe_game(*release, "gta6");
  content_rules::DownloadArtifact runtime;
  runtime.artifactId = "vantle-nvidia";
  runtime.version = "2.1";
  runtime.purpose = content_rules::ArtifactPurpose::distribution;
  runtime.format = "zip";
  runtime.url = "https://download.ridod.example/runtime/vantle.zip";
  runtime.size = bytes.size();
  runtime.sha256 = crypto::sha256_hex(bytes);
  runtime.upstreamLicense.source = "Ridod";
  runtime.upstreamLicense.evidenceUrl = "https://www.ridod.example/licence";
  runtime.upstreamLicense.redistribution = "maker-owned";
  release->game.description.artifacts = {runtime};
  (*states_->block_app()->preview->mounted_packages.lock_ignoring_poison())["gta6"] = release;
  const auto root = local_ / std::string(blocks::staging_folder_name);
  const blocks::ArtifactKey key{"gta6", "vantle-nvidia", "2.1", runtime.sha256};
  ASSERT_EQ(blocks::register_artifact(root, key), blocks::outcome_success);
  auto stored = blocks::resolve_artifact_path(root, blocks::area_verified, key);
  ASSERT_TRUE(stored);
  std::filesystem::create_directories(stored->parent_path());
  ridod::testing::write_bytes(*stored, bytes);

  const auto slot = dir_.path() / "GTA6-RIDOD";
  auto layout = managed::layout_for_game("gta6", game_root_);
  ASSERT_TRUE(layout);
  layout->root = slot.string();
  const managed::ManagedInstallContext context{managed::InstallScope{"gta6", "install-6", game_root_.string()},
                                               managed::managed_install_folder(local_, *layout, "install-6"),
                                               *layout};
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = "install-6";
  const auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page;
  page.caller.binding.scope = scope;
  page.caller.admission = blocks::AdmissionCheck(permit);
  auto request = install({"vantle-nvidia"});
  request.install_id = "install-6";
  auto plan = service_->hooks.plan(context, request, page);
  ASSERT_TRUE(plan) << payload::task_error_word(plan.error());
  ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind;
  // The declaration names the slot's root and its runtime folder; an id
  // that cannot name a slot declares none.
  EXPECT_TRUE(plan->declaration_text.ends_with(R"(,"data_paths":[)" + *json::to_json_text(slot.string()) + "," +
                                               *json::to_json_text((slot / "Vantle").generic_string()) + "]}"))
      << plan->declaration_text;
  EXPECT_EQ(plan->declaration_text.find("slot_id"), std::string::npos);
  // The same installation named by a slot id: its slot is declared too.
  auto slotted = context;
  slotted.scope.install_id = "0123456789abcdef";
  slotted.install_dir = managed::managed_install_folder(local_, *layout, "0123456789abcdef");
  auto slotted_request = request;
  slotted_request.install_id = "0123456789abcdef";
  page.caller.binding.scope.install = "0123456789abcdef";
  auto declared = service_->hooks.plan(slotted, slotted_request, page);
  ASSERT_TRUE(declared) << payload::task_error_word(declared.error());
  EXPECT_TRUE(declared->declaration_text.ends_with(R"(],"slot_id":"0123456789abcdef"})")) << declared->declaration_text;
  page.caller.binding.scope.install = "install-6";
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items.front().mode, managed::ManagedItemMode::full);
  auto summary = managed::compute_managed_change(context, plan->items, plan->selections, plan->accepted, true, false);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-runtime", *summary, plan->items, plan->accepted, {}));
  EXPECT_EQ(ridod::testing::read_bytes(slot / "Vantle" / "bin" / "vantle.exe"), "MZ the runtime");
}

// The program's planner puts an install to the game's compatibility
// declaration, made from the mounted release and the game folder itself:
// the installation as its version recognises it, the game's program by the
// evidence the version names, and each item with the builds the library
// declares. A changed program changes the declaration the plan is pinned
// to; a folder the version does not recognise is an unknown installation.
TEST_F(ShellManagedLibrary, TheProgramsPlannerDeclaresTheInstallFromTheReleaseAndTheGameFolder) {
  const managed::ManagedInstallContext context = pbz_install_context();
  const auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page = pbz_page(permit);
  const auto alpha = mod_archive(dir_.path() / "made", "alpha", "alpha pak bytes");
  auto release = mount_library_release({alpha.item});
  store_download(local_, alpha, "alpha");

  // Recognised, no build the game's store records: the build of the item
  // cannot be verified, which warns and lets the plan go on.
  auto plan = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(plan) << payload::task_error_word(plan.error());
  ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind;
  EXPECT_EQ(plan->warnings, (std::vector<managed::ManagedPlanIssue>{{"unverified_build", {"alpha"}}}));
  ASSERT_EQ(plan->items.size(), 1u);
  const auto declared = plan->declaration_text;
  EXPECT_NE(declared.find(R"("install_id":"install-1","version_id":"steam")"), std::string::npos) << declared;
  EXPECT_NE(declared.find(crypto::sha256_hex(alpha.bytes)), std::string::npos) << declared;
  EXPECT_NE(declared.find(release->release.game.sha256), std::string::npos) << declared;
  // Where the install's files lie is declared with it; a pbz install has
  // no slot.
  EXPECT_TRUE(declared.starts_with(R"({"declaration":{"intent":"install",)")) << declared;
  EXPECT_TRUE(declared.ends_with(R"(},"data_paths":[)" + *json::to_json_text(game_root_.string()) + "]}")) << declared;
  EXPECT_EQ(declared.find("slot_id"), std::string::npos) << declared;

  // The same game again: the same declaration. The game's program replaced:
  // another.
  auto again = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->declaration_text, declared);
  ridod::testing::write_bytes(game_root_ / "Game.exe", "MZ the game, patched");
  again = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(again);
  EXPECT_NE(again->declaration_text, declared);
  EXPECT_FALSE(again->blocked());

  // A version that names its program by digest: the declaration holds the
  // program's SHA-256.
  release->game.description.versions.front().executableIdentity = content_rules::ExecutableIdentity::sha256;
  again = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(again);
  EXPECT_NE(again->declaration_text.find(crypto::sha256_hex(std::string("MZ the game, patched"))), std::string::npos)
      << again->declaration_text;

  // The folder no longer what the version recognises: nothing is known of
  // the installation, and the install is blocked.
  std::filesystem::remove(game_root_ / "game.marker");
  auto unknown = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->blockers, (std::vector<managed::ManagedPlanIssue>{{"unknown_install", {}}}));
  EXPECT_TRUE(unknown->items.empty());

  // A release whose description names no version has no declaration to
  // make.
  release->game.description.versions.clear();
  auto none = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), payload::TaskError::unavailable);
}

// A version started the way its finder reports names no program of its
// own: the program declared is the first executable its find rules list
// that is there below the game folder, and none there is an unknown
// installation.
TEST_F(ShellManagedLibrary, AFinderStartedVersionDeclaresTheFirstListedExecutableThatIsThere) {
  const managed::ManagedInstallContext context = pbz_install_context();
  const auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page = pbz_page(permit);
  const auto alpha = mod_archive(dir_.path() / "made", "alpha", "alpha pak bytes");
  auto release = mount_library_release({alpha.item});
  store_download(local_, alpha, "alpha");
  auto& version = release->game.description.versions.front();
  version.executableIdentity = content_rules::ExecutableIdentity::sha256;
  version.launch.form.emplace<1>();  // started the way the finder reports
  content_rules::FinderRule steam;
  steam.kind = "steam";
  steam.app_id = "1245620";
  steam.exe_rel = "Missing\\Game.exe";
  content_rules::FinderRule launcher;
  launcher.kind = "purple";
  launcher.exe_rels = {"Bin\\Absent.exe", "Binaries\\Win64\\First.exe", "Binaries\\Win64\\Second.exe"};
  version.findRules.rules = {steam, launcher};

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written below the game folder
    std::optional<std::string> declared;  // the program whose digest is declared; none: unknown install
  };
  const std::vector<Case> cases = {
      {"only the last candidate there", {{"Binaries/Win64/Second.exe", "MZ second"}}, "MZ second"},
      {"two there: the first listed wins",
       {{"Binaries/Win64/First.exe", "MZ first"}, {"Binaries/Win64/Second.exe", "MZ second"}},
       "MZ first"},
      {"the steam rule's own first", {{"Missing/Game.exe", "MZ steam"}, {"Binaries/Win64/First.exe", "MZ first"}},
       "MZ steam"},
      {"a folder in a candidate's place is skipped", {{"Missing/Game.exe/inside", "x"}, {"Binaries/Win64/Second.exe", "MZ second"}},
       "MZ second"},
      {"none there", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* folder : {"Missing", "Bin", "Binaries"}) std::filesystem::remove_all(game_root_ / folder);
    for (const auto& [path, bytes] : c.files) {
      std::filesystem::create_directories((game_root_ / path).parent_path());
      ridod::testing::write_bytes(game_root_ / path, bytes);
    }
    auto plan = service_->hooks.plan(context, install({"alpha"}), page);
    ASSERT_TRUE(plan) << payload::task_error_word(plan.error());
    if (!c.declared) {
      EXPECT_EQ(plan->blockers, (std::vector<managed::ManagedPlanIssue>{{"unknown_install", {}}}));
      EXPECT_EQ(plan->declaration_text.find(R"("installation":{)"), std::string::npos) << plan->declaration_text;
      continue;
    }
    EXPECT_FALSE(plan->blocked()) << plan->blockers.front().kind;
    EXPECT_NE(plan->declaration_text.find(R"("digest":")" + crypto::sha256_hex(*c.declared) + "\""), std::string::npos)
        << plan->declaration_text;
  }
}

// The download store hands an archive to a plan only while the plan's page
// holds what its step needs, and the plan keeps the verified file open: a
// file put at the store's path afterwards is never what the engine writes.
TEST_F(ShellManagedLibrary, StagedArchivesAreHandedOutToThePlansPageAndUsedThroughTheVerifiedFile) {
  const managed::ManagedInstallContext context = pbz_install_context();
  const auto alpha = mod_archive(dir_.path() / "made", "alpha", "alpha pak bytes");
  mount_library_release({alpha.item});
  const auto stored = store_download(local_, alpha, "alpha");

  enum class PermitState { held, revoked, unmounted };
  struct Case {
    const char* name;
    PermitState permit;
    managed::PlanPermit asked;
    std::string page_game;
    std::optional<payload::TaskError> refusal;  // none: planned from the store
  };
  const std::vector<Case> cases = {
      {"a new operation, permit held", PermitState::held, managed::PlanPermit::permitted, "pbz", std::nullopt},
      {"a new operation, permit revoked", PermitState::revoked, managed::PlanPermit::permitted, "pbz",
       payload::TaskError::unavailable},
      {"a step under way, permit revoked", PermitState::revoked, managed::PlanPermit::mounted, "pbz", std::nullopt},
      {"a step under way, page gone", PermitState::unmounted, managed::PlanPermit::mounted, "pbz",
       payload::TaskError::unavailable},
      {"a page of another game", PermitState::held, managed::PlanPermit::permitted, "gta6",
       payload::TaskError::not_permitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto permit = std::make_shared<blocks::PagePermit>();
    if (c.permit == PermitState::revoked) permit->revoke_permit();
    if (c.permit == PermitState::unmounted) permit->unmount();
    managed::PlanCaller page;
    page.caller.binding.scope.game = c.page_game;
    page.caller.binding.scope.install = "install-1";
    page.caller.admission = blocks::AdmissionCheck(permit);
    page.permit = c.asked;
    auto plan = service_->hooks.plan(context, install({"alpha"}), page);
    if (c.refusal) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind;
    ASSERT_EQ(plan->items.size(), 1u);
    EXPECT_EQ(plan->items.front().archive, stored);
    EXPECT_TRUE(plan->items.front().held.source);
  }

  auto permit = std::make_shared<blocks::PagePermit>();
  managed::PlanCaller page = pbz_page(permit);
  auto plan = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->items.size(), 1u);
  // Another archive of the same length is put in the verified file's place
  // after the plan verified it, as a new file under the same name.
  const auto swapped = mod_archive(dir_.path() / "swap", "alpha", "ALPHA PAK BYTES");
  ASSERT_EQ(swapped.bytes.size(), alpha.bytes.size());
  ridod::testing::write_bytes(dir_.path() / "swap" / "artifact", swapped.bytes);
  std::filesystem::rename(dir_.path() / "swap" / "artifact", stored);
  ASSERT_EQ(ridod::testing::read_bytes(stored), swapped.bytes);

  // Planned now, the store's file does not verify: a blocker.
  auto again = service_->hooks.plan(context, install({"alpha"}), page);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->blockers, (std::vector<managed::ManagedPlanIssue>{{"invalid_artifact", {"alpha"}}}));
  // The plan made before writes what it verified, read through its handle.
  auto summary = managed::compute_managed_change(context, plan->items, plan->selections, plan->accepted, false, false);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(managed::run_managed_install_transaction(context, "op-1", *summary, plan->items, plan->accepted, {}));
  EXPECT_EQ(ridod::testing::read_bytes(game_root_ / "VevidovORO/Content/Paks/~mods/alpha.pak"), "alpha pak bytes");
}

// The start the program runs finishes what a crash cut off: an update cut
// after its first file goes back wholly before the service answers.
TEST(ShellManagedStart, TheProgramsStartRecoversAnInstallACrashLeftUnfinished) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::only_thread);
  managed::testing::FixtureInstall game;
  auto first = game.write_item("alpha", "1.0", {{"a.pak", "one"}, {"b.pak", "bee"}});
  ASSERT_TRUE(game.apply({first}, managed::testing::FixtureInstall::select({first}), "op-0"));
  auto next = game.write_item("alpha", "2.0", {{"a.pak", "two"}, {"b.pak", "bee two"}});
  const auto cut = ridod::testing::run_in_child(
      [&] { return game.apply({next}, managed::testing::FixtureInstall::select({next}), "op-1") ? 0 : 1; },
      {{"RIDOD_CRASH_AT", managed::indexed_crash_point(managed::crash_swap_after_replace, 0)}});
  ASSERT_EQ(cut.code, platform::crash_exit_code);
  ASSERT_EQ(ridod::testing::read_bytes(game.game_file(game.mod_path("a.pak"))), "two");
  ASSERT_TRUE(std::filesystem::exists(game.context().install_dir / "active.json"));

  const auto local = game.home() / "data";
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto states = std::make_shared<SignedCommandStates>();
  SignedBlockStart start;
  start.app_identifier = "com.ridod.tidewell";
  start.local_data_dir = local;
  start.download_host = "download.ridod.example";
  start.now = std::chrono::system_clock::now();
  ASSERT_TRUE(start_signed_block_app(*states, start, nullptr));
  ASSERT_TRUE(start_managed_service(states, local, runtime, ManagedStartParts{}));
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
  EXPECT_EQ(ridod::testing::read_bytes(game.game_file(game.mod_path("a.pak"))), "one");
  EXPECT_EQ(ridod::testing::read_bytes(game.game_file(game.mod_path("b.pak"))), "bee");
  EXPECT_TRUE(managed::testing::leftover_temps(game.root()).empty());
}

}  // namespace
}  // namespace ridod::program
