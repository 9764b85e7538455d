#include "core/transfer/digest.hpp"

#include <cstdlib>
#include <vector>

#include "core/crypto/hex.hpp"
#include "core/transfer/checkpoint.hpp"
#include "platform/fs.hpp"

namespace ridod::transfer {


bool sha256_matches(const RunningSha256& running, std::string_view expected) {
  const std::string actual = running.peek_hex();
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (actual[i] != e) return false;
  }
  return true;
}

std::optional<std::string> check_completion(const VerificationGate* gate, const DownloadControl& control) {
  if (auto stopped = ensure_download_running(control); !stopped) return std::move(stopped).error();
  if (gate != nullptr && *gate) {
    if (auto message = (*gate)()) return message;
  }
  if (auto stopped = ensure_download_running(control); !stopped) return std::move(stopped).error();
  return std::nullopt;
}

asio::awaitable<Result<HashedFile, std::string>> hash_existing_file(async::Runtime& runtime,
                                                                    const std::filesystem::path& path,
                                                                    const DownloadControl& control) {
  // Work is named before it is awaited: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto open = [file_path = path] { return platform::File::open(file_path, {.mode = platform::OpenMode::read}); };
  auto opened = co_await async::run_blocking(runtime, std::move(open));
  if (!opened) co_return fail(describe_resumable_io_error(opened.error()));
  auto file = std::make_shared<platform::File>(std::move(*opened));
  auto buffer = std::make_shared<std::vector<std::byte>>(std::size_t{1} << 20);
  HashedFile out;
  for (;;) {
    if (auto running = ensure_download_running(control); !running) co_return fail(std::move(running).error());
    auto read = [file, buffer] { return file->read(*buffer); };
    auto n = co_await async::run_blocking(runtime, std::move(read));
    if (!n) co_return fail(describe_resumable_io_error(n.error()));
    if (*n == 0) break;
    out.state.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer->data()), *n));
    out.count += *n;
  }
  co_return out;
}

}  // namespace ridod::transfer
