#include "commands/poe_localization/guarded_files.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <utility>

#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/memory_pages.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;

namespace {

bool is_reserved_device_stem(std::string_view component) {
  const auto dot = component.find('.');
  const auto stem = component.substr(0, dot);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return true;
  }
  return false;
}

bool component_is_acceptable(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  for (char c : component) {
    if (c == '<' || c == '>' || c == '"' || c == '*' || c == '?' || c == '|') return false;
  }
  return !is_reserved_device_stem(component);
}

}  // namespace

LocResult<void> check_relative_path_text(std::string_view text) {
  const auto refuse = [] { return fail(std::string(unsafe_path_text)); };
  if (text.empty() || text.front() == '/') return refuse();
  if (!poe_bundle::is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return refuse();
  }
  for (char c : text) {
    if (c == '\0' || c == ':' || c == '\\') return refuse();
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const auto component = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!component_is_acceptable(component)) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ok;
}

LocResult<stdfs::path> join_checked_under_root(const stdfs::path& root, std::string_view text) {
  RIDOD_TRY(check_relative_path_text(text));
  auto joined = root / stdfs::path(std::string(text));
  RIDOD_TRY(reject_reparse_points_in_path(joined));
  return joined;
}

LocResult<void> reject_reparse_points_in_path(const stdfs::path& path) {
  stdfs::path item = path;
  while (true) {
    auto status = platform::metadata_no_follow(item);
    if (status) {
      if (status->type == platform::FileType::symlink) return fail(std::string(path_has_reparse_point_text));
    } else if (!status.error().is_not_found() && status.error().kind() != IoErrorKind::not_a_directory) {
      return fail(error_text(status.error()));
    }
    if (!item.has_relative_path()) break;
    auto parent = item.parent_path();
    if (parent == item || parent.empty()) break;
    item = std::move(parent);
  }
  return ok;
}

namespace {

// Blocks of a streamed read: small enough that a block is still in the
// processor's cache when it is hashed.
constexpr std::size_t read_block_size = 1u << 20;

// Opens a file for a capped whole-file read: links refused, only a
// regular file, its size within the cap. Returns the open file and its size.
LocResult<std::pair<platform::File, std::uint64_t>> open_capped_no_reparse(const stdfs::path& path, std::uint64_t cap) {
  RIDOD_TRY(reject_reparse_points_in_path(path));
  // A FIFO or device is refused by its type before it is opened, so no
  // read can wait on it.
  if (auto before = platform::metadata_no_follow(path);
      before && before->type != platform::FileType::regular && before->type != platform::FileType::directory) {
    return fail(std::string(file_too_large_or_not_regular_text));
  }
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(error_text(file.error()));
  auto status = file->metadata();
  if (!status) return fail(error_text(status.error()));
  if (status->type != platform::FileType::regular || status->size > cap) {
    return fail(std::string(file_too_large_or_not_regular_text));
  }
  return std::pair<platform::File, std::uint64_t>(std::move(*file), status->size);
}

// Reads the rest of the file into `bytes`, which grows by a byte whenever
// it is full (the whole-file read sizes it at the file's size plus one, so
// only a file that grows meets that), handing each block read to
// `on_block` (when given) in file order. A file that grows past the cap
// fails.
LocResult<void> read_capped_into(platform::File& file, std::uint64_t cap, Bytes& bytes,
                                 const std::function<void(ByteView)>& on_block) {
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > cap) break;
      bytes.resize(bytes.size() + 1);
    }
    auto room = std::span(bytes).subspan(filled);
    if (on_block && room.size() > read_block_size) room = room.first(read_block_size);
    auto got = file.read(std::as_writable_bytes(room));
    if (!got) return fail(error_text(got.error()));
    if (*got == 0) break;
    if (on_block) on_block(ByteView(bytes).subspan(filled, *got));
    filled += *got;
  }
  bytes.resize(filled);
  if (filled > cap) return fail(std::string(file_grew_past_cap_text));
  return ok;
}

// A buffer of a bundle's size would be cleared page by page on this
// thread, each fresh page a fault the system answers by zeroing it, which
// costs more than filling it from a warm file; its pages are faulted in by
// a few threads at once first, and the clearing then only writes.
constexpr std::size_t populate_from = std::size_t{16} << 20;
constexpr std::size_t populate_parts = 4;

void populate_in_parts(std::uint8_t* data, std::size_t size) {
  const std::size_t part = (size + populate_parts - 1) / populate_parts;
  run_ordered_steps(populate_parts, [&](std::size_t i) {
    const std::size_t from = std::min(size, i * part);
    platform::populate_pages(data + from, std::min(part, size - from));
    return true;
  });
}

LocResult<Bytes> sized_buffer(std::uint64_t size) {
  Bytes bytes;
  try {
    const auto length = static_cast<std::size_t>(size) + 1;
    bytes.reserve(length);
    if (length >= populate_from) populate_in_parts(bytes.data(), length);
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return fail(error_text(poe_bundle::allocation_error(poe_bundle::AllocationFailure::allocator_error)));
  }
  return bytes;
}

}  // namespace

