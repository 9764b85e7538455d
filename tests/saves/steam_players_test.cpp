// Steam's KeyValues text, the registry's DWORD values, the owner of an
// install's VevidovORO saves and Steam's cloud record of them, on a fixture
// Steam in a temporary home (a Wine prefix with its hive, or the native
// client's registry file).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "discovery/vdf.hpp"
#include "platform/registry.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_journal.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using discovery::read_vdf;
using discovery::VdfObject;
using discovery::VdfValue;
using testing::TempDir;
using testing::write_bytes;

// Opens one block per level, then closes as many, so the text is balanced and only its depth can
// make the parser refuse it. nested(2) gives `"k" { "k" { } } `, whose innermost block is empty.
std::string nested(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "\"k\" { ";
  for (std::size_t i = 0; i < levels; ++i) text += "} ";
  return text;
}

TEST(SteamVdf, GrammarTable) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The nested(8) and nested(9) rows pin both sides of the depth limit. A repeated key is refused
  // even when both values agree, but only inside one block and only when the spelling matches
  // exactly. The first row also makes the ideographic space U+3000 count as a blank and lets a
  // comment end with the text instead of a line feed.
  const Case cases[] = {
      {"only blanks and comments", " \t\n// a comment\n\u3000// last comment without a line feed", true},
      {"stray top-level brace", "\"a\" \"b\" }", false},
      {"missing nested brace", "\"a\" { \"b\" \"c\"", false},
      {"eight levels below the top", nested(8), true},
      {"nine levels below the top", nested(9), false},
      {"repeated key, same value", "\"a\" \"1\" \"a\" \"1\"", false},
      {"repeated key in other objects", "\"x\" { \"a\" \"1\" } \"y\" { \"a\" \"1\" }", true},
      {"keys differing in case are two keys", "\"Users\" \"1\" \"users\" \"2\"", true},
      {"unquoted key", "users { }", false},
      {"unquoted value", "\"a\" b", false},
      {"condition", "\"a\" \"b\" [$WIN32]", false},
      {"include", "#include \"x.vdf\"", false},
      {"unterminated quote", "\"a\" \"b", false},
      {"backslash at the end", "\"a\" \"b\\", false},
      {"key without a value", "\"a\"", false},
  };
  // A row that fails is reported by its name and the loop goes on, so one run shows each broken
  // rule.
  for (const auto& c : cases) EXPECT_EQ(read_vdf(c.text).has_value(), c.accepted) << c.name;
}

TEST(SteamVdf, EscapesAndTree) {
  // After the C++ escapes are taken out, the first value reads `a\\\"b`: an escaped backslash,
  // then an escaped quote, which the parser turns into `a\"b`.
  auto tree = read_vdf("\"a\" \"a\\\\\\\"b\" \"n\" \"x\\ny\\tz\\q\" \"o\" { \"Deep\" \"1\" }");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ(*(*tree)[0].second.text(), "a\\\"b");
  // `\n` and `\t` become a line feed and a tab. An unknown escape such as `\q` loses its backslash
  // and keeps its letter.
  EXPECT_EQ(*(*tree)[1].second.text(), "x\ny\tzq");
  // Lookup ignores case here: the path O, deep finds "o" and "Deep". The parser itself still
  // treats "Users" and "users" as two keys, as the grammar table shows.
  const VdfValue* deep = discovery::find_vdf_path(*tree, {"O", "deep"});
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep->text(), "1");
  EXPECT_EQ(read_vdf("\"a\" \"a\\\"b\"")->front().second, VdfValue{std::string("a\"b")});
}

