// Installing, reporting and undoing an Aion 2 voice pack in a game folder.
//
// The install takes a pack the voice download left in "cache/voice" of the
// roaming data folder, checks the archive, the game folder, the game's own
// voice pak and the free space, undoes what an earlier install (this
// program's or another tool's) left, and then writes: the loose audio files
// into a work folder beside "Aion2/Content/WwiseAudio" (up to four threads,
// each with its own handle on the archive), the folder moved into place,
// the stub over the pak, the pak's three companions deleted, and last the
// downloaded archive deleted.
//
// What this unit promises:
// - Nothing in the game folder changes before every check has passed, and
//   nothing changes before the install ledger on disk records it: the file
//   records and the uncommitted folder record are saved before the first
//   write, and the ledger is saved again after each step, so the restore
//   can undo an install stopped at any point (a killed process included).
// - A failed write is followed by the restore; the message says whether
//   the game folder is back to its own files.
// - The writes go where the checks looked: once the audio is extracted,
//   the folder that receives it and the pak's folder are held open from
//   the top down, links refused on the way (held_folder.hpp), and the
//   move, the stub (a new ".tmp" beside the pak, made only where nothing
//   is and never through a link, renamed over it) and the companions'
//   removal go by those held folders, never by the way again: a folder on
//   it swapped for a link from then on redirects none of them.
// - The game-file lock is held for the whole of each command, status read
//   included.
// - The status reads only; the restore changes nothing (and writes no
//   ledger) for a game folder without a voice install.
//
// Crash points (a test build ends at the step named by RIDOD_CRASH_AT):
// the names in `voice_install_crash_points`, in the order the install
// reaches them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/aion2_voice/voice_files.hpp"
#include "commands/aion2_voice/voice_rules.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::aion2_voice {

inline constexpr std::string_view crash_after_records = "aion2-voice.after-records";
inline constexpr std::string_view crash_mid_extraction = "aion2-voice.mid-extraction";
// Reached once the folder that receives the audio is held and the
// extracted files counted, just before they move in.
inline constexpr std::string_view crash_before_move = "aion2-voice.before-move";
inline constexpr std::string_view crash_after_move = "aion2-voice.after-move";
inline constexpr std::string_view crash_after_commit = "aion2-voice.after-commit";
inline constexpr std::string_view crash_after_stub = "aion2-voice.after-stub";
inline constexpr std::string_view crash_after_companions = "aion2-voice.after-companions";
inline constexpr std::string_view crash_before_archive = "aion2-voice.before-archive";
inline constexpr std::array<std::string_view, 8> voice_install_crash_points = {
    crash_after_records, crash_mid_extraction,   crash_before_move,   crash_after_move,
    crash_after_commit,  crash_after_stub,       crash_after_companions, crash_before_archive};

// Where the commands find their files: the roaming data folder (the voice
// cache is its "cache/voice") and the install ledger file.
struct VoiceFolders {
  stdfs::path roaming;
  stdfs::path ledger;
};

struct ExpectedPak {
  std::string sha256;
  std::uint64_t size = 0;
};
const json::RecordForm<ExpectedPak>& json_record(json::Tag<ExpectedPak>);

struct VoiceInstallRequest {
  std::string install_path;
  std::string zip_path;
  std::string version;
  std::optional<ExpectedPak> expect_pak;
};

// The commands' bodies, each under the game-file lock.
Result<void, std::string> install_voice_command(const VoiceFolders& folders, const VoiceInstallRequest& request,
                                                const VoiceProgressSink& progress);

struct VoiceInstalledView {
  std::string version;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const VoiceInstalledView&, const VoiceInstalledView&) = default;
};
struct VoiceStatusView {
  std::optional<VoiceInstalledView> installed;
  bool drift = false;
  VoicePakClass foreign = VoicePakClass::none;
  std::optional<std::uint64_t> pak_original;  // the stock pak's size
};
json::Value voice_status_value(const VoiceStatusView& view);

Result<VoiceStatusView, std::string> voice_status_command(const VoiceFolders& folders, std::string_view install_path);
Result<ledger::RestoreResultView, std::string> voice_restore_command(const VoiceFolders& folders,
                                                                     std::string_view install_path);

// ---- the steps, for the commands and their tests ----
Result<VoiceStatusView, std::string> compute_voice_status(const stdfs::path& root, const ledger::Ledger& ledger);

// Every recorded file of an earlier voice install can still get its stock
// content back; else the file list and "（装之前就停了，游戏文件没动）".
Result<void, std::string> check_voice_pack_restorable(const ledger::Ledger& ledger, const stdfs::path& root);

// Undoes the install recorded for the root and saves the ledger, also
// after a failure.
Result<ledger::RestoreResultView, std::string> restore_voice_pack(const stdfs::path& root, ledger::Ledger& ledger,
                                                                  const stdfs::path& ledger_path);

// Extracts the files into `work` on up to four threads (consecutive chunks
// of ceil(n / 4)); the first failure in start order wins.
Result<void, std::string> extract_voice_files(const stdfs::path& archive, const stdfs::path& work,
                                              const std::vector<VoiceFileRecord>& files, std::uint64_t total,
                                              VoiceProgressReporter& reporter);
// How many threads a list of `n` files is cut into.
std::size_t voice_extraction_thread_count(std::size_t n);

}  // namespace ridod::aion2_voice