LocResult<Bytes> read_file_capped_no_reparse(const stdfs::path& path, std::uint64_t cap) {
  auto [file, size] = RIDOD_TRY(open_capped_no_reparse(path, cap));
  auto bytes = RIDOD_TRY(sized_buffer(size));
  RIDOD_TRY(read_capped_into(file, cap, bytes, {}));
  return bytes;
}

LocResult<DigestedBytes> read_file_capped_digested_no_reparse(const stdfs::path& path, std::uint64_t cap) {
  auto [file, size] = RIDOD_TRY(open_capped_no_reparse(path, cap));
  DigestedBytes out{RIDOD_TRY(sized_buffer(size)), {}};
  auto& bytes = out.bytes;
  // The digest follows the read on a helper thread, over the blocks read so
  // far: reading and hashing overlap instead of taking turns. The buffer
  // holds the file's size plus one byte and never moves while the helper
  // runs; a file that grows past that is read on alone once the helper has
  // caught up, each further block hashed as it comes.
  constexpr std::uint64_t done_bit = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> published{0};
  crypto::Sha256 sha;
  std::size_t hashed = 0;
  auto follow = [&] {
    while (true) {
      const auto state = published.load(std::memory_order_acquire);
      const auto ready = static_cast<std::size_t>(state & ~done_bit);
      if (ready > hashed) {
        sha.update(ByteView(bytes).subspan(hashed, ready - hashed));
        hashed = ready;
      } else if (state & done_bit) {
        return;
      } else {
        published.wait(state, std::memory_order_acquire);
      }
    }
  };
  auto helper = start_beside(follow);
  auto finish_helper = [&] {
    published.fetch_or(done_bit, std::memory_order_release);
    published.notify_one();
    helper.get();
  };
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto room = std::span(bytes).subspan(filled);
    if (room.size() > read_block_size) room = room.first(read_block_size);
    auto got = file.read(std::as_writable_bytes(room));
    if (!got) {
      finish_helper();
      return fail(error_text(got.error()));
    }
    if (*got == 0) break;
    filled += *got;
    published.store(filled, std::memory_order_release);
    published.notify_one();
  }
  finish_helper();
  if (filled == bytes.size()) {
    Bytes rest;
    RIDOD_TRY(read_capped_into(file, cap - std::min<std::uint64_t>(cap, filled), rest,
                               [&](ByteView block) { sha.update(block); }));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    filled = bytes.size();
  }
  bytes.resize(filled);
  if (filled > cap) return fail(std::string(file_grew_past_cap_text));
  out.sha256 = sha.finish_hex();
  return out;
}

LocResult<FileDigest> digest_file_capped_no_reparse(const stdfs::path& path, std::uint64_t cap) {
  auto opened = RIDOD_TRY(open_capped_no_reparse(path, cap));
  auto& file = opened.first;
  Bytes block(read_block_size);
  crypto::Sha256 sha;
  std::uint64_t total = 0;
  while (true) {
    auto got = file.read(std::as_writable_bytes(std::span(block)));
    if (!got) return fail(error_text(got.error()));
    if (*got == 0) break;
    total += *got;
    if (total > cap) return fail(std::string(file_grew_past_cap_text));
    sha.update(ByteView(block).first(*got));
  }
  return FileDigest{total, sha.finish_hex()};
}

LocResult<stdfs::path> canonicalize_no_reparse(const stdfs::path& path) {
  RIDOD_TRY(reject_reparse_points_in_path(path));
  auto canonical = platform::canonicalize(path);
  if (!canonical) return fail(error_text(canonical.error()));
  return std::move(*canonical);
}

LocResult<void> write_file_no_reparse_synced(const stdfs::path& path, ByteView bytes) {
  return write_file_no_reparse_synced(path, bytes, {});
}

LocResult<void> write_file_no_reparse_synced(const stdfs::path& path, ByteView bytes,
                                             const std::function<void()>& while_flushing) {
  RIDOD_TRY(reject_reparse_points_in_path(path));
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::make_directories(parent); !made) return fail(error_text(made.error()));
  }
  RIDOD_TRY(reject_reparse_points_in_path(path));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(error_text(file.error()));
  // A bundle is hundreds of megabytes about to be flushed: the disk starts
  // on it while the rest is copied.
  if (!bytes.empty()) {
    if (auto wrote = file->write_all_with_write_back(std::as_bytes(bytes)); !wrote) {
      return fail(error_text(wrote.error()));
    }
  }
  if (while_flushing) while_flushing();
  if (auto synced = file->sync(); !synced) return fail(error_text(synced.error()));
  if (auto closed = file->close(); !closed) return fail(error_text(closed.error()));
  if (!parent.empty()) {
    if (auto synced = platform::sync_directory(parent); !synced) return fail(error_text(synced.error()));
  }
  return ok;
}

std::string localization_sha256_hex(ByteView bytes) { return crypto::sha256_hex(bytes); }

std::vector<std::string> localization_sha256_hex_each(std::span<const ByteView> parts) {
  std::vector<std::string> digests(parts.size());
  run_ordered_steps(parts.size(), [&](std::size_t i) {
    digests[i] = crypto::sha256_hex(parts[i]);
    return true;
  });
  return digests;
}

bool path_entry_exists(const stdfs::path& path) { return platform::metadata_no_follow(path).has_value(); }

}  // namespace ridod::poe_localization