TEST(RegistryDword, ValueTable) {
  using platform::RegistryDwordError;
  platform::Registry registry;
  // The two hex forms hold the same kind of number in opposite byte order. hex(4) has the low byte
  // first, so 01,02,00,00 is 0x0201; hex(5) has the high byte first, so 00,00,01,02 is 0x0102.
  registry.add_hive_text(platform::RegistryRoot::current_user,
                         "[K] 1\n"
                         "\"little\"=dword:0000abcd\n"
                         "\"hex4\"=hex(4):01,02,00,00\n"
                         "\"big\"=hex(5):00,00,01,02\n"
                         "\"short\"=hex(5):00,01\n"
                         "\"long\"=hex(4):00,01,02,03,04\n"
                         "\"text\"=\"5\"\n"
                         "\"binary\"=hex:01,02,03,04\n"
                         "\"qword\"=hex(b):01,00,00,00,00,00,00,00\n"
                         "\"wrapped\"=hex(4):01,02,\\\n  03,04\n");
  // A row has one of three outcomes: a number, an error, or neither. Neither means that the read
  // succeeds and answers with an empty optional, which is how a value that does not exist differs
  // from one that cannot be used.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> value;
    std::optional<RegistryDwordError> error;
  };
  // invalid_data is for a value of a DWORD type whose bytes do not make up four on its line,
  // wrong_type for a value of another type. "binary" has exactly four bytes and is still refused,
  // so the type decides before the length.
  const Case cases[] = {
      {"little", 0xabcd, std::nullopt},
      {"HEX4", 0x0201, std::nullopt},
      {"big", 0x0102, std::nullopt},
      {"short", std::nullopt, RegistryDwordError::invalid_data},
      {"long", std::nullopt, RegistryDwordError::invalid_data},
      {"wrapped", std::nullopt, RegistryDwordError::invalid_data},
      {"text", std::nullopt, RegistryDwordError::wrong_type},
      {"binary", std::nullopt, RegistryDwordError::wrong_type},
      {"qword", std::nullopt, RegistryDwordError::wrong_type},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The hive spells the key "K" and the value "hex4" while the reads ask for "k" and "HEX4", so
    // both names have to match without regard to case.
    auto read = registry.read_dword(platform::RegistryRoot::current_user, "k", c.name);
    if (c.error) {
      // The assertion ends the test on failure, because read.error() on the next line may only be
      // called when the read failed.
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, c.value) << c.name;
    }
  }
  // A later hive's string replaces an earlier DWORD of the same name.
  registry.add_hive_text(platform::RegistryRoot::current_user, "[K] 1\n\"little\"=\"now text\"\n");
  // The read has to fail here. Getting 0xabcd would mean that the older DWORD had survived beside
  // the string that replaced it.
  EXPECT_FALSE(registry.read_dword(platform::RegistryRoot::current_user, "K", "little"));
  // A missing key is treated like a missing value: no error, just an empty optional.
  EXPECT_FALSE(registry.read_dword(platform::RegistryRoot::current_user, "Missing", "little").value().has_value());
}

TEST(SteamIds, SteamId64Table) {
  // The id is a fixed base plus the 32-bit account number, 76561197960265728 + account. The
  // largest account, 4294967295, therefore gives 76561202255233023.
  EXPECT_EQ(steam_id64_from_account_id(0), "76561197960265728");
  EXPECT_EQ(steam_id64_from_account_id(0xFFFFFFFFu), "76561202255233023");
  struct Case {
    const char* text;
    std::uint32_t account;
  };
  // Zero is the answer for text that is not a usable id, so the base id, which would be account 0,
  // cannot be told from a refusal. The refused rows are one past the largest account, 16 and 18
  // digits, a letter or a plus sign within the right length of 17, and a number below the base.
  const Case cases[] = {{"76561197960265729", 1},         {"76561202255233023", 0xFFFFFFFFu},
                        {"76561197960265728", 0},         {"76561202255233024", 0},
                        {"7656119796026572", 0},          {"765611979602657290", 0},
                        {"7656119796026572x", 0},         {"+7656119796026572", 0},
                        {"76561197960265627", 0}};
  for (const auto& c : cases) EXPECT_EQ(account_id_from_steam_id64(c.text), c.account) << c.text;
}

