// The real program answers the install ledger's two questions through the
// main window's bridge: a home whose roaming folder holds a ledger with
// one Lost Ark install, one of whose files the user has changed since.
#include <gtest/gtest.h>

#include <fstream>

#include "program_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LedgerRun : public ProgramRun {
protected:
  void prepare_home() override {
    root_ = (home_.path() / "Games" / "LOST ARK").string();
    // One file as the install left it (its size and time match the record
    // below only by content, so the check hashes it) and one file the user
    // replaced since.
    write_text(root_ + "/EFGame/a.dat", "ours");
    write_text(root_ + "/EFGame/b.dat", "the user's own");
    const std::string entry_a = R"({"game":"lostark","root":")" + root_ + R"(","path":")" + root_ +
                                R"(/EFGame/a.dat","backup":null,"writtenSize":4,"writtenMtime":1,"committed":true,)"
                                R"("written":{"size":4,"sum":"db860fb4521d319e"},"removed":false})";
    const std::string entry_b = R"({"game":"lostark","root":")" + root_ + R"(","path":")" + root_ +
                                R"(/EFGame/b.dat","backup":null,"writtenSize":4,"writtenMtime":1,"committed":true,)"
                                R"("written":{"size":4,"sum":"db860fb4521d319e"},"removed":false})";
    write_text(home_.path() / ".config" / "com.ridod.tidewell" / "install_ledger.json",
               R"({"entries":[)" + entry_a + "," + entry_b + R"(],"created_dirs":[]})");
  }

  std::string args(const std::string& game, const std::string& path) {
    return json::to_text(json::Value(json::Object{{"gameKey", game}, {"installPath", path}}));
  }

  std::string root_;
};

TEST_F(LedgerRun, DriftAndBackupQueriesThroughTheMainWindow) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      20s));
  EXPECT_EQ(invoke("install_drift", args("lostark", root_ + "/EFGame")), json::Value(json::Array{"ok", 1}));
  EXPECT_EQ(invoke("has_install_backup", args("lostark", root_)), json::Value(json::Array{"ok", true}));
  EXPECT_EQ(invoke("has_install_backup", args("poe1", root_)), json::Value(json::Array{"ok", false}));
  const auto refused = invoke("install_drift", R"({"gameKey":"lostark"})");
  ASSERT_TRUE(refused.is_array()) << json::to_text(refused);
  EXPECT_EQ(refused.as_array().at(0), json::Value("err")) << json::to_text(refused);
}

}  // namespace
}  // namespace ridod::e2e
