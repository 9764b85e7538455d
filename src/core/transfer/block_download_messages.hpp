// What a caller of the download engine makes of the one message a failed
// call returns. The engine's texts are part of its interface: the block
// download task and the external tool install recognise them verbatim, so
// a changed text changes their behaviour (the tests hold both sides).
//
// Texts marked as prefixes below are compared as prefixes (whatever status
// code or reason follows), the others whole. Every text the rules do not
// name falls into the catch-all class of its table.
#pragma once

#include <cstdint>
#include <string_view>

namespace ridod::transfer {

// The block download task's failure classes. The numbers are the task's
// own; 2 and 9 are not used.
enum class BlockDownloadFailure : std::uint8_t {
  paused = 0,             // "下载已暂停"
  cancelled = 1,          // "下载已取消"
  transfer_failed = 3,    // prefix "下载中断了：" or "下载失败，HTTP状态码:"
  disk_full = 4,          // prefix "磁盘空间不够："
  local_file_error = 5,   // prefix "读写语音包缓存失败:"
  wrong_file = 6,         // wrong size, or wrong digest (the file was deleted)
  source_expired = 7,     // "下载地址过期了" or "下载源已变更"
  verification_refused = 8,  // "download verification phase rejected"
  other = 10,
};

constexpr BlockDownloadFailure classify_block_download_message(std::string_view message);

// The external tool install's reading of the same messages.
enum class ToolDownloadFailure : std::uint8_t {
  paused,      // every file stays
  wrong_file,  // the tool's download folder is removed
  disk_full,   // the install reports how much of the installer it holds
  other,       // failed with the message
};

constexpr ToolDownloadFailure classify_tool_download_message(std::string_view message);

// A download cut off after its retries ("下载中断了：" and the last
// reason): the connection, not the file, failed.
constexpr bool is_interrupted_download_message(std::string_view message);

// ---- Implementation (kept in the header: the download engine's library
// need not change for it) ----------------------------------------------------

namespace detail::messages {
inline constexpr std::string_view paused = "下载已暂停";
inline constexpr std::string_view cancelled = "下载已取消";
inline constexpr std::string_view interrupted_prefix = "下载中断了：";
inline constexpr std::string_view http_status_prefix = "下载失败，HTTP状态码:";
inline constexpr std::string_view disk_full_prefix = "磁盘空间不够：";
inline constexpr std::string_view local_file_prefix = "读写语音包缓存失败:";
inline constexpr std::string_view bad_size = "下载的文件大小不对，没下";
inline constexpr std::string_view bad_digest = "下载的文件校验不对，已经删了，请重新下载";
inline constexpr std::string_view address_expired = "下载地址过期了";
inline constexpr std::string_view source_changed = "下载源已变更";
inline constexpr std::string_view verification_rejected = "download verification phase rejected";

constexpr bool is_wrong_file(std::string_view message) { return message == bad_size || message == bad_digest; }
}  // namespace detail::messages

constexpr BlockDownloadFailure classify_block_download_message(std::string_view message) {
  namespace m = detail::messages;
  using F = BlockDownloadFailure;
  if (message == m::paused) return F::paused;
  if (message == m::cancelled) return F::cancelled;
  if (message.starts_with(m::interrupted_prefix) || message.starts_with(m::http_status_prefix)) {
    return F::transfer_failed;
  }
  if (message.starts_with(m::disk_full_prefix)) return F::disk_full;
  if (message.starts_with(m::local_file_prefix)) return F::local_file_error;
  if (m::is_wrong_file(message)) return F::wrong_file;
  if (message == m::address_expired || message == m::source_changed) return F::source_expired;
  if (message == m::verification_rejected) return F::verification_refused;
  return F::other;
}

constexpr ToolDownloadFailure classify_tool_download_message(std::string_view message) {
  namespace m = detail::messages;
  using F = ToolDownloadFailure;
  if (message == m::paused) return F::paused;
  if (m::is_wrong_file(message)) return F::wrong_file;
  if (message.starts_with(m::disk_full_prefix)) return F::disk_full;
  return F::other;
}

constexpr bool is_interrupted_download_message(std::string_view message) {
  return message.starts_with(detail::messages::interrupted_prefix);
}

}  // namespace ridod::transfer