// A home with a Wine prefix whose Steam folder is "C:\Program Files
// (x86)\Steam", the VevidovORO install and the local data folder.
struct SteamFixture {
  // The paths below are built from this folder, and members are initialised in the order they are
  // declared, so it has to stay first, with prefix ahead of steam.
  TempDir temp;
  stdfs::path prefix = temp / "prefix";
  stdfs::path steam = prefix / "drive_c" / "Program Files (x86)" / "Steam";
  stdfs::path install = temp / "games" / "VevidovORO";
  stdfs::path data = temp / "data";
  discovery::DiscoveryMachine machine;

  // Only the folders are made here. The registry stays empty until hive() is called, so a fresh
  // fixture has a Steam folder on disk that nothing points to.
  SteamFixture() {
    stdfs::create_directories(steam / "config");
    stdfs::create_directories(install);
    machine.home = temp / "home";
    machine.wine_prefix = prefix;
  }
  // Builds the user's hive with SteamPath followed by `extra`. Lines in `extra` without a key
  // header of their own would land in the Steam key. SteamPath is in lower case while the folder
  // on disk is not, so finding Steam depends on a lookup that ignores case.
  void hive(std::string_view extra) {
    std::string text = "WINE REGISTRY Version 2\n[Software\\\\Valve\\\\Steam] 1\n"
                       "\"SteamPath\"=\"c:\\\\program files (x86)\\\\steam\"\n";
    text += extra;
    // Hives add up within one Registry, so a new one is needed to keep values of an earlier call
    // from staying in force.
    machine.registry = platform::Registry();
    machine.registry.add_hive_text(platform::RegistryRoot::current_user, text);
  }
  // The folder is left empty; its name alone is enough to make the player a candidate.
  void player(std::uint32_t account) { stdfs::create_directories(pbz_player_folder(install, account)); }
  void login_users(std::string_view body) { write_bytes(steam / "config" / "loginusers.vdf", body); }
  // For tests that expect an answer, where 0 means that no owner could be settled. A test that
  // expects an error calls the function itself, since value() must not be reached then.
  std::uint32_t owner() { return find_steam_active_user_saves(machine, data, install).value(); }
};

std::string user_entry(std::uint32_t account, std::string_view fields) {
  return "\"" + steam_id64_from_account_id(account) + "\" { " + std::string(fields) + " }\n";
}

TEST(SteamLoginTimes, TimestampTable) {
  struct Case {
    const char* what;
    std::string fields;  // the user's block in loginusers.vdf
    // Empty when the user must yield no login time at all, as opposed to a time of 0.
    std::optional<std::uint64_t> read;
  };
  // A time is a decimal number from 1 to 18446744073709551615 with at most one leading plus. One
  // above the largest must be dropped, not wrapped round to 0 or cut to the maximum.
  const std::vector<Case> cases = {
      {"plain", R"("timestamp" "1700000000")", 1700000000},
      {"one leading plus", R"("timestamp" "+42")", 42},
      {"two leading pluses", R"("timestamp" "++42")", std::nullopt},
      {"zero", R"("timestamp" "0")", std::nullopt},
      {"zero with a plus", R"("timestamp" "+0")", std::nullopt},
      {"negative", R"("timestamp" "-5")", std::nullopt},
      {"largest", R"("timestamp" "18446744073709551615")", 18446744073709551615ull},
      {"one above the largest", R"("timestamp" "18446744073709551616")", std::nullopt},
      {"a blank inside", R"("timestamp" "12 3")", std::nullopt},
      {"empty", R"("timestamp" "")", std::nullopt},
      {"a plus alone", R"("timestamp" "+")", std::nullopt},
      {"a nested block", R"("timestamp" { "value" "5" })", std::nullopt},
      {"no timestamp", R"("mostrecent" "1")", std::nullopt},
      {"key in another case", R"("TimeStamp" "77")", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = read_vdf("\"u\" { " + c.fields + " }");
    ASSERT_TRUE(parsed);
    const VdfValue* user = discovery::find_vdf_entry(*parsed, "u");
    // Checks the entry and its block before the block is handed on; `parsed` has to stay alive
    // while the login user refers to it.
    ASSERT_TRUE(user && user->object());
    const auto times = steam_login_timestamps({SteamLoginUser{9, user->object()}});
    if (c.read) {
      ASSERT_EQ(times.size(), 1u);
      // The time comes first in the pair and the account second; 9 is just the account chosen for
      // this test.
      EXPECT_EQ(times[0], (SteamLoginTime{*c.read, 9}));
    } else {
      EXPECT_TRUE(times.empty());
    }
  }
}

TEST(SteamLoginTimes, PairsKeepTheEntryOrderAndPickTheNewestLogin) {
  // The keys are the base id plus 3, 4, 5 and 6. Account 4 has time 0 and so gives no pair, and
  // "+900" counts as 900.
  auto parsed = read_vdf(R"("users" {
      "76561197960265731" { "timestamp" "300" }
      "76561197960265732" { "timestamp" "0" }
      "76561197960265733" { "timestamp" "+900" }
      "76561197960265734" { "timestamp" "600" } })");
  ASSERT_TRUE(parsed);
  const VdfValue* users = discovery::find_vdf_entry(*parsed, "users");
  ASSERT_TRUE(users && users->object());
  std::vector<SteamLoginUser> entries;
  for (const auto& [key, value] : *users->object())
    entries.push_back(SteamLoginUser{account_id_from_steam_id64(key), value.object()});
  // The order is that of the entries, not of the times: 900 stands between 300 and 600. The newest
  // login is picked afterwards, by owner_from_login_users.
  const std::vector<SteamLoginTime> expected = {{300, 3}, {900, 5}, {600, 6}};
  EXPECT_EQ(steam_login_timestamps(entries), expected);
  // The owner of the login list is the newest of them.
  EXPECT_EQ(owner_from_login_users(*parsed), (LoginUsersVerdict{LoginUsersVerdict::Kind::owner, 5}));
}

