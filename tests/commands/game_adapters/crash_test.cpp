// Installs killed at their crash points (the ledger just saved, a file just
// written, the ledger half-saved): the matching reset then leaves every
// game file byte-identical to before the install, or, when the kill came
// before the ledger recorded anything, a second install completes and its
// reset does. The installs run in a forked child of this single-threaded
// test process.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "commands/game_adapters/aion2.hpp"
#include "commands/game_adapters/lost_ark.hpp"
#include "commands/game_adapters/throne_and_liberty.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::game_adapters::test {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Builds a package in memory, with the entries in the order given.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : files) {
    zip::ZipEntryOptions options;
    (void)writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options);
  }
  (void)writer.finish();
  // The bytes belong to the local writer and are complete only after finish, so they are copied
  // out before the function returns.
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One game with one kind of package, and the calls to install and reset it. The paths are passed
// in at each call, so the same layout works in the child and in the parent on the same folders.
struct Layout {
  std::string name;
  std::function<void(const stdfs::path& root)> plant;
  // The raw bytes of the package file: a zip for most layouts, the font itself for "lostark".
  std::string package;
  // Runs the install: nothing or its failure text.
  std::function<Result<void, std::string>(const stdfs::path& package, const stdfs::path& root,
                                          const stdfs::path& ledger_path)>
      install;
  std::function<Result<void, std::string>(const stdfs::path& root, const stdfs::path& ledger_path)> reset;
};

// The reset for the games that restore straight from the ledger file. It keeps only success or the
// error text, the form Layout needs.
Result<void, std::string> reset_by_ledger(std::string_view game, const stdfs::path& root, const stdfs::path& ledger_path,
                                          const stdfs::path& main_file) {
  auto restored = ledger::restore_originals_from_ledger(ledger_path, game, ledger::path_text(root), main_file);
  if (!restored) return fail(std::move(restored).error());
  return ok;
}

// Reads the ledger from disk on every call, so an install after a crash knows only what the killed
// one managed to save. The reference handed to the callback is valid only during that call.
Result<void, std::string> install_with_ledger(
    const stdfs::path& ledger_path,
    const std::function<Result<void, std::string>(ledger::Ledger&)>& install) {
  auto loaded = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  return install(*loaded);
}

Result<void, std::string> aion2_install(const stdfs::path& package, const stdfs::path& root, const stdfs::path& ledger_path) {
  return install_with_ledger(ledger_path, [&](ledger::Ledger& l) -> Result<void, std::string> {
    // A store that lives for one call is enough, since the packages here name no originals to
    // compare and so never lead to a question.
    PendingAion2Confirmations pending;
    auto done = install_aion2_localization_package(Aion2Request{package, root, ledger_path, std::nullopt, std::nullopt},
                                                   l, pending, {});
    if (!done) return fail(std::move(done).error());
    return ok;
  });
}

Result<void, std::string> aion2_reset(const stdfs::path& root, const stdfs::path& ledger_path) {
  auto loaded = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  auto restored = restore_aion2_localization(*loaded, root);
  // The ledger is saved before the outcome of the restore is looked at, so records changed by a
  // restore that failed partway still reach the disk.
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, *loaded));
  if (!restored) return fail(std::move(restored).error());
  return ok;
}

// The signature is planted for the loader package, which removes it; the two paks are what the
// overwrite and language packages replace.
void plant_aion2(const stdfs::path& root) {
  write_bytes(root / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "game");
  write_bytes(root / "Aion2" / "Content" / "Paks" / "pakchunk0-Windows.pak", "main pak v1");
  write_bytes(root / "Aion2" / "Content" / "Paks" / "L10N" / "Text" / "zh-TW" / "pakchunk3-Windows_0_P.pak", "locale v1");
  write_bytes(root / "Aion2" / "Content" / "Paks" / "pakchunk999999-Windows_999_P.sig", "old signature");
}

