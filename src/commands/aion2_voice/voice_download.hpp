// The voice pack download as the front end drives it: start or resume one
// download into "cache/voice" of the roaming data folder, pause or cancel
// it, find the partial download a restart left, and say whether the game
// volume and the cache volume have room for a pack.
//
// The bytes are moved by the resumable download engine; this unit owns
// the one-download rule, the pause and cancel protocol and the cache's
// file names ("aion2-voice-" + version + ".zip", with ".part",
// ".part.json" and ".part.json.tmp" while it is partial).
//
// What this unit promises:
// - At most one voice download runs in the process: a second start is
//   refused with "已经在下载语音包了" and the first goes on untouched.
// - Pause and cancel answer only after the running download has ended
//   and answered itself; a pause never replaces a cancel. A cancelled
//   download leaves no partial files (removed while its slot is still
//   held, so a new download cannot race the removal); a complete pack
//   file stays.
// - Only https addresses without user name, password or fragment are
//   fetched ("下载地址无效" otherwise): a pack from a plain-text address
//   could be swapped on the way.
// - Nothing survives a restart but the files of the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/aion2_voice/voice_rules.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/transfer/engine.hpp"

namespace ridod::aion2_voice {

namespace stdfs = std::filesystem;

inline constexpr std::string_view already_downloading_text = "已经在下载语音包了";
inline constexpr std::string_view game_space_unread_text = "读取游戏盘剩余空间失败";
inline constexpr std::string_view cache_space_unread_text = "读取缓存盘剩余空间失败";

// The roaming data folder's "cache/voice" (not created), or
// "获取应用数据目录失败: " and the reason.
Result<stdfs::path, std::string> voice_download_cache_dir();

struct VoiceDownloadControl {
  transfer::DownloadControl state;
  std::atomic<std::uint8_t> finished{0};
};

// The process-wide slot of the one running download.
class VoiceDownloadSlot {
public:
  // A new control in the slot, or "已经在下载语音包了".
  Result<std::shared_ptr<VoiceDownloadControl>, std::string> claim();
  // Sets finished and empties the slot.
  void release(const std::shared_ptr<VoiceDownloadControl>& control);
  enum class Stop { pause, cancel };
  // Asks the running download to stop and waits for its end (looking every
  // 20 ms); with none running, a cancel removes every version's partial
  // files while it holds the slot.
  Result<void, std::string> stop(Stop how, const stdfs::path& cache);
  bool busy() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<VoiceDownloadControl> current_;
};
VoiceDownloadSlot& voice_download_slot();

// The https rule on top of the engine's own request checks.
Result<void, std::string> check_voice_download_request(const transfer::DownloadSource& source);

// The whole command: the finished pack's path as text.
asio::awaitable<Result<std::string, std::string>> download_voice_pack(async::Runtime& runtime, VoiceDownloadSlot& slot,
                                                                      stdfs::path cache,
                                                                      transfer::DownloadSource source,
                                                                      transfer::DownloadOptions options,
                                                                      VoiceProgressSink progress);

Result<void, std::string> remove_voice_partial_files(const stdfs::path& folder);

struct VoiceDownloadProgress {
  std::string version;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  friend bool operator==(const VoiceDownloadProgress&, const VoiceDownloadProgress&) = default;
};
const json::RecordForm<VoiceDownloadProgress>& json_record(json::Tag<VoiceDownloadProgress>);
Result<std::optional<VoiceDownloadProgress>, std::string> find_pending_voice_download(const stdfs::path& folder);

Result<VoiceSpaceCheck, std::string> check_voice_space(const stdfs::path& cache, const stdfs::path& install_path,
                                                       std::uint64_t download_remaining, std::uint64_t payload_bytes,
                                                       std::uint64_t pak_bytes);

}  // namespace ridod::aion2_voice
