// The configuration host as the program composes it, over a signed GTA6
// page mounted from the main view and a managed GTA6 installation in the
// temporary home (its game folder, the runtime in its slot, the managed
// engine's records in the local data folder): the program's resolution
// names the installed game folder of the page's install id, and a page's
// configuration call, admitted by the program's gate under the program's
// sign-in, reads the installation's real settings file.
// The list is signed with the maker key of the build's block list key
// (RIDOD_MAKER_KEY_FILE); without one the tests skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "blocks/configuration/config_installation.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"
#include "program/signed_content/served_block_list.hpp"
#include "program/support/hosted_program.hpp"
#include "support/maker_services/documents.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;

const std::string game_settings = "; written by the game\r\n[Graphics]\r\nfps = 60\r\n[Display]\r\nvsync = true\r\n";

// A block call's refusal as the page receives it.
json::Value refusal(payload::TaskError error) {
  return payload::write_managed_block_error(payload::managed_block_error(error));
}

// The program set up over the served GTA6 page (mounted at generation 1),
// signed in as account 7, with a managed GTA6 installation in its home.
struct ConfiguredGta6 {
  ridod::testing::TestSigningKey list_key;
  ridod::testing::TestSigningKey release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server{{program::built_in_block_download_host()}};
  http::ScopedNetworkOverrides network{server.overrides()};
  testing::HostedProgram run;
  ridod::testing::PlantedManagedInstall planted;
  stdfs::path settings;
  std::string page_sha256;

  explicit ConfiguredGta6(const ridod::testing::TestSigningKey& key) : list_key(key) {
    const auto release = testing::gta6_release(
        release_key, ridod::testing::sdk_page_release_options("gta6", program::built_in_block_download_host()));
    testing::serve_list(server, list_key, testing::list_text(release_key, 1, release.release));
    testing::serve_release(server, release);

    const auto folder = run.fixture().home() / "games" / "GTA6";
    ridod::testing::write_bytes(folder / "GTA6.exe", "MZ");
    planted.game_root = stdfs::canonical(folder);
    planted.slot_directory = planted.game_root.parent_path() / "GTA6-RIDOD";
    planted.runtime_artifact_id = std::string(ridod::testing::configured_runtime_artifact);
    planted.runtime_sha256 = crypto::sha256_hex(ridod::testing::configured_runtime_bytes);
    planted.install_id = blocks::game::installation_identifier("gta6", "pc", planted.game_root.string());
    ridod::testing::write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe",
                                ridod::testing::configured_runtime_bytes);
    settings = planted.slot_directory / "Vantle/data/7952987A/settings.ini";
    ridod::testing::write_bytes(settings, game_settings);

    EXPECT_TRUE(run.register_commands());
    run.run_setup();
    ridod::testing::plant_managed_install(run.local_data(), planted);
    const auto app = run.ctx().states().signed_states->block_app();
    EXPECT_TRUE(app && app->block_list);
    EXPECT_TRUE(app && eventually([&] { return app->block_list->snapshot().current != nullptr; }));

    const auto signed_in = run.call(
        "auth_set_session",
        R"({"session":{"accountId":7,"accessToken":"t7"},"stamp":{"loginInstance":"a","tokenGeneration":1}})");
    EXPECT_TRUE(signed_in.ok) << json::to_text(signed_in.value);
    const auto mounted = run.call("block_preview_permit", R"({"game":"gta6","generation":1,"mode":"mount"})").value;
    EXPECT_TRUE(mounted.is_object()) << json::to_text(mounted);
    if (!mounted.is_object()) return;
    const auto* kind = mounted.as_object().find("kind");
    EXPECT_TRUE(kind && *kind == json::Value("allowed")) << json::to_text(mounted);
    const auto* sha = mounted.as_object().find("pageSha256");
    if (sha && sha->is_string()) page_sha256 = sha->as_string();
    EXPECT_FALSE(page_sha256.empty()) << json::to_text(mounted);
  }

  // A page's configuration call as the main view relays it.
  testing::CommandReply config_call(const std::string& digest, const std::string& install_id,
                                    const std::string& request) {
    return run.call("block_preview_managed", R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + digest +
                                                 R"(","installId":")" + install_id + R"(","request":)" + request +
                                                 "}");
  }
};

