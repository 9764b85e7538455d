// Fixture clients, a real install ledger and a plans folder in one
// temporary home, shared by the localization tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/poe_localization/localization_ledger.hpp"
#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "core/crypto/sha256.hpp"
#include "games/poe_bundle/bundle_file.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_localization::test {

namespace fixture = testing::poe;
namespace stdfs = std::filesystem;

inline Bytes standard_languages_bytes() { return fixture::serialize_languages(fixture::standard_languages(), false); }

// A client of one bundle "Data/Base" holding the Languages table and three
// game files; `languages` replaces the table's bytes when given.
inline fixture::ClientDescription client_description(std::optional<Bytes> languages = std::nullopt) {
  const auto table = languages ? *languages : standard_languages_bytes();
  fixture::FixtureBundle base{"Data/Base",
                              {{"Data/Languages.dat", std::string(table.begin(), table.end())},
                               {"Data/Words.dat", "words of the game"},
                               {"Data/Quests.dat", "quests of the game"},
                               {"Art/Font.txt", "font"}},
                              4096};
  return fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096};
}

inline std::string hex_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes); }
inline std::string hex_sha256(const Bytes& bytes) { return crypto::sha256_hex(std::span<const std::uint8_t>(bytes)); }

inline std::string read_text(const stdfs::path& path) { return testing::read_bytes(path); }

// A snapshot of every file below a folder (relative path -> bytes).
inline std::map<std::string, std::string> snapshot_tree(const stdfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[stdfs::relative(entry.path(), folder).generic_string()] = read_text(entry.path());
  }
  return files;
}

inline LocResult<void> no_check(const stdfs::path&) { return ok; }

inline CachedPackage make_package(std::string source_index, std::string version,
                                  const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::vector<std::optional<std::string>>& sources = {}) {
  CachedPackage package;
  package.metadata.source_index_sha256 = std::move(source_index);
  package.metadata.version = std::move(version);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, content] = files[i];
    ledger::Payload p{path, content.size(), hex_sha256(content), std::nullopt};
    if (i < sources.size()) p.source_sha256 = sources[i];
    package.metadata.files.push_back(p);
    package.contents.emplace_back(content.begin(), content.end());
  }
  return package;
}

// Replaces a file by a copy whose last byte differs, as a file changed on
// disk would be; a new file, so no hard link to it sees the change.
inline void flip_last_byte(const stdfs::path& file) {
  auto bytes = read_text(file);
  bytes.back() ^= 1;
  stdfs::remove(file);
  testing::write_bytes(file, bytes);
}

// The crash points an apply of a one-bundle plan meets, in order: it
// registers three destinations, the bundle, the index and the temporary
// index.
inline std::vector<std::string> one_bundle_apply_points() {
  return {std::string(apply_crash::pending_receipt),
          apply_crash::registration(1),
          apply_crash::registration(2),
          apply_crash::registration(3),
          std::string(apply_crash::bundle_read_back),
          std::string(apply_crash::bundle_written),
          std::string(apply_crash::temporary_index),
          std::string(apply_crash::index_moved),
          std::string(apply_crash::before_commit)};
}

// The real ledger behind every call, for a test that changes what one of
// them does (the game touching the folder at that moment, the system
// refusing memory there).
class ForwardingLedger : public LocalizationLedger {
public:
  explicit ForwardingLedger(InstallLedgerStore& inner) : inner_(inner) {}