TEST(SteamOwners, ResolutionTable) {
  struct Case {
    const char* name;
    std::string active;  // hive lines of ActiveProcess
    // With "-" no loginusers.vdf is written, which is a different case from a file with an empty
    // list.
    std::string users;   // the "users" body, or "-" for no file
    std::vector<std::uint32_t> players;
    std::optional<std::uint32_t> remembered;
    std::uint32_t owner;
  };
  // A nonzero active user decides against the rest. Otherwise the login list is asked: a single
  // most recent user, or the newest time. In "one most recent" the answer is 3 although only
  // player 4 has a folder. A list with a tie stops a single folder from deciding but still leaves
  // room for the remembered choice, whereas a list that names nobody lets the single folder
  // decide.
  const Case cases[] = {
      {"active user wins over folders and a remembered choice", "\"ActiveUser\"=dword:00000009\n",
       user_entry(5, "\"MostRecent\" \"1\""), {5}, 5, 9},
      {"active user in big-endian form", "\"ActiveUser\"=hex(5):00,00,00,0a\n", "-", {}, std::nullopt, 10},
      {"active user zero goes on", "\"ActiveUser\"=dword:00000000\n", "-", {7}, std::nullopt, 7},
      {"one most recent", "", user_entry(3, "\"mostrecent\" \"1\"") + user_entry(4, "\"MostRecent\" \"0\""), {4},
       std::nullopt, 3},
      {"two most recent: ambiguous, one folder does not decide", "",
       user_entry(3, "\"MostRecent\" \"1\"") + user_entry(4, "\"MostRecent\" \"1\""), {4}, std::nullopt, 0},
      {"two most recent: the remembered choice decides", "",
       user_entry(3, "\"MostRecent\" \"1\"") + user_entry(4, "\"MostRecent\" \"1\""), {3, 4}, 4, 4},
      {"newest timestamp", "", user_entry(3, "\"Timestamp\" \"200\"") + user_entry(4, "\"Timestamp\" \"100\""), {},
       std::nullopt, 3},
      {"equal timestamps: ambiguous", "",
       user_entry(3, "\"Timestamp\" \"200\"") + user_entry(4, "\"Timestamp\" \"+200\""), {3}, std::nullopt, 0},
      {"unusable timestamps give nobody", "",
       user_entry(3, "\"Timestamp\" \"-5\"") + user_entry(4, "\"Timestamp\" \"+\""), {6}, std::nullopt, 6},
      {"no login file, one folder", "", "-", {8}, std::nullopt, 8},
      {"no login file, two folders", "", "-", {8, 9}, std::nullopt, 0},
      {"remembered choice of a folder that went", "", "-", {8, 9}, 7, 0},
  };
  // Each row gets a fixture of its own, so folders and choice files of one row cannot sway the
  // next.
  for (const auto& c : cases) {
    SteamFixture f;
    f.hive(c.active.empty() ? "" : "[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n" + c.active);
    if (c.users != "-") f.login_users("\"users\" {\n" + c.users + "}\n");
    for (auto p : c.players) f.player(p);
    // The choice is written straight to its file and not through remember_pbz_owner, so that a row
    // can hold a choice such as 7, whose player has no folder. The file holds the hash of account
    // and install, not the account number.
    if (c.remembered) write_bytes(pbz_owner_choice_path(f.data, f.install), hash_pbz_install_id(*c.remembered, f.install));
    EXPECT_EQ(f.owner(), c.owner) << c.name;
  }
}

