// The running SHA-256 of a download and the decisions made on it.
#pragma once

#include "core/crypto/sha256.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/transfer/control.hpp"

namespace ridod::transfer {

// A SHA-256 computation that can be handed on, continued, and finished on
// a copy while the original goes on.
// The running digest of a download; its digest so far can be read at any
// time without disturbing it.
using RunningSha256 = crypto::Sha256;

// The finished digest of a copy equals the expected text, ASCII letters
// compared without regard to case.
bool sha256_matches(const RunningSha256& running, std::string_view expected);

using VerificationGate = std::function<std::optional<std::string>()>;

// The pause/cancel check and the caller's gate before a download counts as
// complete: none to go on, or the message that ends the download.
std::optional<std::string> check_completion(const VerificationGate* gate, const DownloadControl& control);

struct HashedFile {
  RunningSha256 state;
  std::uint64_t count = 0;
};

// Reads the file from its first byte in 1 MiB reads on the blocking pool,
// checking the control before every read, and hands back the unfinished
// digest with the byte count. Changes nothing on disk.
asio::awaitable<Result<HashedFile, std::string>> hash_existing_file(async::Runtime& runtime,
                                                                    const std::filesystem::path& path,
                                                                    const DownloadControl& control);

}  // namespace ridod::transfer
