// What one resumable download fetches, and the check every download makes
// of it before anything else happens.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.hpp"

namespace ridod::transfer {

struct DownloadSource {
  std::string url;
  std::string version;  // also names the voice-pack file; stored in the checkpoint
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, either case
};

inline constexpr const char* text_bad_version = "语音包版本无效";
inline constexpr const char* text_bad_size = "下载的文件大小不对，没下";
inline constexpr const char* text_bad_sha256 = "语音包 sha256 无效";
inline constexpr const char* text_bad_url = "下载地址无效";

// Success, or the first failing check's text (version, size, digest,
// address: an absolute http or https address without user information).
Result<void, std::string> validate_download_source(const DownloadSource& source);

}  // namespace ridod::transfer
