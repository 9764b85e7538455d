// The Path of Exile engine's changes the previous release left cut off:
// its package install ("poe_execute_localization", the install ledger
// recording around the engine's patch) and its traditional-Chinese apply
// ("poe_execute_chinese3", no ledger: the engine's own kept original and
// written digests), each ended at one of the install step's or the
// engine's commit's named points. Each scenario is a client of its own at
// the place its ledger names ("/tmp/ridod-upgrade-corpus/<scenario>/client"),
// its "roaming/install_ledger.json" where the install wrote one, and
// "client-before", the client before the change.
//
// They are opened by the player's reset of the language
// ("poe_reset_localization", the method the page sends for the change:
// "zip" for a package, "traditional" for the engine's apply), with this
// release's engine built beside the program.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_language/language_services.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "platform/system.hpp"
#include "record_kinds.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program::upgrade_home {
namespace {

namespace stdfs = std::filesystem;

std::map<std::string, std::string> files_with_bytes(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(folder)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out.emplace(stdfs::relative(entry.path(), folder).generic_string(), ridod::testing::read_bytes(entry.path()));
    }
  }
  return out;
}

poe_engine::EngineServices engine_services(const stdfs::path& home) {
  poe_engine::EngineServices engine;
  engine.engine_root = [home]() -> Result<stdfs::path, std::string> { return home / "engine-root"; };
  engine.resources = []() -> Result<stdfs::path, std::string> {
    return stdfs::path(RIDOD_TOLLMERE_ENGINE).parent_path().parent_path();
  };
  engine.check_game_not_running = [](const stdfs::path&) -> Result<void, std::string> { return ok; };
  engine.emit = [](std::string_view, json::Value) {};
  return engine;
}

// The program's language services over `home` and the scenario's ledger,
// the engine's restore as the program composes it.
poe_language::LanguageServices language_services(const stdfs::path& home, const stdfs::path& ledger_path,
                                                 poe_localization::LocalizationRegistry& registry) {
  poe_language::LanguageServices services;
  services.local_folder = [home]() -> Result<stdfs::path, std::string> {
    stdfs::create_directories(home / "local");
    return home / "local";
  };
  services.ledger_path = [ledger_path]() -> Result<stdfs::path, std::string> {
    stdfs::create_directories(ledger_path.parent_path());
    return ledger_path;
  };
  services.running_check = [](poe_language::Game, const stdfs::path&) -> poe_localization::LocResult<void> { return ok; };
  services.emit = [](std::string_view, json::Value) {};
  services.now_seconds = [] { return std::uint64_t{1767322800}; };
  services.random = platform::fill_random;
  services.registry = &registry;
  services.restore_engine_change = [engine = engine_services(home)](const stdfs::path& install) -> Result<void, std::string> {
    auto restored = poe_engine::run_reserved_engine_road(engine, poe_engine::EngineRoad::restore, install);
    if (!restored) return fail(std::move(restored).error());
    return ok;
  };
  return services;
}

// The client's files a ledger names, relative to the client.
std::set<std::string> files_named(const ledger::Ledger& book, const stdfs::path& client) {
  std::set<std::string> named;
  const auto root = ledger::path_text(client);
  for (const auto& entry : book.entries) {
    if (entry.game != "poe1" || entry.root != root) continue;
    named.insert(stdfs::relative(stdfs::path(entry.path), client).generic_string());
  }
  return named;
}

TEST(UpgradePoeEngine, EngineChangesThePreviousReleaseLeftCutOffAreUndoneByThePlayersResetToTheGamesOwnBytes) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::poe_engine_reset);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto name = stdfs::path(folder).filename().string();
    const auto base = ridod::testing::upgrade_corpus_games() / name;
    ridod::testing::plant_with_empty_folders(ridod::testing::upgrade_corpus_dir() / folder, base);
    const auto client = stdfs::canonical(base / "client");
    const auto ledger_path = base / "roaming" / "install_ledger.json";
    const bool package_install = name.starts_with("poe1-engine-install-cut-");
    ASSERT_EQ(stdfs::exists(ledger_path), package_install) << "the scenario's ledger";

    // The ledger the install left reads whole, as the reset's strict reader
    // takes it; the files it names are the install's journal.
    std::set<std::string> named;
    if (package_install) {
      auto book = ledger::load_ledger_file(ledger_path);
      ASSERT_TRUE(book) << "refused: " << book.error();
      named = files_named(*book, client);
      EXPECT_TRUE(named.contains("Bundles2/_.index.bin")) << "the index was recorded before the engine ran";
    }

    ridod::testing::TempDir home;
    poe_localization::LocalizationRegistry registry;
    const auto services = language_services(home.path(), ledger_path, registry);
    auto reset = poe_language::reset_poe1_localization(services, client.string(),
                                                       std::string(package_install ? "zip" : "traditional"));
    ASSERT_TRUE(reset) << "the reset failed: " << reset.error();
    EXPECT_EQ(reset->as_object().find("needsRepair")->as_unsigned(), 0u) << "a file owed a repair";

    // Every file of the game is its own again, byte for byte; a file the
    // journal names that the game did not have is gone; what else is left
    // is the engine's own folder, which the restored index no longer names.
    const auto before = files_with_bytes(base / "client-before");
    const auto after = files_with_bytes(client);
    for (const auto& [file, bytes] : before) {
      const auto now = after.find(file);
      ASSERT_NE(now, after.end()) << file << " is gone";
      EXPECT_EQ(now->second, bytes) << file << " is not the game's own";
    }
    for (const auto& left : after) {
      const auto& file = left.first;
      if (before.contains(file)) continue;
      EXPECT_FALSE(named.contains(file)) << file << " the journal names stayed";
      EXPECT_TRUE(file.starts_with("Bundles2/LibGGPK3/")) << file << " was left in the game";
    }
    if (package_install) {
      // Nothing of the install stays pending in the ledger.
      auto book = ledger::load_ledger_file(ledger_path);
      ASSERT_TRUE(book) << book.error();
      EXPECT_EQ(files_named(*book, client), std::set<std::string>{}) << "entries of the install stayed";
    }
  }
}

}  // namespace
}  // namespace ridod::program::upgrade_home