// The position of a layout is its index in CrashCase and its name is the key in crash_cases. The
// list is built anew on each call, so it must come out in the same order every time.
std::vector<Layout> layouts() {
  std::vector<Layout> out;
  out.push_back({"lostark",
                 [](const stdfs::path& root) { write_bytes(root / "EFGame" / "font.lpk", "original font"); },
                 "localized font",
                 [](const stdfs::path& package, const stdfs::path& root, const stdfs::path& ledger_path) {
                   return install_with_ledger(ledger_path, [&](ledger::Ledger& l) {
                     return install_lost_ark_font(package, root, root / "EFGame" / "font.lpk", l, ledger_path, {});
                   });
                 },
                 [](const stdfs::path& root, const stdfs::path& ledger_path) {
                   return reset_by_ledger(lost_ark_key, root, ledger_path, root / "EFGame" / "font.lpk");
                 }});
  // Shared by both Throne and Liberty layouts, which differ only in the package they install.
  const auto tl_plant = [](const stdfs::path& root) {
    write_bytes(root / "TL" / "Content" / "Paks" / "pakchunk0.pak", "base pak");
    write_bytes(root / "TL" / "Content" / "Paks" / "pakchunk-Localization-ru.pak", "russian pak");
  };
  const auto tl_install = [](const stdfs::path& package, const stdfs::path& root, const stdfs::path& ledger_path) {
    return install_with_ledger(ledger_path, [&](ledger::Ledger& l) {
      return install_tl_localization_package(package, root, l, ledger_path);
    });
  };
  const auto tl_reset = [](const stdfs::path& root, const stdfs::path& ledger_path) {
    return reset_by_ledger(tl_key, root, ledger_path, root / std::string(tl_reset_target));
  };
  // One file replaces a planted pak and two are new, one of them in folders that do not exist yet,
  // so the reset has to restore, delete and clear away folders.
  out.push_back({"tl_tree", tl_plant,
                 zip_bytes({{"Content/Paks/pakchunk0.pak", "localized base"},
                            {"Content/Localization/Game/zh/Game.locres", "text"},
                            {"Content/Paks/pakchunk9.pak", "new pak"}}),
                 tl_install, tl_reset});
  // A package that is nothing but a single text table, without any folders.
  out.push_back({"tl_single", tl_plant, zip_bytes({{"Game.locres", "chinese"}}), tl_install, tl_reset});
  out.push_back({"aion2_loader", plant_aion2,
                 zip_bytes({{"Binaries/Win64/dxgi.dll", "loader"},
                            {"Binaries/Win64/cinder.ini", "settings"},
                            {"Content/Paks/pakchunk999999-Windows_999_P.pak", "loader pak"}}),
                 aion2_install, aion2_reset});
  const std::string main = "chinese main";
  const std::string locale = "chinese locale";
  // Two files are replaced, so a kill after one file is written leaves a mix of new and original
  // paks for the reset to sort out.
  out.push_back({"aion2_overwrite", plant_aion2,
                 zip_bytes({{"manifest.json",
                             R"({"schema":2,"mechanism":"overwrite-files","files":[)"
                             R"({"target":"Content/Paks/pakchunk0-Windows.pak","payload":"m.pak","size":)" +
                                 std::to_string(main.size()) + R"(,"sha256":")" + crypto::sha256_hex(main) + R"("},)"
                                 R"({"target":"Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak","payload":"l.pak","size":)" +
                                 std::to_string(locale.size()) + R"(,"sha256":")" + crypto::sha256_hex(locale) + R"("}]})"},
                            {"m.pak", main},
                            {"l.pak", locale}}),
                 aion2_install, aion2_reset});
  const std::string table = "strings";
  // This manifest gives the path templates as an object with named keys. The install replaces the
  // locale pak with the two-byte stub and adds a string table that was not there before.
  out.push_back({"aion2_language", plant_aion2,
                 zip_bytes({{"manifest.json",
                             R"({"schema":1,"mechanism":"stub-locale-pak","stub":{"hex":"abcd","size":2},"game":{)"
                             R"("localePakTemplate":"Content/Paks/L10N/Text/{locale}/pakchunk{chunk}-Windows_0_P.pak",)"
                             R"("looseDatTemplate":"Content/L10N/Text/{locale}/L10NString.dat"},"locales":[)"
                             R"({"id":"zh-TW","chunk":"3","payload":"zh.dat","sha256":")" +
                                 crypto::sha256_hex(table) + R"(","size":)" + std::to_string(table.size()) + "}]}"},
                            {"zh.dat", table}}),
                 aion2_install, aion2_reset});
  return out;
}

