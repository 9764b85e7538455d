/*
 * Reads files in chunks of at most 8192 bytes, either into memory under a cap or into a SHA-256.
 * Each reader takes its bytes from a single open handle, and the two that check type and size ask
 * that same handle, so the file they judged is the file they read. Those two also try to read one
 * byte past their limit, which is how they notice a file that grew after its size was taken.
 * sha256_file_hex compares no sizes and hashes until the end of the file.
 */
#include "core/fs/file_read.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::fs {
namespace {

constexpr std::size_t chunk_size = 8192;

// A view of the same memory without a copy, valid only as long as the buffer behind it.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::string, RuntimeStatus> read_regular_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(path));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(classify_failure_io_error(std::move(file).error()));
  auto status = file->metadata();
  if (!status) return fail(classify_failure_io_error(std::move(status).error()));
  // Only the first gate: the size can change after this look, so the loop enforces the cap again
  // on the bytes it really gets. It also bounds the reservation below by the cap.
  if (!status->is_regular() || status->size > cap) return fail(classify_failure_text(over_cap_or_not_regular_text));

  std::string content;
  content.reserve(static_cast<std::size_t>(status->size));
  std::array<std::byte, chunk_size> buffer;
  for (;;) {
    // Never ask for more than one byte beyond the cap.
    const std::uint64_t left = cap - content.size();  // content.size() <= cap here
    // With a cap of 10000 the first full read takes 8192 bytes, leaving 1808, so the next asks for
    // 1809. A file of exactly 10000 bytes delivers 1808, then nothing; a longer one reaches 10001
    // and is refused.
    const std::size_t want = left >= buffer.size() ? buffer.size() : static_cast<std::size_t>(left) + 1;
    auto n = file->read(std::span(buffer.data(), want));
    if (!n) return fail(classify_failure_io_error(std::move(n).error()));
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (content.size() > cap) return fail(classify_failure_text(over_cap_text));
  }
  return content;
}

Result<std::optional<FileDigest>, ManagedFileError> hash_regular_file_exact(const std::filesystem::path& path) {
  auto refused = refuse_link_or_reparse_path(path);
  if (!refused) return fail(ManagedFileError::from_status(std::move(refused).error()));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) {
    if (file.error().is_not_found()) return std::optional<FileDigest>();
    return fail(ManagedFileError::from_status(classify_failure_io_error(std::move(file).error())));
  }
  auto status = file->metadata();
  if (!status) return fail(ManagedFileError::from_status(classify_failure_io_error(std::move(status).error())));
  if (status->is_directory() || status->is_link_or_reparse()) {
    return fail(ManagedFileError::of(ManagedFileErrorKind::invalid_content));
  }
  if (status->size >= max_hashed_file_size) return fail(ManagedFileError::of(ManagedFileErrorKind::too_large));

  crypto::Sha256 hasher;
  std::array<std::byte, chunk_size> buffer;
  // For a size of 100 the limit is 101: a file that grew ends with a total of 101, one that shrank
  // with less than 100, and both fail the comparison after the loop. The size check above keeps
  // the addition from overflowing.
  const std::uint64_t limit = status->size + 1;
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    auto n = file->read(std::span(buffer.data(), want));
    if (!n) return fail(ManagedFileError::from_status(classify_failure_io_error(std::move(n).error())));
    if (*n == 0) break;
    hasher.update(as_u8(std::span<const std::byte>(buffer.data(), *n)));
    total += *n;
  }
  if (total != status->size) return fail(ManagedFileError::of(ManagedFileErrorKind::invalid_content));
  return std::optional<FileDigest>(FileDigest{hasher.finish_hex(), total});
}

Result<std::string, IoError> sha256_file_hex(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (!is_plain_path_under_root(root, path)) {
    return fail(IoError::custom(IoErrorKind::invalid_input, "path is not a plain path below the root"));
  }
  auto opened = open_file_under_root(root, path);
  if (!opened) return fail(std::move(opened).error());
  crypto::Sha256 hasher;
  std::array<std::byte, chunk_size> buffer;
  for (;;) {
    auto n = opened->file.read(buffer);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    hasher.update(as_u8(std::span<const std::byte>(buffer.data(), *n)));
  }
  return hasher.finish_hex();
}

}  // namespace ridod::fs