TEST(SteamOwners, CandidatesIgnoreOtherNamesAndKeepPendingRestores) {
  SteamFixture f;
  f.hive("");
  const stdfs::path steam_saves = f.install / stdfs::path(std::string(pbz_steam_save_folder));
  // Names that are too short, too long, end in a letter or lie below the base id; none of them may
  // turn into a candidate.
  for (const char* name : {"7656119796026572", "765611979602657290", "7656119796026572x", "76561197960265628"})
    stdfs::create_directories(steam_saves / name);
  // The name is a valid id for account 2, so only its being a file keeps it out of the list.
  write_bytes(steam_saves / steam_id64_from_account_id(2), "a file, not a folder");
  f.player(11);
  // Player 12 has no folder any more but an unfinished restore into it.
  Journal journal;
  journal.operation_id = std::string(32, 'a');
  journal.targets = {pbz_player_folder(f.install, 12).string()};
  const stdfs::path restores = pbz_restores_folder(f.data, f.install);
  // The journal lies under the player's id and its target is that same player's save folder; both
  // have to agree for player 12 to count.
  ASSERT_TRUE(write_save_journal(restores / steam_id64_from_account_id(12) / "restore.json", journal));
  // Player 13's journal names another folder.
  journal.targets = {(f.install / "elsewhere").string()};
  ASSERT_TRUE(write_save_journal(restores / steam_id64_from_account_id(13) / "restore.json", journal));
  // Player 11 comes from the folder and player 12 from the journal alone. Player 13 is left out
  // although its journal lies in the right place, because the target is not that player's folder.
  EXPECT_EQ(list_pbz_owner_candidates(f.data, f.install).value(), (std::set<std::uint32_t>{11, 12}));

  // A link on the way answers unavailable.
  stdfs::remove_all(f.install / "VevidovORO");
  stdfs::create_directories(f.temp / "real");
  // The link leads to an existing folder, so it is the link that is refused and not a path that
  // ends nowhere.
  stdfs::create_directory_symlink(f.temp / "real", f.install / "VevidovORO");
  auto refused = list_pbz_owner_candidates(f.data, f.install);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::unavailable);
}

TEST(SteamOwners, WrongTypedActiveUserIsUnavailable) {
  // A string, a DWORD of two bytes and a binary value. None may be taken for "no active user":
  // unlike a zero, they must not let the search go on to the login list or the folders, which
  // could name the wrong player.
  for (const char* line : {"\"ActiveUser\"=\"5\"\n", "\"ActiveUser\"=hex(4):01,00\n", "\"ActiveUser\"=hex:01,00,00,00\n"}) {
    SteamFixture f;
    f.hive(std::string("[Software\\\\Valve\\\\Steam\\\\ActiveProcess] 1\n") + line);
    auto found = find_steam_active_user_saves(f.machine, f.data, f.install);
    ASSERT_FALSE(found) << line;
    EXPECT_EQ(found.error(), TaskError::unavailable) << line;
  }
}

