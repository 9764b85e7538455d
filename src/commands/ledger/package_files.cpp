#include "commands/ledger/package_files.hpp"

#include <algorithm>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "core/zip/extract.hpp"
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

namespace {
constexpr std::size_t copy_buffer_size = std::size_t{1} << 20;
}  // namespace

struct ZipEntryBatch::VolumeHandle {
  platform::VolumeFlush flush;
};

ZipEntryBatch::ZipEntryBatch(const zip::ZipArchive& archive, Flush flush)
    : archive_(archive), flush_(flush), buffer_(new std::byte[copy_buffer_size]) {}

ZipEntryBatch::~ZipEntryBatch() { drop_staged(); }

void ZipEntryBatch::drop_staged() {
  for (const auto& staged : staged_) (void)platform::remove_file(staged.temporary);
  staged_.clear();
}

Result<std::uint64_t, std::string> ZipEntryBatch::extract(std::size_t index, const stdfs::path& target) {
  const auto time = zip_entry_file_time(archive_.entry(index).modified);
  const auto parent = target.parent_path();
  // A batch's files share a few folders: each is made once.
  if (!parent.empty() && std::find(made_folders_.begin(), made_folders_.end(), parent) == made_folders_.end()) {
    auto made = platform::make_directories(parent);
    if (!made) return fail(std::string(create_dir_failed_prefix) + made.error().display());
    if (made_folders_.size() < 64) made_folders_.push_back(parent);
  }
  // Opened before the batch's first byte is written, so that its flush
  // reports any write-back failure of the batch.
  if (flush_ != Flush::each_file && !volume_) {
    auto opened = platform::VolumeFlush::open(parent.empty() ? stdfs::path(".") : parent);
    if (!opened) return fail(std::string(extract_failed_prefix) + opened.error().display());
    volume_ = std::make_unique<VolumeHandle>(VolumeHandle{std::move(*opened)});
  }
  const bool direct = flush_ == Flush::unpublished_folder;
  const auto temporary = direct ? target : with_suffix(target, ".tmp");
  auto out = platform::File::open(temporary, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
  if (!out) return fail(std::string(create_file_failed_prefix) + out.error().display());
  std::uint64_t count = 0;
  auto copied = [&]() -> Result<void, std::string> {
    // The checked copy: an entry that unpacks to more or less than it
    // declares, fails its CRC-32 or does not decompress fails here, and
    // the temporary file is dropped below, so the target keeps what it
    // held.
    const std::span<std::byte> buffer(buffer_.get(), copy_buffer_size);
    auto write_piece = [&](std::span<const std::byte> piece) -> zip::ZipResult<void> {
      auto written = out->write_all(piece);
      if (!written) return fail(zip::ZipError::from_io(std::move(written).error()));
      return ok;
    };
    auto streamed = zip::stream_entry(archive_, index, buffer, write_piece);
    if (!streamed) return fail(streamed.error().display());
    count = *streamed;
    // Flushed before the rename, so the target never names a partial file
    // (a whole-volume batch flushes every file at once in `commit`).
    if (flush_ == Flush::each_file) {
      auto synced = out->sync();
      if (!synced) return fail(synced.error().display());
    }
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
  if (flush_ != Flush::each_file) {
    staged_.push_back({temporary, target});
    return count;
  }
  (void)clear_readonly_attribute(target);
  auto moved = platform::rename_replace(temporary, target);
  if (!moved) {
    (void)platform::remove_file(temporary);
    return fail(std::string(create_file_failed_prefix) + moved.error().display());
  }
  return count;
}

Result<void, std::string> ZipEntryBatch::commit() {
  if (staged_.empty()) return ok;
  // Every byte on disk before any target is replaced.
  if (auto synced = volume_->flush.sync(); !synced) {
    drop_staged();
    return fail(std::string(extract_failed_prefix) + synced.error().display());
  }
  if (flush_ == Flush::unpublished_folder) {
    staged_.clear();
    return ok;
  }
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const auto& staged = staged_[i];
    (void)clear_readonly_attribute(staged.target);
    if (auto moved = platform::rename_replace_unflushed(staged.temporary, staged.target); !moved) {
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
      drop_staged();
      (void)volume_->flush.sync();
      return fail(std::string(create_file_failed_prefix) + moved.error().display());
    }
  }
  staged_.clear();
  // The new names on disk. As with a single move, a failing flush after
  // the renames is not a failed extraction: the targets hold the entries.
  (void)volume_->flush.sync();
  return ok;
}

Result<void, std::string> extract_zip_entry_to_file(const zip::ZipArchive& archive, std::size_t index,
                                                    const stdfs::path& target) {
  ZipEntryBatch batch(archive, ZipEntryBatch::Flush::each_file);
  RIDOD_TRY_VOID(batch.extract(index, target));
  return ok;
}

}  // namespace ridod::ledger