  std::optional<Receipt> find_poe_ledger_entry(const stdfs::path& root) const override {
    return inner_.find_poe_ledger_entry(root);
  }
  void put_poe_ledger_entry(const stdfs::path& root, Receipt receipt) override {
    inner_.put_poe_ledger_entry(root, std::move(receipt));
  }
  LocResult<std::optional<Bytes>> read_original_index_backup(const stdfs::path& root) const override {
    return inner_.read_original_index_backup(root);
  }
  bool ledger_has_install(const stdfs::path& root) const override { return inner_.ledger_has_install(root); }
  bool ledger_records_file(const stdfs::path& root, const stdfs::path& file) const override {
    return inner_.ledger_records_file(root, file);
  }
  LocResult<void> register_planned_write(const stdfs::path& root, const stdfs::path& file, ByteView bytes) override {
    return inner_.register_planned_write(root, file, bytes);
  }
  void note_written_file(const stdfs::path& root, const stdfs::path& file) override {
    inner_.note_written_file(root, file);
  }
  void note_read_back_file(const stdfs::path& root, const stdfs::path& file, const ledger::Fp& read_back) override {
    inner_.note_read_back_file(root, file, read_back);
  }
  void refresh_recorded_file_digest(const stdfs::path& file) override { inner_.refresh_recorded_file_digest(file); }
  LocResult<void> move_recorded_file(const stdfs::path& from, const stdfs::path& to) override {
    return inner_.move_recorded_file(from, to);
  }
  void mark_moved_file(const stdfs::path& file) override { inner_.mark_moved_file(file); }
  LocResult<void> persist_ledger() override { return inner_.persist_ledger(); }
  LocResult<ledger::RestoreResultView> restore_install_from_ledger(const stdfs::path& root) override {
    return inner_.restore_install_from_ledger(root);
  }
  bool ledger_records_other_files(const stdfs::path& root, const std::vector<std::string>& paths) const override {
    return inner_.ledger_records_other_files(root, paths);
  }

private:
  InstallLedgerStore& inner_;
};

class LocalizationHome : public ::testing::Test {
protected:
  void SetUp() override {
    fixture::write_client(client(), client_description());
    stdfs::create_directories(plans());
  }

  stdfs::path client() const { return home_ / "client"; }
  stdfs::path plans() const { return home_ / "data" / "poe-localization" / "plans"; }
  stdfs::path ledger_path() const { return home_ / "roaming" / "install_ledger.json"; }
  stdfs::path index_file() const { return client() / "Bundles2" / "_.index.bin"; }
  stdfs::path canonical_client() const { return stdfs::canonical(client()); }

  InstallLedgerStore load_ledger() const {
    stdfs::create_directories(ledger_path().parent_path());
    auto store = InstallLedgerStore::load(ledger_path(), ledger::PoeGame::poe1);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }

  std::string index_digest() const { return hex_sha256(read_text(index_file())); }

  // Forgets every applied plan: no ledger, an empty plans folder.
  void forget_plans() const {
    stdfs::remove(ledger_path());
    stdfs::remove_all(plans());
    stdfs::create_directories(plans());
  }

  PrepareRequest request(Language language, std::string plan_id = std::string(64, 'a'),
                         std::optional<std::string> previous = std::nullopt) const {
    return PrepareRequest{client(), language, std::move(previous), plans(), std::move(plan_id), 1000};
  }

  LocResult<LocalizationPlan> prepare(const LocalizationLedger& ledger, Language language,
                                      const std::vector<CachedPackage>& packages = {},
                                      std::string plan_id = std::string(64, 'a')) {
    return prepare_localization_plan(request(language, std::move(plan_id)), ledger, packages, codec_, {});
  }

  // Prepares and applies zh-TW; fails the test on error.
  void install_traditional(InstallLedgerStore& ledger, std::string plan_id = std::string(64, 'a')) {
    auto plan = prepare(ledger, Language::zh_tw, {}, plan_id);
    ASSERT_TRUE(plan) << plan.error();
    auto applied = apply_prepared_plan(*plan, ledger, no_check, "2026-01-01T00:00:00Z", {});
    ASSERT_TRUE(applied) << applied.error();
  }

  testing::TempDir home_;
  poe_bundle::OodleCodec codec_ = poe_bundle::mermaid_level5_codec();
};

}  // namespace ridod::poe_localization::test
