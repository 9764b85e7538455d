/*
 * Guards small files by checking paths for links, writing through a temporary sibling and reading
 * under a byte limit. A write checks the path, makes the parent folders, fills and flushes the
 * temporary, checks the path again and renames it over the target; only a write that succeeded
 * then sweeps the folder for leftovers of ended processes. The installation identifier functions
 * build on this read and write and hold one mutex around their whole sequence, so two threads
 * cannot create different identifiers at once.
 */
#include "core/log/diagnostics_files.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto/hex.hpp"
#include "core/crypto/random_id.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::log {
namespace {

namespace fs = std::filesystem;

Unexpected<std::string> fail_text(std::string_view text) { return fail(std::string(text)); }

Unexpected<std::string> fail_io(const IoError& error) { return fail(error.display()); }

// The writer's process id in a ".<32 hex>-<pid>.tmp" temporary name.
std::optional<std::uint32_t> diagnostics_temp_writer_pid(std::string_view name) {
  constexpr std::size_t hex_digits = 32;
  // The shortest accepted name has 39 characters: the dot, 32 hex digits, the dash, one digit and
  // ".tmp". The fixed offsets below rely on this length.
  if (name.size() < 1 + hex_digits + 2 + 4 || !name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  for (const char c : name.substr(1, hex_digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (name[1 + hex_digits] != '-') return std::nullopt;
  // What lies between the dash and ".tmp" must be the process id: a name of 42 characters leaves
  // 42 - 34 - 4 = 4 digits.
  const auto digits = name.substr(2 + hex_digits, name.size() - (2 + hex_digits) - 4);
  // Ten digits are enough for the largest 32-bit id, 4294967295, and cannot overflow the 64-bit
  // sum; the range test after the loop rejects values such as 9999999999.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

void remove_stray_diagnostics_temporaries(const fs::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  const auto own = platform::current_process_id();
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    const auto pid = diagnostics_temp_writer_pid(entry.name);
    // This process's own temporaries stay, since another thread may be writing one right now.
    if (!pid || *pid == own) continue;
    // Only a writer that is gone: a running one may be about to move its
    // temporary into place.
    auto start = platform::process_start(*pid);
    // Only a definite "not found" counts as gone. Any other error keeps the file, and so does an
    // id that a newer process has taken over.
    if (start || !start.error().is_not_found()) continue;
    (void)platform::remove_file(folder / entry.name);
  }
}

Result<void, std::string> check_diagnostics_path(const fs::path& path) {
  if (!path.is_absolute()) return fail_text(diagnostics_path_not_absolute_text);
  fs::path current = path;
  for (;;) {
    // Asks about the entry itself, because following it would hide the very link being looked for.
    auto status = platform::metadata_no_follow(current);
    if (status) {
      if (status->is_link_or_reparse()) return fail_text(diagnostics_path_has_link_text);
    } else if (!status.error().is_not_found()) {
      return fail_io(status.error());
    }
    auto parent = current.parent_path();
    // The root is its own parent, which ends the walk: "C:\logs\a" is checked as itself, then
    // "C:\logs", then "C:\".
    if (parent == current || parent.empty()) break;
    current = std::move(parent);
  }
  return ok;
}

Result<void, std::string> write_diagnostics_file_atomically(const fs::path& target,
                                                            std::string_view bytes) {
  RIDOD_TRY_VOID(check_diagnostics_path(target));
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename() || parent == target) {
    return fail_text(diagnostics_path_invalid_text);
  }
  if (auto made = platform::make_directories(parent); !made) return fail_io(made.error());

  std::array<std::uint8_t, 16> random{};
  if (!platform::fill_random(random)) return fail_text(diagnostics_random_failure_text);
  // The writer's id in the name lets a later write tell a dead writer's
  // leftover from a running writer's file.
  const fs::path temp =
      parent / ("." + crypto::hex_lower(random) + "-" + std::to_string(platform::current_process_id()) + ".tmp");

  auto file = platform::File::open(temp, {.mode = platform::OpenMode::write_new, .no_follow = true});
  // Nothing of ours exists at the temporary name when the create fails; a
  // file that was there already belongs to someone else and stays.
  if (!file) return fail_io(file.error());

  // The steps run in a lambda so that each early return still reaches the close and the removal of
  // the temporary below.
  Result<void, std::string> outcome = [&]() -> Result<void, std::string> {
    if (auto written = file->write_all(bytes); !written) return fail_io(written.error());
    // Flushed before the rename, so the target's name does not come to stand for content that is
    // not yet on disk.
    if (auto synced = file->sync(); !synced) return fail_io(synced.error());
    // A process that ends here leaves the old target and a complete temporary, which a later
    // successful write into the same folder removes once this process id is no longer found.
    platform::crash_point(crash_diagnostics_after_temp_synced);
    // A link placed on the way while the bytes were written is refused.
    RIDOD_TRY_VOID(check_diagnostics_path(target));
    if (auto moved = platform::rename_replace(temp, target); !moved) return fail_io(moved.error());
    platform::crash_point(crash_diagnostics_after_replace);
    return ok;
  }();
  (void)file->close();
  // After a successful rename nothing is left at the temporary name; after
  // a failure the partial file goes.
  (void)platform::remove_file(temp);
  if (outcome) remove_stray_diagnostics_temporaries(parent);
  return outcome;
}

Result<std::string, std::string> read_diagnostics_file_capped(const fs::path& path,
                                                              std::uint64_t cap) {
  RIDOD_TRY_VOID(check_diagnostics_path(path));
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail_io(file.error());
  // Taken from the open handle, so type and size belong to the file being read even if the path is
  // replaced meanwhile.
  auto status = file->metadata();
  if (!status) return fail_io(status.error());
  if (status->is_link_or_reparse()) return fail_text(diagnostics_file_is_link_text);
  if (status->size > cap || status->is_directory()) {
    return fail_text(diagnostics_file_too_large_or_not_file_text);
  }

  // At most cap + 1 bytes, so a file that grew after its size was taken is
  // noticed without being loaded whole.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status->size));
  std::array<std::byte, 65536> buffer{};
  // With a cap of 128 the limit is 129: a file of 128 bytes ends with a read of zero, while a
  // 129th byte stops the loop and fails the test below. A cap of UINT64_MAX stays as it is, since
  // adding one would wrap to 0 and nothing would be read.
  while (bytes.size() < limit) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), limit - bytes.size()));
    auto n = file->read(std::span(buffer.data(), want));
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  if (bytes.size() > cap) return fail_text(diagnostics_file_too_large_text);
  (void)file->close();
  return bytes;
}