TEST(SteamOwners, NativeClientRegistryFile) {
  SteamFixture f;
  // Without a Wine prefix the search has to use the registry file in the home folder.
  f.machine.wine_prefix.reset();
  const stdfs::path native = f.temp / "native-steam";
  stdfs::create_directories(native / "config");
  // The native file holds numbers as decimal text. ActiveUser "0" again means nobody, so the login
  // list written next has to supply the owner, 21.
  write_bytes(f.machine.home / ".steam" / "registry.vdf",
              "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"" + native.string() +
                  "\" \"ActiveProcess\" { \"ActiveUser\" \"0\" } } } } } }");
  write_bytes(native / "config" / "loginusers.vdf", "\"users\" {" + user_entry(21, "\"MostRecent\" \"1\"") + "}");
  EXPECT_EQ(find_steam_folder(f.machine), stdfs::canonical(native));
  EXPECT_EQ(f.owner(), 21u);

  write_bytes(f.machine.home / ".steam" / "registry.vdf",
              "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"" + native.string() +
                  "\" \"ActiveProcess\" { \"ActiveUser\" \"31\" } } } } } }");
  // Player 21 is still marked most recent, so 31 shows that the active user goes first for the
  // native client too.
  EXPECT_EQ(f.owner(), 31u);
  // A Steam folder reached through a link is not Steam's folder.
  stdfs::create_directory_symlink(native, f.temp / "linked-steam");
  write_bytes(f.machine.home / ".steam" / "registry.vdf",
              "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"" +
                  (f.temp / "linked-steam").string() + "\" } } } } }");
  // The link leads to the very folder that was accepted above, so nothing but the way to it can be
  // the reason for the refusal.
  EXPECT_FALSE(find_steam_folder(f.machine));
}

TEST(SteamOwners, RememberedChoiceRules) {
  SteamFixture f;
  f.hive("");
  f.player(40);
  f.player(41);
  // Two folders and no login list leave the owner open; this is the state in which a choice can be
  // remembered.
  EXPECT_EQ(f.owner(), 0u);
  ASSERT_TRUE(remember_pbz_owner(f.machine, f.data, f.install, 41));
  EXPECT_EQ(testing::read_bytes(pbz_owner_choice_path(f.data, f.install)), hash_pbz_install_id(41, f.install));
  EXPECT_EQ(f.owner(), 41u);
  // Another player than the one now found is refused, the file unchanged.
  auto refused = remember_pbz_owner(f.machine, f.data, f.install, 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::unavailable);
  EXPECT_EQ(f.owner(), 41u);
  // 65 bytes or invalid UTF-8 count as absent.
  write_bytes(pbz_owner_choice_path(f.data, f.install), hash_pbz_install_id(41, f.install) + "\n");
  // The hash is 64 bytes, and the added line feed makes it 65. The content is not trimmed, so the
  // choice is lost and the two folders leave the owner open again.
  EXPECT_EQ(f.owner(), 0u);
  // 63 letters and the byte 0xff make exactly 64 bytes, so the length is right and the text still
  // has to be turned down.
  write_bytes(pbz_owner_choice_path(f.data, f.install), std::string(63, 'a') + "\xff");
  EXPECT_EQ(f.owner(), 0u);
}

