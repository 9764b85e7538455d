// The rules of an Aion 2 voice pack that need no file system: the pack's
// manifest and how it is checked, which archive entries are its payload,
// the names a pack may give its files, the disk-space sums, the progress
// reporter's throttle and the texts of every refusal.
//
// A voice pack replaces the game's voice of one language: the game's voice
// pak is overwritten with a tiny stub (its three companions removed) and
// loose Wwise audio files go into "Aion2/Content/WwiseAudio", which the
// game reads instead.
//
// What this unit promises:
// - `check_voice_manifest` applies the manifest rules in one fixed order,
//   so a pack made for a newer program ("schema" other than 1, several
//   locales) is told apart from one that is simply not a voice pack; it
//   only accepts the one layout the game has (the pak of the locale below
//   "Aion2/Content/Paks/L10N/Voice", the loose folder "Aion2/Content/
//   WwiseAudio").
// - `scan_voice_entries` lists only entries below the payload folder, so
//   the manifest and anything else of the archive is never extracted; it
//   refuses unsafe names, other extensions than "bnk" and "wem", links,
//   names that differ only in ASCII letter case, a file that is also the
//   folder of another, and more than 100,000 files or 1 GiB.
// - Every sum is checked: no count or size wraps around.
// - The reporter sends the first report of a stage at once and then at
//   most one every 100 ms per stage; "complete" always reads 100 %.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"

