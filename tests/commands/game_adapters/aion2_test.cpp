// The Aion 2 localization on generated game trees: the folder rules, the
// manifest lookup, the loader and overwrite packages installed and reset,
// and the version-mismatch confirmation with its one-time tokens.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "commands/game_adapters/aion2.hpp"
#include "core/crypto/sha256.hpp"
#include "core/log/log_sink.hpp"
#include "core/text/path_text.hpp"
#include "support/log_capture.hpp"
#include "support/lying_zip.hpp"

namespace ridod::game_adapters::test {
namespace {

// Targets are matched without regard to case and answered in one fixed spelling, so an
// all-capitals main pak still maps to "Content/Paks/pakchunk0-Windows.pak". The refused rows each
// break one part of the pattern: the extension, a ten-digit chunk number, a three-letter language,
// and a path that is no pak at all.
TEST(Aion2Targets, OnlyTheMainPakAndLocalePaksAreOverwriteTargets) {
  struct Case {
    std::string target;
    // Without a value the target must be refused.
    std::optional<std::string> canonical;
  };
  const std::vector<Case> cases = {
      {"content/paks/L10N/text/zh-tw/pakchunk12-Windows_0_P.utoc", "Content/Paks/L10N/Text/zh-TW/pakchunk12-Windows_0_P.utoc"},
      {"CONTENT/PAKS/PAKCHUNK0-WINDOWS.PAK", "Content/Paks/pakchunk0-Windows.pak"},
      {"Content/Paks/L10N/Text/zh-TW/pakchunk12-Windows_0_P.exe", std::nullopt},
      {"Content/Paks/L10N/Text/zh-TW/pakchunk1234567890-Windows_0_P.pak", std::nullopt},
      {"Content/Paks/L10N/Text/zhh-TW/pakchunk1-Windows_0_P.pak", std::nullopt},
      {"Binaries/Win64/dxgi.dll", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_overwrite_target(c.target), c.canonical) << c.target;
}

// The lookup sees only the archive's entry names. It ignores case, takes a backslash as a folder
// separator, and answers with the entry's index and the folder prefix in front of it.
TEST(Aion2Manifest, TheShallowestManifestIsFoundAtTheRootOrOneFolderDeep) {
  using Names = std::vector<std::string>;
  auto found = find_package_manifest(Names{"pack/readme.txt", "pack/MANIFEST.JSON", "pack/payload/a.pak"});
  ASSERT_TRUE(found);
  // The prefix keeps its slash, so a payload "files/main.pak" in a manifest under "pack/" can be
  // found as "pack/files/main.pak".
  EXPECT_EQ(found->index, 1u);
  EXPECT_EQ(found->prefix, "pack/");
  // Two folders deep is too deep, even when no other manifest competes.
  EXPECT_FALSE(find_package_manifest(Names{"a/b/manifest.json"}));
  // The root manifest comes last in the list, so taking the first hit would give index 0 instead
  // of 2.
  found = find_package_manifest(Names{"x\\manifest.json", "y/manifest.json", "manifest.json"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 2u) << "the shallowest wins";
  // At equal depth the order in the archive decides, so the answer stays the same for the same
  // package.
  found = find_package_manifest(Names{"x/manifest.json", "y/manifest.json"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 0u) << "the first among equals";
  EXPECT_EQ(found->prefix, "x/");
}

// Offers are kept in the order they were made. An offer leaves the store by being pushed out at
// the limit, by being dropped through its key or token, or by being taken.
TEST(Aion2Pending, AtMost32OffersAreKeptTheOldestDroppedFirst) {
  PendingAion2Confirmations pending;
  auto guard = pending.lock();
  // Tokens t0 to t32 make 33 offers, one more than fits, so exactly t0 has to go and t1 becomes
  // the oldest.
  for (int i = 0; i < 33; ++i) pending.offer({"t" + std::to_string(i), "k" + std::to_string(i), "f"});
  EXPECT_EQ(pending.size(), 32u);
  EXPECT_FALSE(pending.holds("t0"));
  EXPECT_TRUE(pending.holds("t1"));
  EXPECT_TRUE(pending.holds("t32"));
  // The key and the token each drop an offer of their own: t5 goes because it was offered under
  // k5, and t7 goes by its token although its key is k7.
  pending.drop_for("k5", std::string("t7"));
  EXPECT_FALSE(pending.holds("t5"));
  EXPECT_FALSE(pending.holds("t7"));
  EXPECT_TRUE(pending.take("t8"));
  EXPECT_FALSE(pending.take("t8")) << "a token is used once";
}

// Plants a small game tree in the test's home folder and drives the commands by their names, as a
// caller would. The contents are short distinct texts, so an assertion can tell an original from a
// package's file by its bytes alone.
class Aion2 : public AdapterFixture {
protected:
  Aion2() {
    write_bytes(file("Binaries/Win64/AION2.exe"), "game program");
    // These 11 bytes are tied to the "size":11 that the manifests below record for the main pak; a
    // longer or shorter text would turn their matches into mismatches.
    write_bytes(file("Content/Paks/pakchunk0-Windows.pak"), "main pak v1");
    write_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak"), "locale pak v1");
    // The signature has the same base name as the loader package's pak. A loader install has to
    // remove it, and the reset has to bring it back.
    write_bytes(file("Content/Paks/pakchunk999999-Windows_999_P.sig"), "old signature");
  }
  stdfs::path game() const { return home_ / "games" / "AION2"; }
  // Manifest targets start below the inner "Aion2" folder, while the install path is the folder
  // above it. This helper adds that level.
  stdfs::path file(std::string_view relative) const { return game() / "Aion2" / std::string(relative); }
  // A snapshot of each regular file's bytes by its path below the game folder. Backups left beside
  // a game file show up in it as extra entries, but an empty folder does not.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(game())) {
      if (entry.is_regular_file()) files[stdfs::relative(entry.path(), game()).string()] = read_bytes(entry.path());
    }
    return files;
  }
  // Serves the zip and runs the install on it. The pair holds whether the command succeeded and
  // its answer, which is an object on success and the error text on failure.
  std::pair<bool, json::Value> execute(const std::string& zip, json::Object extra = {}) {
    // The counter goes up with each call, so two packages in one test never share a download
    // address.
    json::Object args{{"installPath", game().string()},
                      {"downloadUrl", serve("/aion2/p" + std::to_string(++served_) + ".zip", zip)},
                      {"version", "1.0"}};
    // Extra arguments replace a default of the same name, otherwise they are added; this is how
    // tests pass "platform" and "confirmationToken".
    for (auto& [k, v] : extra) args.insert_or_assign(k, v);
    return call("aion2_execute_localization", std::move(args));
  }
  // Only the install path is passed, so what is given back must come from what the installs
  // recorded, not from the package.
  std::pair<bool, json::Value> reset() {
    return call("aion2_reset_localization", json::Object{{"installPath", game().string()}});
  }
  // An overwrite package: the locale pak and the main pak, each replacing
  // the original whose digest is given.
  std::string overwrite_package(const std::string& locale_original, const std::string& main_original) {
    const std::string locale = "chinese locale pak";
    const std::string main = "chinese main pak";
    // The manifest is deliberately untidy: it starts with a UTF-8 byte order mark, one target uses
    // backslashes, the other is all lower case, and "replaces" appears both as an object with a
    // size and as a bare digest. The size stays 11 whatever main_original is, so the main pak
    // matches only when main_original is "main pak v1".
    const std::string manifest =
        "\xEF\xBB\xBF{\"schema\":2,\"mechanism\":\"overwrite-files\",\"replacesPlatforms\":[\"steam\"],\"files\":["
        "{\"target\":\"Content\\\\Paks\\\\pakchunk0-Windows.pak\",\"payload\":\"files/main.pak\",\"size\":" +
        std::to_string(main.size()) + ",\"sha256\":\"" + crypto::sha256_hex(main) + "\",\"replaces\":[{\"size\":11,\"sha256\":\"" +
        crypto::sha256_hex(main_original) + "\"}]},"
        "{\"target\":\"content/paks/l10n/text/zh-tw/pakchunk3-windows_0_p.pak\",\"payload\":\"files/locale.pak\",\"size\":" +
        std::to_string(locale.size()) + ",\"sha256\":\"" + crypto::sha256_hex(locale) + "\",\"replaces\":[\"" +
        crypto::sha256_hex(locale_original) + "\"]}]}";
    // Everything lies under "pack/", so payload paths are resolved against the manifest's folder
    // and not the archive's root.
    return make_zip({{"pack/manifest.json", manifest}, {"pack/files/main.pak", main}, {"pack/files/locale.pak", locale}});
  }
  // An error text or a missing key gives a default value instead of a crash, so a comparison on a
  // failed answer fails with a readable message.
  static json::Value field(const json::Value& answer, std::string_view key) {
    if (!answer.is_object()) return json::Value();
    const auto* found = answer.as_object().find(key);
    return found ? *found : json::Value();
  }
  int served_ = 0;
};

TEST_F(Aion2, TheGameFolderIsTheChosenOneOrTheParentOfItsAion2Folder) {
  // Only "Aion2" is planted. The lower-case form shows that the last folder name is compared
  // without case before its parent is taken.
  for (const auto& chosen : {game(), game() / "Aion2", game() / "aion2"}) {
    auto root = find_aion2_game_root(chosen.string(), "test");
    ASSERT_TRUE(root) << chosen;
    EXPECT_EQ(*root, game());
  }
  // The home folder holds the game two levels down, and the search does not go down to look for
  // it.
  auto missing = find_aion2_game_root(home_.path().string(), "test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), aion2_missing_text);
  // Validation is stricter than the lookup above: it accepts the game folder itself but answers
  // false for its "Aion2" folder. A wrong folder is a successful call with the value false, not an
  // error.
  EXPECT_EQ(call("aion2_validate_game_path", json::Object{{"installPath", game().string()}}),
            std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("aion2_validate_game_path", json::Object{{"installPath", (game() / "Aion2").string()}}),
            std::make_pair(true, json::Value(false)));
  // Nothing has been installed yet, so the reset fails and says that no backup was found.
  EXPECT_EQ(reset(), std::make_pair(false, json::Value(std::string("未找到备份文件，无法还原"))));
}

// The number of log lines shows how many places were tried: one for an ordinary folder, two when
// the chosen folder is itself named "aion2" and its parent is a candidate too.
TEST_F(Aion2, AWrongFolderIsLoggedOnceAndItsAion2NamedFormTwice) {
  const auto count = [](const std::string& tail) {
    std::size_t n = 0;
    // Each search starts one character after the last hit, so every marker is counted once and the
    // loop ends at npos.
    for (std::size_t at = tail.find("[probe] expected="); at != std::string::npos; at = tail.find("[probe] expected=", at + 1)) ++n;
    return n;
  };
  auto& sink = testing::fresh_log();
  EXPECT_FALSE(find_aion2_game_root((home_ / "elsewhere").string(), "probe"));
  EXPECT_EQ(count(sink.tail()), 1u) << sink.tail();
  EXPECT_NE(sink.tail().find("reason=游戏主程序不存在或所选目录层级不匹配"), std::string::npos);
  // Without clearing the tail, the line from the first lookup would be counted again and the
  // second count would be 3.
  log::clear_log_tail(sink);
  EXPECT_FALSE(find_aion2_game_root((home_ / "elsewhere" / "aion2").string(), "probe"));
  EXPECT_EQ(count(sink.tail()), 2u) << sink.tail();
}

// The package has no manifest and is recognised by its file names. Names in capitals are accepted,
// and the files are written under their fixed spelling.
TEST_F(Aion2, ALoaderPackageInstallsThreeFilesRemovesTheSignatureAndResetsToTheOriginals) {
  const auto before = tree();
  auto answer = execute(make_zip({{"BINARIES/WIN64/DXGI.DLL", "loader"},
                                  {"Binaries/Win64/cinder.ini", "settings"},
                                  {"Content/Paks/pakchunk999999-Windows_999_P.pak", "loader pak"},
                                  {"readme.txt", "ignored"}}));
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(field(answer.second, "status"), json::Value("installed"));
  // Three counts the files written: neither the ignored readme nor the removed signature is part
  // of it.
  EXPECT_EQ(field(answer.second, "writtenCount"), json::Value(3));
  EXPECT_EQ(read_bytes(file("Binaries/Win64/dxgi.dll")), "loader");
  EXPECT_FALSE(stdfs::exists(file("Content/Paks/pakchunk999999-Windows_999_P.sig")));
  EXPECT_EQ(stages("aion2://progress"), (std::vector<std::string>{"preparing", "downloading", "installing", "complete"}));
  // The downloaded package is not kept once the install is done.
  EXPECT_TRUE(package_folder_files().empty());
  auto restored = reset();
  ASSERT_TRUE(restored.first) << json::to_text(restored.second);
  // Equality covers three things at once: the added files are gone, the signature is back, and no
  // backup copy is left behind.
  EXPECT_EQ(tree(), before);
}

TEST_F(Aion2, ALoaderPackageWhoseFileLiesIsRefusedAndNothingIsRecordedAsInstalled) {
  // The loader is 4007 bytes long, while the other two files are short and stay intact in the
  // archive.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Binaries/Win64/dxgi.dll", "loader " + std::string(4000, 'L')},
      {"Binaries/Win64/cinder.ini", "settings"},
      {"Content/Paks/pakchunk999999-Windows_999_P.pak", "loader pak"}};
  // A size_delta of -1 makes the archive declare 4006 bytes for the 4007 that unpack. A crc_xor of
  // 1 flips one bit of the recorded checksum while the content stays right.
  const std::pair<const char*, testing::EntryLie> lies[] = {
      {"the loader one byte longer than declared", {.size_delta = -1}},
      {"the loader with a wrong CRC-32", {.crc_xor = 1}},
  };
  // The snapshot is taken once, before both rounds, so the second lie runs on whatever the first
  // refused install left behind.
  const auto before = tree();
  for (const auto& [what, lie] : lies) {
    SCOPED_TRACE(what);
    // Index 0 picks the loader as the entry that lies.
    auto answer = execute(testing::make_lying_zip(files, 0, lie));
    EXPECT_FALSE(answer.first) << json::to_text(answer.second);
    // The honest files must be missing too: one bad entry refuses the whole package.
    for (const auto& [name, content] : files) {
      EXPECT_FALSE(stdfs::exists(file(name))) << name << ": nothing of the package, cut short or whole";
    }
    // Every game file as it was (a ".bak" copy of an original it would
    // replace may stand beside it, recorded as not installed).
    const auto after = tree();
    // The comparison goes one way only: each earlier file must still be there unchanged, but
    // additional files are allowed.
    for (const auto& [name, content] : before) {
      const auto found = after.find(name);
      EXPECT_TRUE(found != after.end() && found->second == content) << name;
    }
    // The install may stop before or after the ledger is first saved. If a ledger exists, no entry
    // in it may count as installed.
    if (stdfs::exists(ledger_path())) {
      for (const auto& e : saved_ledger().entries) EXPECT_FALSE(e.committed) << e.path;
    }
    EXPECT_TRUE(package_folder_files().empty());
  }
}

// Without "cinder.ini" the loader set is incomplete, and the package is treated as an unknown
// kind. The missing ledger file shows that the check comes before the first record is saved.
TEST_F(Aion2, ALoaderPackageWithoutItsSettingsIsRefusedBeforeAnythingIsRecorded) {
  const auto before = tree();
  EXPECT_EQ(execute(make_zip({{"Binaries/Win64/dxgi.dll", "loader"},
                              {"Content/Paks/pakchunk999999-Windows_999_P.pak", "loader pak"}})),
            std::make_pair(false, json::Value(std::string(unknown_package_text))));
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(stdfs::exists(ledger_path()));
}

TEST_F(Aion2, WithoutAMatchingPlatformTheOverwritePackageInstallsAtOnce) {
  const auto before = tree();
  // The digests do not match the game's files, but the request names no
  // platform the package replaces, so they are not compared.
  auto answer = execute(overwrite_package("something else", "something else"));
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  // The whole answer is compared, so this also proves that no "reason", "confirmationMode" or
  // token is present when nothing had to be asked.
  EXPECT_EQ(answer.second, json::Value(json::Object{{"status", "installed"}, {"mismatchCount", 0}, {"skippedCount", 0},
                                                    {"writtenCount", 2}}));
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak")), "chinese main pak");
  EXPECT_EQ(read_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak")), "chinese locale pak");
  // The original is kept beside the game file under the same name with ".ridod-orig" added.
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak") .string() + ".ridod-orig"), "main pak v1");
  ASSERT_TRUE(reset().first);
  // The snapshot was taken before the install, so the reset must also have removed the
  // ".ridod-orig" copies.
  EXPECT_EQ(tree(), before);
}

// When the second install begins, the main pak on disk is the first package's file. Taking it for
// the original would lose "main pak v1", so the kept original has to be carried over from the
// first install.
TEST_F(Aion2, ASecondPackageReplacesTheFirstAndTheResetStillFindsTheOriginals) {
  const auto before = tree();
  ASSERT_TRUE(execute(overwrite_package("x", "x")).first);
  const std::string newer = "newer main pak";
  // This package lists the main pak only and names no digests it replaces, so there is nothing to
  // compare and no confirmation to ask for.
  const std::string manifest = R"({"schema":2,"mechanism":"overwrite-files","files":[{"target":"Content/Paks/pakchunk0-Windows.pak","payload":"m.pak","size":)" +
                               std::to_string(newer.size()) + R"(,"sha256":")" + crypto::sha256_hex(newer) + R"("}]})";
  auto second = execute(make_zip({{"manifest.json", manifest}, {"m.pak", newer}}));
  ASSERT_TRUE(second.first) << json::to_text(second.second);
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak")), newer);
  EXPECT_EQ(read_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak")), "locale pak v1")
      << "the first package's other file was put back";
  // A single reset undoes both installs.
  ASSERT_TRUE(reset().first);
  EXPECT_EQ(tree(), before);
}

// After the first install the ledger counts on the ".ridod-orig" copy. With that copy gone, the
// game file holds only the package's bytes, and installing over it would record those as the
// original.
TEST_F(Aion2, AnInstallThatWouldLoseAnOriginalStopsBeforeChangingAnything) {
  ASSERT_TRUE(execute(overwrite_package("x", "x")).first);
  // The user deleted the copy of the original main pak.
  stdfs::remove(file("Content/Paks/pakchunk0-Windows.pak").string() + ".ridod-orig");
  // Taken after the deletion, so the comparison at the end expects the first package's files still
  // in place, not the original game.
  const auto before = tree();
  auto again = execute(overwrite_package("x", "x"));
  EXPECT_FALSE(again.first);
  ASSERT_TRUE(again.second.is_string());
  // The expected text tells the user that the install stopped before it began and that the game
  // files were not touched; the next check wants the file named by its path below the game folder.
  EXPECT_NE(again.second.as_string().find("（装之前就停了，游戏文件没动）"), std::string::npos) << again.second.as_string();
  EXPECT_NE(again.second.as_string().find("Aion2/Content/Paks/pakchunk0-Windows.pak"), std::string::npos);
  EXPECT_EQ(tree(), before);
}

// A backup nothing records, beside a game file the game has updated since,
// is stale: the updated file is the original the install keeps and the
// reset gives back, not the older copy.
TEST_F(Aion2, AStaleBackupBesideAnUpdatedGameFileIsNotTakenForTheOriginal) {
  // The game file, the old backup and the package each have different bytes, so the checks can
  // tell which of the three ended up where.
  const auto target = file("Content/Paks/pakchunk0-Windows.pak");
  write_bytes(target, "main pak v2, updated by the game");
  write_bytes(target.string() + ".ridod-orig", "main pak v0, left by an older install");
  const std::string newer = "chinese main pak";
  const std::string manifest =
      R"({"schema":2,"mechanism":"overwrite-files","files":[{"target":"Content/Paks/pakchunk0-Windows.pak","payload":"m.pak","size":)" +
      std::to_string(newer.size()) + R"(,"sha256":")" + crypto::sha256_hex(newer) + R"("}]})";
  auto installed = execute(make_zip({{"manifest.json", manifest}, {"m.pak", newer}}));
  ASSERT_TRUE(installed.first) << json::to_text(installed.second);
  EXPECT_EQ(read_bytes(target), newer);
  // The older copy has been replaced by the file the install really found.
  EXPECT_EQ(read_bytes(target.string() + ".ridod-orig"), "main pak v2, updated by the game");
  ASSERT_TRUE(reset().first);
  EXPECT_EQ(read_bytes(target), "main pak v2, updated by the game");
}

// With no record, the file on disk equals the payload byte for byte. Backing it up would make a
// later reset "restore" the localized pak, so the install refuses instead.
TEST_F(Aion2, AFileAlreadyHoldingThePackageWithoutARecordIsNotTakenForTheOriginal) {
  // An earlier install wrote the main pak and stopped before its ledger was saved.
  write_bytes(file("Content/Paks/pakchunk0-Windows.pak"), "chinese main pak");
  // No platform is passed, so the digests in "replaces" play no part here; the refusal rests on
  // the payload's own bytes already being in place.
  const auto before = tree();
  auto answer = execute(overwrite_package("x", "x"));
  EXPECT_FALSE(answer.first);
  ASSERT_TRUE(answer.second.is_string());
  EXPECT_NE(answer.second.as_string().find("（装之前就停了，游戏文件没动）"), std::string::npos) << answer.second.as_string();
  EXPECT_EQ(tree(), before);
}

// The main pak matches its recorded digest and the locale pak does not, which gives one mismatch
// in a file that can be left out.
TEST_F(Aion2, AMismatchAsksFirstAndTheTokenInstallsWhatMatches) {
  const auto before = tree();
  const std::string package = overwrite_package("an older locale pak", "main pak v1");
  const json::Object steam{{"platform", "steam"}};
  // Asking is a successful call with its own status, so the caller has to read "status" and not
  // just the success flag.
  auto asked = execute(package, steam);
  ASSERT_TRUE(asked.first) << json::to_text(asked.second);
  EXPECT_EQ(field(asked.second, "status"), json::Value("needsConfirmation"));
  EXPECT_EQ(field(asked.second, "reason"), json::Value("versionMismatch"));
  EXPECT_EQ(field(asked.second, "mismatchCount"), json::Value(1));
  EXPECT_EQ(field(asked.second, "confirmationMode"), json::Value("skipMismatched"));
  const json::Value token = field(asked.second, "confirmationToken");
  ASSERT_TRUE(token.is_string());
  // The made-up token below has the same length of 64, so it is turned down because it was never
  // offered and not because of its form.
  EXPECT_EQ(token.as_string().size(), 64u);
  EXPECT_EQ(tree(), before) << "nothing is written before the confirmation";

  // Another token is no confirmation: a fresh offer.
  json::Object wrong = steam;
  wrong.insert_or_assign("confirmationToken", std::string(64, 'a'));
  auto again = execute(package, wrong);
  EXPECT_EQ(field(again.second, "status"), json::Value("needsConfirmation"));
  const json::Value token2 = field(again.second, "confirmationToken");
  // Each question gets a new token, although the package and the game files are the same as
  // before.
  EXPECT_NE(token2, token);

  json::Object confirmed = steam;
  confirmed.insert_or_assign("confirmationToken", token2);
  auto installed = execute(package, confirmed);
  ASSERT_TRUE(installed.first) << json::to_text(installed.second);
  // Of the two files in the package, one is written and one skipped. The answer keeps the reason
  // and the mode, so the caller can tell this from a full install.
  EXPECT_EQ(installed.second, json::Value(json::Object{{"status", "installed"},
                                                       {"reason", "versionMismatch"},
                                                       {"mismatchCount", 1},
                                                       {"skippedCount", 1},
                                                       {"writtenCount", 1},
                                                       {"confirmationMode", "skipMismatched"}}));
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak")), "chinese main pak");
  EXPECT_EQ(read_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak")), "locale pak v1");

  // The token was used; sending it again asks again.
  auto reused = execute(package, confirmed);
  // The earlier success took the offer out of the store, so the same arguments that installed a
  // moment ago now only lead to a new question.
  EXPECT_EQ(field(reused.second, "status"), json::Value("needsConfirmation"));
  // The question after the install changed nothing, so the reset still finds the records of the
  // confirmed install.
  ASSERT_TRUE(reset().first);
  EXPECT_EQ(tree(), before);
}

// What a confirmation is bound to: the platform, the package's facts, the
// folder's ledger records as the compact ledger text and the facts of the
// files it would touch, hashed as one compact array. A folder nothing was
// installed into yet has no records: the compact text of an empty ledger.
TEST_F(Aion2, AnOfferIsBoundToTheCompactLedgerTextAndTheFilesFacts) {
  const std::string package = overwrite_package("an older locale pak", "main pak v1");
  auto asked = execute(package, json::Object{{"platform", "steam"}});
  ASSERT_EQ(field(asked.second, "status"), json::Value("needsConfirmation")) << json::to_text(asked.second);
  const json::Value token = field(asked.second, "confirmationToken");
  ASSERT_TRUE(token.is_string());

  // Size and digest stand for a file's content, so the same form serves the package and the game
  // files.
  const auto facts = [](const std::string& bytes) {
    return json::Value(json::Object{{"size", json::Value(static_cast<std::uint64_t>(bytes.size()))},
                                    {"sha256", json::Value(crypto::sha256_hex(bytes))}});
  };
  // The keys are the full paths in their normalized form for comparison. The values describe the
  // files as they are on disk: "locale pak v1", not the older pak whose digest the manifest names.
  json::Object files;
  files.insert_or_assign(text::normalize_path_for_compare(file("Content/Paks/pakchunk0-Windows.pak").string()),
                         facts("main pak v1"));
  files.insert_or_assign(
      text::normalize_path_for_compare(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak").string()),
      facts("locale pak v1"));
  // The ledger goes in as a string holding its compact text, not as a nested object. The order of
  // the four parts matters, since the text of the whole array is what gets hashed.
  const json::Value bound(json::Array{json::Value("steam"), facts(package),
                                      json::Value(R"({"entries":[],"created_dirs":[]})"), json::Value(std::move(files))});
  // This is the store the commands share in this process. The lock is held while the offer is
  // taken, and taking it also leaves nothing behind for later tests.
  auto& pending = pending_aion2_confirmations();
  auto guard = pending.lock();
  const auto offered = pending.take(token.as_string());
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->fingerprint, crypto::sha256_hex(json::to_text(bound))) << json::to_text(bound);
}

// Here the locale pak matches and the main pak does not. The main pak is not something to skip, so
// the user is asked about the whole package, and confirming writes both files, the mismatched one
// included.
TEST_F(Aion2, AMismatchedMainPakAsksForTheWholePackage) {
  const std::string package = overwrite_package("locale pak v1", "an older main pak");
  auto asked = execute(package, json::Object{{"platform", "steam"}});
  EXPECT_EQ(field(asked.second, "confirmationMode"), json::Value("wholePackage"));
  auto installed = execute(package, json::Object{{"platform", "steam"},
                                                 {"confirmationToken", field(asked.second, "confirmationToken")}});
  EXPECT_EQ(field(installed.second, "status"), json::Value("installed"));
  EXPECT_EQ(field(installed.second, "writtenCount"), json::Value(2));
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak")), "chinese main pak");
}

// The fingerprint covers the files' facts, so a change to any file the package would touch makes
// the earlier answer worthless. Even the pak that would only have been skipped counts.
TEST_F(Aion2, AGameFileChangedBetweenTheCallsMakesTheTokenStale) {
  const std::string package = overwrite_package("an older locale pak", "main pak v1");
  auto asked = execute(package, json::Object{{"platform", "steam"}});
  const json::Value token = field(asked.second, "confirmationToken");
  ASSERT_TRUE(token.is_string());
  write_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak"), "locale pak v2");
  auto stale = execute(package, json::Object{{"platform", "steam"}, {"confirmationToken", token}});
  EXPECT_EQ(field(stale.second, "status"), json::Value("needsConfirmation"));
  EXPECT_NE(field(stale.second, "confirmationToken"), token);
  // The main pak did match its digest, yet it is not written either: a stale token installs
  // nothing.
  EXPECT_EQ(read_bytes(file("Content/Paks/pakchunk0-Windows.pak")), "main pak v1");
}

// Builds a language manifest whose "game" list gives two path templates, first the loose string
// table and then the locale pak. With the locale zh-TW and chunk 3 the second becomes the planted
// "pakchunk3-Windows_0_P.pak", whatever its case. extra_locale is pasted behind the first record,
// so it must be empty or start with a comma.
std::string language_manifest(const std::string& table, const std::string& extra_locale) {
  return "{\"schema\":1,\"mechanism\":\"stub-locale-pak-v2\",\"stub\":{\"hex\":\"00ff10\",\"size\":3},"
         "\"game\":[\"Content/L10N/Text/{locale}/L10NString.dat\","
         "\"content/paks/l10n/text/{locale}/pakchunk{chunk}-windows_0_p.pak\"],\"locales\":["
         "{\"id\":\"zh-TW\",\"chunk\":\"3\",\"payload\":\"tables\\\\zh.dat\",\"sha256\":\"" +
         crypto::sha256_hex(table) + "\",\"size\":" + std::to_string(table.size()) + "}" + extra_locale + "]}";
}

TEST_F(Aion2, ALanguagePackageReplacesTheLocalePakWithTheStubAndAddsTheStringTable) {
  const auto before = tree();
  const std::string table = "translated strings";
  // ja-JP has no folder in this game: it is skipped.
  const std::string skipped = ",{\"id\":\"ja-JP\",\"chunk\":\"4\",\"payload\":\"tables/ja.dat\",\"sha256\":\"" +
                              crypto::sha256_hex(table) + "\",\"size\":" + std::to_string(table.size()) + "}";
  auto answer = execute(make_zip({{"MANIFEST.JSON", language_manifest(table, skipped)},
                                  {"tables/zh.dat", table},
                                  {"tables/ja.dat", table}}));
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(field(answer.second, "status"), json::Value("installed"));
  // Two files for zh-TW, the stub and the string table. The ja-JP record adds nothing, although
  // its payload is in the package.
  EXPECT_EQ(field(answer.second, "writtenCount"), json::Value(2));
  // The length is given because the stub's first byte is zero, which would otherwise end the
  // string at once.
  EXPECT_EQ(read_bytes(file("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak")), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(read_bytes(file("Content/L10N/Text/zh-TW/L10NString.dat")), table);
  ASSERT_TRUE(reset().first);
  // The string table did not exist before the install, so the reset has to delete it, not just put
  // the pak back.
  EXPECT_EQ(tree(), before);
}

TEST_F(Aion2, ALanguagePackageStopsWhenALocaleFolderLacksItsPak) {
  // The folder alone makes the difference: without it the language is skipped as not installed,
  // but with it and no "pakchunk4" pak inside, the game counts as damaged.
  stdfs::create_directories(file("Content/Paks/L10N/Text/ja-JP"));
  const std::string table = "translated strings";
  const std::string broken = ",{\"id\":\"ja-JP\",\"chunk\":\"4\",\"payload\":\"tables/zh.dat\",\"sha256\":\"" +
                             crypto::sha256_hex(table) + "\",\"size\":" + std::to_string(table.size()) + "}";
  const auto before = tree();
  auto answer = execute(make_zip({{"manifest.json", language_manifest(table, broken)}, {"tables/zh.dat", table}}));
  EXPECT_FALSE(answer.first);
  ASSERT_TRUE(answer.second.is_string());
  EXPECT_NE(answer.second.as_string().find("游戏的语言文件不完整"), std::string::npos) << answer.second.as_string();
  // The zh-TW record comes first and is fine, yet its files are untouched: all records are checked
  // before the first write.
  EXPECT_EQ(tree(), before);
}

// Records may also be written as arrays: target, payload, size, digest, a fifth place that is null
// in the accepted form, and the list of originals in the sixth.
TEST_F(Aion2, ManifestRecordsAreHeldToTheirRulesForTheMatchingPlatform) {
  const std::string main = "chinese main pak";
  const auto package = [&](const std::string& originals) {
    const std::string manifest =
        R"({"schema":2,"mechanism":"overwrite-files","replacesPlatforms":["steam"],"files":[["Content/Paks/pakchunk0-Windows.pak","main.pak",)" +
        std::to_string(main.size()) + R"(,")" + crypto::sha256_hex(main) + "\"," + originals + "]]}";
    return make_zip({{"manifest.json", manifest}, {"main.pak", main}});
  };
  const std::string digest = "\"" + crypto::sha256_hex("main pak v1") + "\"";
  // Seventeen copies of the right digest, so a wrong value cannot be what gets the list refused.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + digest;
  seventeen += "]";
  const auto before = tree();
  // In turn: the list in the fifth place instead of the sixth, an original given as an object
  // without a size, a list of seventeen entries, and an empty list.
  for (const std::string& originals : {"[" + digest + "]", "null,[{\"sha256\":" + digest + "}]", "null," + seventeen,
                                       std::string("null,[]")}) {
    SCOPED_TRACE(originals);
    EXPECT_EQ(execute(package(originals), json::Object{{"platform", "steam"}}),
              std::make_pair(false, json::Value(std::string(unknown_package_text))));
  }
  EXPECT_EQ(tree(), before);
  // A recorded size that differs from the game file's is no match.
  auto asked = execute(package("null,[{\"size\":12,\"sha256\":" + digest + "}]"), json::Object{{"platform", "steam"}});
  EXPECT_EQ(field(asked.second, "status"), json::Value("needsConfirmation"));
  // The digest is the same as in the call before; only the size now agrees with the 11 bytes on
  // disk, and the package installs without a question.
  auto direct = execute(package("null,[{\"size\":11,\"sha256\":" + digest + "}]"), json::Object{{"platform", "steam"}});
  EXPECT_EQ(field(direct.second, "status"), json::Value("installed"));
  EXPECT_EQ(field(direct.second, "mismatchCount"), json::Value(0));
}

// Parsers may keep either of two equal keys, so a manifest that repeats one it depends on has no
// single meaning. It is refused even where the two values agree.
TEST_F(Aion2, AManifestGivingAKeyTwiceIsRefusedBeforeAnythingIsTouched) {
  const std::string main = "chinese main pak";
  const std::string record = R"({"target":"Content/Paks/pakchunk0-Windows.pak","payload":"main.pak","size":)" +
                             std::to_string(main.size()) + R"(,"sha256":")" + crypto::sha256_hex(main) + "\"}";
  const std::string other = R"({"target":"Content/Paks/pakchunk1-Windows.pak","payload":"main.pak","size":)" +
                            std::to_string(main.size()) + R"(,"sha256":")" + crypto::sha256_hex(main) + "\"}";
  const auto before = tree();
  // The repeats sit at different levels: "schema" with the same value twice, "files" with two
  // different lists, and "target" inside one record. In the last two the later value alone would
  // have been installable.
  for (const std::string& manifest :
       {R"({"schema":2,"schema":2,"mechanism":"overwrite-files","files":[)" + record + "]}",
        R"({"schema":2,"mechanism":"overwrite-files","files":[)" + other + R"(],"files":[)" + record + "]}",
        R"({"schema":2,"mechanism":"overwrite-files","files":[{"target":"Content/Paks/pakchunk1-Windows.pak",)"
        R"("target":"Content/Paks/pakchunk0-Windows.pak","payload":"main.pak","size":)" +
            std::to_string(main.size()) + R"(,"sha256":")" + crypto::sha256_hex(main) + "\"}]}"}) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(execute(make_zip({{"manifest.json", manifest}, {"main.pak", main}})),
              std::make_pair(false, json::Value(std::string(unknown_package_text))));
  }
  EXPECT_EQ(tree(), before);
  // The same manifest with each key once installs.
  auto once = execute(make_zip({{"manifest.json", R"({"schema":2,"mechanism":"overwrite-files","files":[)" + record + "]}"},
                                {"main.pak", main}}));
  EXPECT_EQ(field(once.second, "status"), json::Value("installed")) << json::to_text(once.second);
}

TEST_F(Aion2, KeysAManifestDoesNotListAreSkippedHoweverOftenTheyAreGiven) {
  const std::string main = "chinese main pak";
  const std::string table = "translated strings";
  const std::string digest = "\"" + crypto::sha256_hex("main pak v1") + "\"";
  // The fields of a valid record without its braces, so that a test can put extra keys in front of
  // them.
  const std::string fields = R"("target":"Content/Paks/pakchunk0-Windows.pak","payload":"main.pak","size":)" +
                             std::to_string(main.size()) + R"(,"sha256":")" + crypto::sha256_hex(main) + "\"";
  // Both extras are pasted in front of other keys, so each has to be empty or end with a comma.
  const auto overwrite = [&](const std::string& head_extra, const std::string& record_extra) {
    return make_zip({{"manifest.json", R"({"schema":2,)" + head_extra + R"("mechanism":"overwrite-files","files":[{)" +
                                           record_extra + fields + "}]}"},
                     {"main.pak", main}});
  };
  // substr(1) cuts off the manifest's opening brace, so the extra keys can follow a new one.
  const auto language = [&](const std::string& head_extra) {
    return make_zip({{"manifest.json", "{" + head_extra + language_manifest(table, "").substr(1)},
                     {"tables/zh.dat", table}});
  };
  const auto before = tree();
  // Repeats are harmless when the key is unknown, at the head or in a record, and also inside an
  // unknown key's value, even when the inner name is "files".
  for (const std::string& zip : {
           overwrite(R"("comment":"made by hand","comment":"again",)", ""),
           overwrite("", R"("note":1,"note":{"a":1,"a":2},)"),
           overwrite(R"("build":{"files":[],"files":[]},)", ""),
           // A field of any JSON keeps the later of a key it repeats.
           overwrite("", R"("replaces":[{"size":11,"size":11,"sha256":)" + digest + "}],"),
           language(R"("comment":"a","comment":"b",)"),
       }) {
    auto answer = execute(zip);
    EXPECT_EQ(field(answer.second, "status"), json::Value("installed")) << json::to_text(answer.second);
    // The reset after each round gives the next package the original game again; otherwise it
    // would install over the one before.
    ASSERT_TRUE(reset().first);
    EXPECT_EQ(tree(), before);
  }
  // The head lists no "files": a repeat of it is no reason to refuse the
  // head, whose kind this program does not know.
  EXPECT_EQ(execute(make_zip({{"manifest.json", R"({"schema":3,"mechanism":"overwrite-files","files":[],"files":[]})"}})),
            std::make_pair(false, json::Value(std::string(update_program_text))));
  EXPECT_EQ(tree(), before);
}

// Three different answers are kept apart: a payload that fails its check, a manifest of a kind
// that needs a newer program, and a file that cannot be read as a manifest.
TEST_F(Aion2, PayloadsThatDoNotMatchTheirManifestAreRefused) {
  const auto before = tree();
  const std::string manifest =
      "{\"schema\":2,\"mechanism\":\"overwrite-files\",\"files\":[{\"target\":\"Content/Paks/pakchunk0-Windows.pak\","
      "\"payload\":\"main.pak\",\"size\":4,\"sha256\":\"" + crypto::sha256_hex("abcd") + "\"}]}";
  // "abce" has the declared size of 4, so only the digest can tell it from "abcd".
  EXPECT_EQ(execute(make_zip({{"manifest.json", manifest}, {"main.pak", "abce"}})),
            std::make_pair(false, json::Value(std::string(payload_mismatch_text))));
  EXPECT_EQ(execute(make_zip({{"manifest.json", "{\"schema\":3,\"mechanism\":\"overwrite-files\"}"}})),
            std::make_pair(false, json::Value(std::string(update_program_text))));
  // The mechanism must match as a whole: a known name with a suffix is still an unknown kind.
  EXPECT_EQ(execute(make_zip({{"manifest.json", "{\"schema\":2,\"mechanism\":\"overwrite-files-2\",\"files\":[]}"}})),
            std::make_pair(false, json::Value(std::string(update_program_text))));
  EXPECT_EQ(execute(make_zip({{"manifest.json", "not json"}})),
            std::make_pair(false, json::Value(std::string(unknown_package_text))));
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace ridod::game_adapters::test