TEST(SteamOwners, OwnerChoicesNewestPlayFirst) {
  SteamFixture f;
  f.hive("");
  // One name has blanks around it and has to come out trimmed; the other is only a blank and has
  // to come out as no name.
  f.login_users("\"users\" {" + user_entry(50, "\"PersonaName\" \"  Nightjar \"") + user_entry(51, "\"PersonaName\" \" \"") +
                "}");
  f.player(50);
  f.player(51);
  const stdfs::path save = pbz_player_folder(f.install, 51) / "slot.sav";
  write_bytes(save, "x");
  // A file that is not a save must not count as play, so player 50 ends up without a played time.
  write_bytes(pbz_player_folder(f.install, 50) / "notes.txt", "x");
  // The save is dated an hour back, which makes notes.txt the newer file. If other files counted,
  // player 50 would come first.
  const auto when = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(save, when);
  auto choices = list_pbz_owner_choices(f.machine, f.data, f.install);
  ASSERT_TRUE(choices);
  const auto& list = choices->as_array();
  ASSERT_EQ(list.size(), 2u);
  // The list hands out the same hash that the choice file stores, not the account number.
  EXPECT_EQ(list[0].as_object().find("choice")->as_string(), hash_pbz_install_id(51, f.install));
  EXPECT_TRUE(list[0].as_object().find("nickname")->is_null());
  EXPECT_TRUE(list[0].as_object().find("playedAt")->is_number());
  EXPECT_EQ(list[1].as_object().find("nickname")->as_string(), "Nightjar");
  EXPECT_TRUE(list[1].as_object().find("playedAt")->is_null());
}

// The key goes into the text as it is, so backslashes in it must already be doubled for the
// parser.
std::string cache_entry(std::string key, std::string fields) { return "\"" + key + "\" { " + fields + " }\n"; }

TEST(SteamCloudFacts, ComparisonTable) {
  const std::uint32_t owner = 77;
  const std::string id = steam_id64_from_account_id(owner);
  // Four backslashes here are two in the text and one after parsing. The path keeps capitals,
  // while the local lists below use "slot1.sav", so the match has to ignore case.
  const std::string path_key = "VevidovORO\\\\Saved\\\\SaveGames\\\\Steam\\\\" + id + "\\\\Slot1.sav";
  using Files = std::map<std::string, std::uint64_t>;
  struct Case {
    const char* name;
    std::string entries;
    // No list and an empty list differ: without one nothing can be compared, while an empty one
    // says that there are no local saves, so a remote entry counts as a difference.
    std::optional<Files> local;
    CloudState state;
    std::uint64_t differing;
  };
  // A difference is reported only when the record can be relied on. A local file that is not
  // listed, an entry of another player alone or an unusable time gives unknown with a count of 0,
  // even where another file matches. In the localtime row the local file agrees with time 100, but
  // localtime 99 still makes a conflict. The two keys for a.sav differ in prefix and case yet name
  // one file, so the count is 1.
  const Case cases[] = {
      {"matching entry in mixed case", cache_entry(path_key, "\"time\" \"100\""), Files{{"slot1.sav", 100}},
       CloudState::no_difference, 0},
      {"localtime differs from time", cache_entry(path_key, "\"time\" \"100\" \"localtime\" \"99\""),
       Files{{"slot1.sav", 100}}, CloudState::possible_conflict, 1},
      {"remote entry without a local file", cache_entry(id + "/a.sav", "\"time\" \"5\""), Files{},
       CloudState::possible_conflict, 1},
      {"local file Steam does not list", cache_entry(path_key, "\"time\" \"100\""),
       Files{{"slot1.sav", 100}, {"slot2.sav", 1}}, CloudState::unknown, 0},
      {"another player's entry", cache_entry("steam/76561197960265729/a.sav", "\"time\" \"5\""), Files{},
       CloudState::unknown, 0},
      {"zero time", cache_entry(id + "/a.sav", "\"time\" \"0\""), Files{}, CloudState::unknown, 0},
      {"negative time", cache_entry(id + "/a.sav", "\"time\" \"-1\""), Files{}, CloudState::unknown, 0},
      {"plus alone", cache_entry(id + "/a.sav", "\"time\" \"+\""), Files{}, CloudState::unknown, 0},
      {"empty time", cache_entry(id + "/a.sav", "\"time\" \"\""), Files{}, CloudState::unknown, 0},
      {"21 digits", cache_entry(id + "/a.sav", "\"time\" \"123456789012345678901\""), Files{}, CloudState::unknown,
       0},
      {"remotetime as a list, time used", cache_entry(id + "/a.sav", "\"remotetime\" { } \"time\" \"+7\""),
       Files{{"a.sav", 7}}, CloudState::no_difference, 0},
      {"two keys for one path count once",
       cache_entry(id + "/a.sav", "\"time\" \"3\"") + cache_entry("steam/" + id + "/A.sav", "\"time\" \"3\""),
       Files{}, CloudState::possible_conflict, 1},
      {"no local list", cache_entry(path_key, "\"time\" \"100\""), std::nullopt, CloudState::unknown, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = "\"4115450\" {\n" + c.entries + "}\n";
    auto facts = compare_steam_cloud_text(owner, bytes, c.local);
    ASSERT_TRUE(facts) << c.name;
    EXPECT_EQ(facts->state, c.state) << c.name;
    EXPECT_EQ(facts->different_files, c.differing) << c.name;
    // `checked` goes with the state: it is false exactly when the state is unknown.
    EXPECT_EQ(facts->checked, c.state != CloudState::unknown) << c.name;
    // The digest depends on the text being readable, not on the outcome, so the unknown rows have
    // one too.
    EXPECT_TRUE(facts->cache_digest.has_value()) << c.name;
  }
  // Account 0 stands for no owner, and then there are no facts at all. Damaged text, below, does
  // give facts, but with state unknown and no digest.
  EXPECT_FALSE(compare_steam_cloud_text(0, "", Files{}));
  auto damaged = compare_steam_cloud_text(owner, "\"4115450\" {", Files{});
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->cache_digest);
  // The count is written as null when the state is unknown, so a reader cannot take it for "no
  // files differ".
  EXPECT_EQ(json::to_text(write_cloud_facts_value(damaged)), "{\"differentFiles\":null,\"state\":\"unknown\"}");
}