namespace ridod::aion2_voice {

// ---- texts the front end shows ----
inline constexpr std::string_view not_in_cache_text = "语音包不在Lanternhall的下载缓存里，没装";
inline constexpr std::string_view not_recognised_text = "这个语音包我们认不出该放到哪，没装";
inline constexpr std::string_view bad_files_text = "语音包里的文件校验不对，没装（请重新下载）";
inline constexpr std::string_view needs_newer_text = "这个语音包需要新版Lanternhall，请先更新Lanternhall再装";
inline constexpr std::string_view no_pak_text = "这个游戏目录里没有能装的语音包";
inline constexpr std::string_view foreign_files_text =
    "游戏目录里的语音文件不是原版，可能是别的工具或以前装的。请在 Steam 或 PURPLE 里验证（修复）游戏文件再装";
inline constexpr std::string_view other_tool_text = "安装没完成，没能还原其它工具的语音文件，请先用那个工具还原";
inline constexpr std::string_view pak_mismatch_text = "游戏的语音文件与这个语音包不匹配，请等语音包更新后再装";
inline constexpr std::string_view old_install_stays_text = "安装没完成，没能清掉旧版语音文件，请关闭游戏后再试";
inline constexpr std::string_view restored_text = "安装没完成，游戏文件已恢复成原版，语音包没装上，可以再装一次";
inline constexpr std::string_view partly_restored_text = "安装没完成，有些游戏文件没能恢复，请再点一次安装，或者点还原";
inline constexpr std::string_view cleared_suffix = "；之前装的已经清掉，这次的没装上";
inline constexpr std::string_view disk_full_text = "游戏所在的磁盘空间不够，语音包没装上";
inline constexpr std::string_view free_space_unread_detail = "（未能读取可用空间）";
inline constexpr std::string_view no_game_files_text = "这个目录里没有找到永恒之塔2的游戏文件";
inline constexpr std::string_view root_failure_reason = "游戏主程序不存在或所选目录层级不匹配";
inline constexpr std::string_view game_running_text = "游戏正在运行，请先关闭游戏再安装或还原汉化";
inline constexpr std::string_view worker_failed_text = "语音解压线程异常";
inline constexpr std::string_view voice_record_out_of_bounds_text = "语音文件记录越界，未还原";
inline constexpr std::string_view voice_backup_out_of_bounds_text = "语音备份记录越界，未还原";
inline constexpr std::string_view voice_dir_out_of_bounds_text = "语音目录记录越界，未删除";

// ---- fixed names ----
inline constexpr std::string_view ledger_key = "aion2-voice";
inline constexpr std::string_view game_key = "aion2";
inline constexpr std::string_view game_folder_name = "Aion2";
inline constexpr std::string_view exe_relative = "Binaries/Win64/AION2.exe";
inline constexpr std::string_view default_pak_relative = "Content/Paks/L10N/Voice/en-US/pakchunk502010-Windows_0_P.pak";
inline constexpr std::string_view loose_relative = "Content/WwiseAudio";
inline constexpr std::string_view work_suffix = ".ridod-tmp";
inline constexpr std::string_view script_backup_suffix = ".aion2voice.bak";
inline constexpr std::string_view companion_extensions[] = {"sig", "ucas", "utoc"};

// ---- limits ----
inline constexpr std::uint64_t max_archive_entries = 100032;
inline constexpr std::uint64_t max_manifest_bytes = 1048576;
inline constexpr std::uint64_t max_payload_files = 100000;
inline constexpr std::uint64_t max_payload_bytes = 1073741824;
inline constexpr std::uint64_t max_stub_bytes = 64;
inline constexpr std::uint64_t space_reserve = 67108864;

// ---- the manifest ----
struct VoiceGame {
  std::string exe;
  std::string voice_pak_template;
  std::string payload_root;
  std::string loose_audio_root;
};
struct VoiceNeutralise {
  std::string hex;
  std::uint64_t size = 0;
  std::vector<std::string> remove_extensions;
};
struct VoiceLocale {
  std::string id;
  std::string chunk;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
struct VoiceManifest {
  std::uint32_t schema = 0;
  std::string mechanism;
  VoiceGame game;
  VoiceNeutralise neutralise;
  std::vector<VoiceLocale> locales;
};
const json::RecordForm<VoiceGame>& json_record(json::Tag<VoiceGame>);
const json::RecordForm<VoiceNeutralise>& json_record(json::Tag<VoiceNeutralise>);
const json::RecordForm<VoiceLocale>& json_record(json::Tag<VoiceLocale>);
const json::RecordForm<VoiceManifest>& json_record(json::Tag<VoiceManifest>);

// The manifest entry's name as stored and its folder prefix ("" or one
// folder name followed by "/").
struct ManifestEntry {
  std::size_t index = 0;
  std::string name;
  std::string prefix;
};
// Among the entries named "manifest.json" (any ASCII case, "\" read as
// "/") at most one folder deep, the shallowest, the first among equals.
std::optional<ManifestEntry> find_voice_manifest_entry(const std::vector<zip::ZipEntry>& entries);

// What a checked manifest says: paths are the manifest's texts, all below
// "Aion2/"; the stub is the decoded bytes.
struct VoiceLayout {
  std::string locale;
  std::string chunk;
  std::string pak;    // "Aion2/Content/Paks/L10N/Voice/<id>/pakchunk<chunk>-Windows_0_P.pak"
  std::string loose;  // "Aion2/Content/WwiseAudio"
  std::string payload_prefix;  // folder prefix + payloadRoot + "/"
  std::string stub;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// The manifest's bytes read and checked; the failure is one of the texts
// above (a parse failure is "not recognised").
Result<VoiceLayout, std::string> read_voice_manifest(std::string_view bytes, std::string_view folder_prefix);
Result<VoiceLayout, std::string> check_voice_manifest(const VoiceManifest& manifest, std::string_view folder_prefix);

bool is_safe_voice_relative_path(std::string_view path);

struct VoiceFileRecord {
  std::string relative;
  std::uint64_t size = 0;
  std::size_t index = 0;
};
// The payload files in archive order, or "bad files".
Result<std::vector<VoiceFileRecord>, std::string> scan_voice_entries(const std::vector<zip::ZipEntry>& entries,
                                                                     std::string_view payload_prefix);
// The count and sum agree with the manifest and no file is another's
// folder; else "bad files".
Result<void, std::string> check_voice_payload(const std::vector<VoiceFileRecord>& files, const VoiceLayout& layout);

// Free bytes (none: unreadable) against payload + pak + 64 MiB.
Result<void, std::string> check_voice_disk_space(std::optional<std::uint64_t> free_bytes, std::uint64_t payload_bytes,
                                                 std::uint64_t pak_bytes);

// The answer of the space question before a download.
struct VoiceSpaceCheck {
  bool ok = false;
  std::uint64_t need_game = 0;
  std::uint64_t free_game = 0;
  std::uint64_t need_cache = 0;
  std::uint64_t free_cache = 0;
  bool same_volume = false;
};
const json::RecordForm<VoiceSpaceCheck>& json_record(json::Tag<VoiceSpaceCheck>);
enum class SameVolume { no, yes };
VoiceSpaceCheck compute_voice_space(std::uint64_t free_game, std::uint64_t free_cache, SameVolume same,
                                    std::uint64_t download_remaining, std::uint64_t payload_bytes,
                                    std::uint64_t pak_bytes);

// The event payload of "aion2voice://progress".
struct VoiceStageProgress {
  std::string stage;
  double percentage = 0;
  std::string message;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
};
json::Value voice_progress_value(const VoiceStageProgress& progress);

using VoiceProgressSink = std::function<void(const VoiceStageProgress&)>;
class VoiceProgressReporter {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VoiceProgressReporter(VoiceProgressSink sink, Clock clock = {});
  void report(std::string_view stage, std::uint64_t done, std::uint64_t total);

private:
  VoiceProgressSink sink_;
  Clock clock_;
  std::string last_stage_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// "下载中... 12.5MB / 300.0MB"
std::string download_progress_message(std::uint64_t bytes, std::uint64_t total);

// A failure text in the partly-restored message: None, or Some("…") with
// quotes and backslashes escaped and control characters as escapes.
std::string debug_quoted_failure(const std::optional<std::string>& failure);
std::string partly_restored_message(std::string_view write_failure, const std::optional<std::string>& recovery_failure,
                                    const std::optional<std::string>& save_failure);
// text + "（" + details + "）"
std::string with_details(std::string_view text, std::string_view details);

}  // namespace ridod::aion2_voice