TEST(ProgramConfigurationHost, TheProgramsResolutionNamesTheInstalledGameFolderOfAnInstallId) {
  const auto key = testing::block_list_signing_key();
  if (!key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  ConfiguredGta6 world(*key);
  ASSERT_FALSE(world.page_sha256.empty());
  const auto service = world.run.ctx().states().signed_states->config_service();
  ASSERT_TRUE(service && service->neighbours.resolve_installation);
  const auto& resolve = service->neighbours.resolve_installation;

  const auto found = resolve(payload::Scope{7, "gta6", world.planted.install_id, std::nullopt});
  ASSERT_TRUE(found) << payload::task_error_word(found.error());
  EXPECT_EQ(found->install_id, world.planted.install_id);
  EXPECT_EQ(found->game_folder, world.planted.game_root);
  EXPECT_EQ(found->runtime_root, world.planted.slot_directory / "Vantle");
  EXPECT_EQ(found->version_id, "pc");
  ASSERT_EQ(found->files.size(), 1u);
  EXPECT_EQ(found->files[0].configId, "settings");

  // What names no installation of this home.
  const auto elsewhere = world.run.fixture().home() / "games" / "Other";
  stdfs::create_directories(elsewhere);
  struct Case {
    std::string name;
    payload::Scope scope;
    payload::TaskError error;
  };
  const std::vector<Case> cases = {
      {"the id of another folder",
       {7, "gta6", blocks::game::installation_identifier("gta6", "pc", stdfs::canonical(elsewhere).string()),
        std::nullopt},
       payload::TaskError::not_installed},
      {"an id outside the rule", {7, "gta6", std::string("../") + world.planted.install_id, std::nullopt},
       payload::TaskError::not_installed},
      {"another game", {7, "pbz", world.planted.install_id, std::nullopt}, payload::TaskError::not_permitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = resolve(c.scope);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error) << payload::task_error_word(answer.error());
  }
  // Once the game folder is gone, its records name nothing.
  stdfs::remove_all(world.planted.game_root);
  const auto gone = resolve(payload::Scope{7, "gta6", world.planted.install_id, std::nullopt});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), payload::TaskError::not_installed) << payload::task_error_word(gone.error());
}

TEST(ProgramConfigurationHost, AnAdmittedConfigurationCallReadsTheInstallationsSettingsFile) {
  const auto key = testing::block_list_signing_key();
  if (!key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
  ConfiguredGta6 world(*key);
  ASSERT_FALSE(world.page_sha256.empty());
  const std::string id = world.planted.install_id;
  const std::string read = R"({"name":"config.read","args":{"installId":")" + id + R"(","configId":"settings"}})";

  const auto answer = world.config_call(world.page_sha256, id, read);
  ASSERT_TRUE(answer.ok) << json::to_text(answer.value);
  ASSERT_TRUE(answer.value.is_object()) << json::to_text(answer.value);
  const auto& object = answer.value.as_object();
  ASSERT_TRUE(object.find("values")) << json::to_text(answer.value);
  EXPECT_EQ(json::to_text(*object.find("values")),
            json::to_text(json::Value(json::Object{{"fps", json::Value(60u)}, {"vsync", json::Value(true)}})))
      << "the keys' values in the file on disk";
  ASSERT_TRUE(object.find("fileVersion")) << json::to_text(answer.value);
  EXPECT_EQ(*object.find("fileVersion"), json::Value(crypto::sha256_hex(game_settings)))
      << "the digest of the bytes on disk";

  // The gate stands in front: the same call from another page is refused,
  // and so is the same page's call once nobody is signed in.
  const auto foreign = world.config_call(std::string(64, 'a'), id, read);
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.value, refusal(payload::TaskError::unavailable)) << json::to_text(foreign.value);
  const auto out = world.run.call("auth_set_session", R"({"stamp":[null,2]})");
  ASSERT_TRUE(out.ok) << json::to_text(out.value);
  const auto signed_out = world.config_call(world.page_sha256, id, read);
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.value, refusal(payload::TaskError::not_logged_in)) << json::to_text(signed_out.value);
}

}  // namespace
}  // namespace ridod::program