TEST(SteamCloudFacts, ReadFromSteamFolderAndCompared) {
  SteamFixture f;
  const stdfs::path cache = f.steam / "userdata" / "77" / "4115450" / "remotecache.vdf";
  // Without an owner the JSON value is null, which is different from the object with state
  // "unknown" that a known owner gets when Steam is not found.
  EXPECT_TRUE(write_cloud_facts_value(read_steam_cloud_facts(f.machine, 0, std::nullopt)).is_null());
  // No Steam at all.
  auto none = read_steam_cloud_facts(f.machine, 77, std::map<std::string, std::uint64_t>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, CloudState::unknown);
  // The Steam folder was on disk from the start; only now does the registry name it, so the cloud
  // record can be found.
  f.hive("");
  write_bytes(cache, "\"4115450\" { \"" + steam_id64_from_account_id(77) + "/a.sav\" { \"time\" \"9\" } }");
  auto read = read_steam_cloud_facts(f.machine, 77, std::map<std::string, std::uint64_t>{{"a.sav", 9}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, CloudState::no_difference);
  EXPECT_TRUE(read->cache_digest);
  auto again = read_steam_cloud_facts(f.machine, 77, std::map<std::string, std::uint64_t>{{"a.sav", 9}});
  EXPECT_TRUE(steam_cloud_facts_equal(read, again));
  // Steam rewrote its record: same state, other digest, not equal.
  write_bytes(cache, "\"4115450\" { \"" + steam_id64_from_account_id(77) + "/a.sav\" { \"time\" \"9\" }  }");
  auto rewritten = read_steam_cloud_facts(f.machine, 77, std::map<std::string, std::uint64_t>{{"a.sav", 9}});
  // The new text has one more blank before the last brace. Comparing the digest as well as the
  // state is what reveals that the record was written again between two reads.
  EXPECT_FALSE(steam_cloud_facts_equal(read, rewritten));
  EXPECT_FALSE(steam_cloud_facts_equal(read, std::nullopt));
  // Over 1 MiB: unknown without a digest.
  write_bytes(cache, std::string(1048577, ' '));
  // 1048577 is one byte over 1 MiB. Blanks alone are valid text for the parser, so the missing
  // digest below comes from the size and not from a parse error.
  auto big = read_steam_cloud_facts(f.machine, 77, std::map<std::string, std::uint64_t>{});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->state, CloudState::unknown);
  EXPECT_FALSE(big->cache_digest);
}

}  // namespace
}  // namespace ridod::saves
