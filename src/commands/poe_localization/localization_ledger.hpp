// The install ledger as the localization flows see it: one interface with
// named operations, for Path of Exile 1 and 2 alike (the object knows
// which game key it serves), and its one implementation over the install
// ledger file.
//
// What this unit promises:
// - Every operation works on the ledger held in memory; only
//   `persist_ledger` writes the file (durably, through the ledger store),
//   so an apply decides when its journal reaches the disk.
// - `register_planned_write` records a destination before a byte of it is
//   written: its present content is kept as the ".bak" backup (never this
//   program's own content), a new file gets a record without backup, and
//   each missing folder between the destination and the install folder is
//   recorded as created. A restore therefore deletes what the apply made
//   (also a half-written file) and puts the originals back.
// - For the second game only the bundle index may be replaced, and its
//   original is kept by the index protocol: the receipt must name the
//   index on disk as its source; the intent is recorded and saved before
//   the ".ridod-orig" copy exists; the copy is written, read back and
//   checked against the source digest; only then is the intent cleared.
//   While an intent is pending the ledger offers no original index.
// - `mark_moved_file` marks the record of a temporary file as removed once
//   it has been moved into place: nothing is left there to undo.
// - `note_written_file` resets the record of a file whose backup is gone
//   (the file's present content is then this program's own), adds a
//   record without backup for a file that had none, and records the
//   file's present digest, as `refresh_recorded_file_digest` does.
//   `note_read_back_file` does the same for a file the caller has just read
//   back and proven to hold content of the given fingerprint: that
//   fingerprint is recorded instead of hashing the file once more.
// - `register_planned_write` works out the new content's fingerprint only
//   when it can matter: when the destination or its ".bak" sibling exists
//   (it tells this program's own content apart from an original).
// - The receipt key is the ledger's install key of the folder ("poe2:" for
//   the second game); folders compare without letter case or separators.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/poe_localization/guarded_files.hpp"

namespace ridod::poe_localization {

using ledger::Receipt;

inline constexpr std::string_view poe2_write_without_receipt_text = "PoE2 写入缺少安装回执";
inline constexpr std::string_view poe2_source_changed_detail = "PoE2 装前原件已改变";

// Crash points of the second game's index protocol (RIDOD_CRASH_AT).
namespace poe2_index_crash {
inline constexpr std::string_view intent = "poe-localization.poe2-index.intent";
inline constexpr std::string_view backup = "poe-localization.poe2-index.backup";
inline constexpr std::string_view verify = "poe-localization.poe2-index.verify";
}  // namespace poe2_index_crash

class LocalizationLedger {
public:
  virtual ~LocalizationLedger() = default;

  virtual std::optional<Receipt> find_poe_ledger_entry(const std::filesystem::path& root) const = 0;
  virtual void put_poe_ledger_entry(const std::filesystem::path& root, Receipt receipt) = 0;
  virtual LocResult<std::optional<Bytes>> read_original_index_backup(const std::filesystem::path& root) const = 0;
  virtual bool ledger_has_install(const std::filesystem::path& root) const = 0;
  virtual bool ledger_records_file(const std::filesystem::path& root, const std::filesystem::path& file) const = 0;
  virtual LocResult<void> register_planned_write(const std::filesystem::path& root, const std::filesystem::path& file,
                                                 ByteView bytes) = 0;
  virtual void note_written_file(const std::filesystem::path& root, const std::filesystem::path& file) = 0;
  virtual void note_read_back_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                   const ledger::Fp& read_back) = 0;
  virtual void refresh_recorded_file_digest(const std::filesystem::path& file) = 0;
  virtual LocResult<void> move_recorded_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void mark_moved_file(const std::filesystem::path& file) = 0;
  virtual LocResult<void> persist_ledger() = 0;
  virtual LocResult<ledger::RestoreResultView> restore_install_from_ledger(const std::filesystem::path& root) = 0;
  virtual bool ledger_records_other_files(const std::filesystem::path& root,
                                          const std::vector<std::string>& paths) const = 0;
};

// The install ledger file behind the interface. The caller holds the
// game-file lock for the object's whole life.
class InstallLedgerStore final : public LocalizationLedger {
public:
  InstallLedgerStore(std::filesystem::path ledger_path, ledger::Ledger ledger, ledger::PoeGame game)
      : path_(std::move(ledger_path)), ledger_(std::move(ledger)), game_(game) {}

  // Loads the ledger file (a damaged one set aside, as for every caller
  // that goes on to save).
  static LocResult<InstallLedgerStore> load(const std::filesystem::path& ledger_path, ledger::PoeGame game);

  const ledger::Ledger& ledger() const { return ledger_; }
  ledger::Ledger& ledger() { return ledger_; }
  std::string_view game_key() const { return game_ == ledger::PoeGame::poe2 ? "poe2" : "poe1"; }

  std::optional<Receipt> find_poe_ledger_entry(const std::filesystem::path& root) const override;
  void put_poe_ledger_entry(const std::filesystem::path& root, Receipt receipt) override;
  LocResult<std::optional<Bytes>> read_original_index_backup(const std::filesystem::path& root) const override;
  bool ledger_has_install(const std::filesystem::path& root) const override;
  bool ledger_records_file(const std::filesystem::path& root, const std::filesystem::path& file) const override;
  LocResult<void> register_planned_write(const std::filesystem::path& root, const std::filesystem::path& file,
                                         ByteView bytes) override;
  void note_written_file(const std::filesystem::path& root, const std::filesystem::path& file) override;
  void note_read_back_file(const std::filesystem::path& root, const std::filesystem::path& file,
                           const ledger::Fp& read_back) override;
  void refresh_recorded_file_digest(const std::filesystem::path& file) override;
  LocResult<void> move_recorded_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void mark_moved_file(const std::filesystem::path& file) override;
  LocResult<void> persist_ledger() override;
  LocResult<ledger::RestoreResultView> restore_install_from_ledger(const std::filesystem::path& root) override;
  bool ledger_records_other_files(const std::filesystem::path& root,
                                  const std::vector<std::string>& paths) const override;

private:
  std::string key_of(const std::filesystem::path& root) const;
  LocResult<void> record_poe2_index_backup(const std::filesystem::path& root, const std::filesystem::path& index);

  std::filesystem::path path_;
  ledger::Ledger ledger_;
  ledger::PoeGame game_;
};

}  // namespace ridod::poe_localization