std::mutex& install_id_lock() {
  // Not recursive: a caller that already holds this lock must not call load_or_create_install_id
  // or remove_install_id, which take it themselves.
  static std::mutex lock;
  return lock;
}

fs::path install_id_path(const fs::path& data_folder) {
  return data_folder / "diagnostics" / "install-id";
}

Result<std::string, std::string> load_or_create_install_id(const fs::path& data_folder) {
  std::lock_guard guard(install_id_lock());
  const fs::path path = install_id_path(data_folder);
  // A failed read is not reported; like content of the wrong shape it leads to a new identifier.
  // 32 hex digits followed by a newline are 33 bytes and are replaced too.
  if (auto text = read_diagnostics_file_capped(path, 128)) {
    const bool is_id = text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (is_id) return std::move(*text);
  }
  std::string id = RIDOD_TRY(crypto::random_hex_id());
  RIDOD_TRY_VOID(write_diagnostics_file_atomically(path, id));
  return id;
}

Result<void, std::string> remove_install_id(const fs::path& data_folder) {
  std::lock_guard guard(install_id_lock());
  const fs::path path = install_id_path(data_folder);
  RIDOD_TRY_VOID(check_diagnostics_path(path));
  if (auto removed = platform::remove_file(path); !removed && !removed.error().is_not_found()) {
    return fail_io(removed.error());
  }
  return ok;
}

}  // namespace ridod::log
