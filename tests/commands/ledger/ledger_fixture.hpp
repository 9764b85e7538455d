// A game folder in a temporary home and the steps of a real install on
// it: prepare an entry, write the file, record what was written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger::test {

namespace stdfs = std::filesystem;

class GameFolder : public ::testing::Test {
protected:
  GameFolder() { stdfs::create_directories(root_); }

  std::string root() const { return root_.string(); }
  stdfs::path file(std::string_view relative) const { return root_ / relative; }

  // Installs `content` at `relative` the way an install does.
  void install(std::string_view relative, std::string_view content, std::string_view game = "lostark") {
    const auto target = file(relative);
    auto prepared = replace_ledger_entry_for_install(ledger_.entries, game, root(), target,
                                                     fingerprint_bytes(content), std::nullopt, MustExist::no);
    ASSERT_TRUE(prepared) << prepared.error();
    testing::write_bytes(target, content);
    refresh_recorded_file_digest(ledger_, target);
  }

  // Moves a file's modification time without changing its content.
  static void touch_later(const stdfs::path& path) {
    stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(5));
  }

  testing::TempDir home_;
  stdfs::path root_ = home_ / "Games" / "Lost Ark";
  Ledger ledger_;
};

}  // namespace ridod::ledger::test
