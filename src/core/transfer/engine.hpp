// The resumable download engine: fetches one file into a folder so that an
// interrupted download continues where it stopped, within the same call
// (attempts) or a later one (the partial file and its checkpoint), checks
// its SHA-256 and only then moves it under its final name. Every outcome
// other than the finished file is one message text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"
#include "core/transfer/attempt_policy.hpp"
#include "core/transfer/checkpoint.hpp"
#include "core/transfer/control.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/progress.hpp"
#include "core/transfer/source.hpp"

namespace ridod::transfer {

inline constexpr const char* text_bad_file_name = "下载缓存文件名无效";
inline constexpr const char* text_free_space_unknown = "读取缓存盘剩余空间失败";
inline constexpr const char* text_address_expired = "下载地址过期了";
inline constexpr const char* text_source_changed = "下载源已变更";
inline constexpr const char* text_http_status = "下载失败，HTTP状态码: ";
inline constexpr const char* text_digest_mismatch = "下载的文件校验不对，已经删了，请重新下载";
inline constexpr const char* text_ended_early = "响应在文件下完前结束";
inline constexpr const char* text_interrupted = "下载中断了：";

using ClientFactory = std::function<Result<http::Client, std::string>(bool resuming)>;

struct DownloadOptions {
  std::array<std::chrono::steady_clock::duration, 3> retry_delays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                  std::chrono::seconds(10)};
  std::shared_ptr<const VerificationGate> verification_gate;
  std::shared_ptr<const ClientFactory> client_factory;
  bool no_redirects = false;
  bool validator_mode = false;
};

// The engine's own client profile for a call without a factory.
http::ClientProfile default_download_profile(bool no_redirects);

// Downloads into `folder` under `file_name` (or "aion2-voice-" + version +
// ".zip" when none is given). Everything passed by reference is borrowed
// until the call completes; only the control may change meanwhile.
asio::awaitable<Result<std::filesystem::path, std::string>> download_resumable(
    async::Runtime& runtime, std::filesystem::path folder, std::optional<std::string> file_name,
    const DownloadSource& source, const DownloadOptions& options, const DownloadControl& control,
    ProgressCallback progress);

// ---- one attempt

// Free space a download keeps in hand beyond what it still has to write.
inline constexpr std::uint64_t free_space_margin = 67108864;

enum class AttemptKind { completed, retry, fail, restart };

struct AttemptOutcome {
  AttemptKind kind = AttemptKind::fail;
  std::string message;      // retry and fail
  std::uint64_t reached = 0;  // retry
};

struct DownloadCall {
  async::Runtime& runtime;
  const DownloadSource& source;
  const DownloadOptions& options;
  const DownloadControl& control;
  const ResumablePaths& paths;
  const http::Client& client;
  ProgressReporter& progress;
};

asio::awaitable<AttemptOutcome> run_download_attempt(DownloadCall& call);

}  // namespace ridod::transfer
