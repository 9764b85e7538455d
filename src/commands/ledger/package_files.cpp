#include "commands/ledger/package_files.hpp"

#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "platform/file_times.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {

namespace stdfs = std::filesystem;

bool is_package_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('/', start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find_first_of("\\:{}") != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::chrono::system_clock::time_point> zip_entry_file_time(const std::optional<zip::DosDateTime>& stamp) {
  if (!stamp) return std::nullopt;
  const int year = 1980 + (stamp->date >> 9);
  const int month = (stamp->date >> 5) & 15;
  const int day = stamp->date & 31;
  const int hour = stamp->time >> 11;
  const int minute = (stamp->time >> 5) & 63;
  const int second = 2 * (stamp->time & 31);
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 58) return std::nullopt;
  return platform::local_civil_to_utc({year, month, day, hour, minute, second});
}

Result<void, std::string> extract_zip_entry_to_file(const zip::ZipArchive& archive, std::size_t index,
                                                    const stdfs::path& target) {
  const auto time = zip_entry_file_time(archive.entry(index).modified);
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    auto made = platform::make_directories(parent);
    if (!made) return fail(std::string(create_dir_failed_prefix) + made.error().display());
  }
  const auto temporary = with_suffix(target, ".tmp");
  auto out = platform::File::open(temporary, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
  if (!out) return fail(std::string(create_file_failed_prefix) + out.error().display());
  auto copied = [&]() -> Result<void, std::string> {
    auto reader = archive.open_entry(index);
    if (!reader) return fail(reader.error().display());
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
      auto got = reader->read(buffer);
      if (!got) return fail(got.error().display());
      if (*got == 0) break;
      auto written = out->write_all(std::span<const std::byte>(buffer.data(), *got));
      if (!written) return fail(written.error().display());
    }
    // Flushed before the rename, so the target never names a partial file.
    auto synced = out->sync();
    if (!synced) return fail(synced.error().display());
    return ok;
  }();
  if (!copied) {
    (void)out->close();
    (void)platform::remove_file(temporary);
    return fail(std::string(extract_failed_prefix) + copied.error());
  }
  if (time) (void)platform::set_modified_time(temporary, *time);
  auto closed = out->close();
  if (!closed) {
    (void)platform::remove_file(temporary);
    return fail(std::string(extract_failed_prefix) + closed.error().display());
  }
  (void)clear_readonly_attribute(target);
  auto moved = platform::rename_replace(temporary, target);
  if (!moved) {
    (void)platform::remove_file(temporary);
    return fail(std::string(create_file_failed_prefix) + moved.error().display());
  }
  return ok;
}

}  // namespace ridod::ledger
