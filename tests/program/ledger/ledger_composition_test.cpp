// The install ledger's queries as the program registers them: they read
// the ledger file the installs wrote in the home's roaming folder.
#include <gtest/gtest.h>

#include <string>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/json/json.hpp"
#include "program/ledger/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

class LedgerComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  stdfs::path root = fx.home() / "Games" / "Lost Ark";

  // Installs a file into the root the way an install does and saves the
  // ledger where the program keeps it.
  void install_recorded(std::string_view relative, std::string_view content) {
    ledger::Ledger book;
    const auto target = root / relative;
    auto prepared = ledger::replace_ledger_entry_for_install(book.entries, "lostark", root.string(), target,
                                                             ledger::fingerprint_bytes(content), std::nullopt,
                                                             ledger::MustExist::no);
    ASSERT_TRUE(prepared) << prepared.error();
    ridod::testing::write_bytes(target, content);
    ledger::refresh_recorded_file_digest(book, target);
    auto path = ledger::install_ledger_path();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(ledger::save_install_ledger(*path, book));
  }

  json::Value ask(const std::string& command, const stdfs::path& install) {
    const auto reply =
        fx.call(command, R"({"gameKey": "lostark", "installPath": )" + json::to_canonical_text(json::Value(install.string())) + "}");
    EXPECT_TRUE(reply.ok) << command << ": " << json::to_canonical_text(reply.value);
    return reply.value;
  }
};

TEST_F(LedgerComposition, QueriesAnswerFromTheLedgerFileOfTheHome) {
  ASSERT_TRUE(register_ledger_feature(fx.context()));
  // No ledger yet: nothing kept, nothing drifted.
  EXPECT_FALSE(ask("has_install_backup", root).as_bool());
  EXPECT_EQ(json::to_canonical_text(ask("install_drift", root)), "0");

  install_recorded("Binaries/dinput8.dll", "the installed bytes");
  ASSERT_TRUE(stdfs::exists(fx.roaming_folder() / std::string(ledger::ledger_file_name)));
  EXPECT_TRUE(ask("has_install_backup", root).as_bool());
  EXPECT_FALSE(ask("has_install_backup", fx.home() / "Games" / "Other").as_bool());
  EXPECT_EQ(json::to_canonical_text(ask("install_drift", root)), "0");

  // The game changed the recorded file: one file drifted.
  ridod::testing::write_bytes(root / "Binaries/dinput8.dll", "bytes the game put back");
  EXPECT_EQ(json::to_canonical_text(ask("install_drift", root)), "1");
}

}  // namespace
}  // namespace ridod::program