// Folders are recorded as well as files, so a reset that leaves an empty folder or a backup copy
// behind fails the comparison.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    files[stdfs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? read_bytes(entry.path()) : std::string("<folder>");
  }
  return files;
}

// An index into layouts() and the name of the point where the install is to be killed.
struct CrashCase {
  std::size_t layout;
  std::string point;
};

class InstallCrash : public ::testing::TestWithParam<CrashCase> {};

// The child shares no memory with the parent after the fork, so whatever the reset recovers it
// must find on disk, just as after a real crash.
TEST_P(InstallCrash, TheResetOrASecondInstallRecovers) {
  const auto layout = layouts()[GetParam().layout];
  const std::string point = GetParam().point;
  SCOPED_TRACE(layout.name + " at " + point);
  testing::TempDir home;
  const stdfs::path root = home / "game";
  // The ledger and the package lie outside the game folder and so never show up in the snapshots.
  const stdfs::path ledger_path = home / "roaming" / "install_ledger.json";
  const stdfs::path package = home / "package.bin";
  layout.plant(root);
  write_bytes(package, layout.package);
  const auto before = tree_of(root);

  // The environment variable tells the child where to stop. The values 0 and 1 stand for an
  // install that ran to its own end.
  const auto child = testing::run_in_child([&] { return layout.install(package, root, ledger_path) ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", point}});
  ASSERT_TRUE(child.exited);
  // This guards the test itself: if the point were never reached, the checks below would pass
  // without any crash having happened.
  ASSERT_EQ(child.code, platform::crash_exit_code) << "the install ended at its crash point";

  // A match at position 0 means the name starts with this prefix. At the other points the ledger
  // is already saved, and the reset has to manage without a second install.
  if (point.rfind("durable-write.", 0) == 0) {
    // The first ledger save was cut: a second install completes.
    auto again = layout.install(package, root, ledger_path);
    ASSERT_TRUE(again) << again.error();
  }
  // Works only from the saved ledger, either the killed install's or the one the second install
  // completed.
  auto reset = layout.reset(root, ledger_path);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(tree_of(root), before);
}

std::vector<CrashCase> crash_cases() {
  // Each layout lists the points its own install passes through; the aion2 and tl packages can
  // stop between the ledger save and the end of the writing.
  const std::map<std::string, std::vector<std::string>> points = {
      {"lostark", {std::string(crash_lost_ark_after_ledger_saved), "durable-write.after-temp-synced"}},
      {"tl_tree", {std::string(crash_tl_after_ledger_saved), std::string(crash_tl_after_file),
                   "durable-write.after-temp-synced"}},
      {"tl_single", {std::string(crash_tl_after_ledger_saved), std::string(crash_tl_after_file)}},
      {"aion2_loader", {std::string(crash_aion2_after_ledger_saved), std::string(crash_aion2_after_file)}},
      {"aion2_overwrite", {std::string(crash_aion2_after_ledger_saved), std::string(crash_aion2_after_file),
                           "durable-write.after-temp-synced"}},
      {"aion2_language", {std::string(crash_aion2_after_ledger_saved), std::string(crash_aion2_after_file)}},
  };
  std::vector<CrashCase> out;
  const auto all = layouts();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // at() throws for a layout without an entry, so a new layout cannot be left untested
    // unnoticed.
    for (const auto& p : points.at(all[i].name)) out.push_back({i, p});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Points, InstallCrash, ::testing::ValuesIn(crash_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           // googletest accepts only letters, digits and underscores in these
                           // names, so the dots and hyphens of a point are replaced: "lostark" at
                           // "durable-write.after-temp-synced" becomes
                           // "lostark_durable_write_after_temp_synced".
                           std::string name = layouts()[info.param.layout].name + "_" + info.param.point;
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ridod::game_adapters::test
