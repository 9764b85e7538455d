#include "commands/poe_localization/guarded_files.hpp"

#include <algorithm>
#include <cstddef>

#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"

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

LocResult<Bytes> read_file_capped_no_reparse(const stdfs::path& path, std::uint64_t cap) {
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
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(status->size) + 1);
  } catch (const std::bad_alloc&) {
    return fail(error_text(poe_bundle::allocation_error(poe_bundle::AllocationFailure::allocator_error)));
  }
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > cap) break;
      bytes.resize(bytes.size() + 1);
    }
    auto got = file->read(std::as_writable_bytes(std::span(bytes).subspan(filled)));
    if (!got) return fail(error_text(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  if (filled > cap) return fail(std::string(file_grew_past_cap_text));
  return bytes;
}

LocResult<stdfs::path> canonicalize_no_reparse(const stdfs::path& path) {
  RIDOD_TRY(reject_reparse_points_in_path(path));
  auto canonical = platform::canonicalize(path);
  if (!canonical) return fail(error_text(canonical.error()));
  return std::move(*canonical);
}

LocResult<void> write_file_no_reparse_synced(const stdfs::path& path, ByteView bytes) {
  RIDOD_TRY(reject_reparse_points_in_path(path));
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::make_directories(parent); !made) return fail(error_text(made.error()));
  }
  RIDOD_TRY(reject_reparse_points_in_path(path));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(error_text(file.error()));
  if (!bytes.empty()) {
    if (auto wrote = file->write_all(std::as_bytes(bytes)); !wrote) return fail(error_text(wrote.error()));
  }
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
