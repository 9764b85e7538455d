/*
 * Finds the newest generation of a slot folder that holds together, and opens single blobs of a
 * generation. A scan lists the folder once, then tries the generation numbers from high to low
 * until one yields a record. Each attempt parses the manifest with one moving cursor, checks the
 * separate count file and looks up a blob file per entry. An empty optional means "not usable, go
 * on", while a failure ends the whole call. The budget is shared by the listing and all attempts,
 * and units spent on a rejected generation are not given back.
 */
#include "saves/store/slot_scan.hpp"

#include <array>
#include <set>

#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_names.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using F = SlotScanFailureKind;

SlotScanFailure slot_unusable(std::string detail) { return SlotScanFailure{F::unusable, std::nullopt, std::move(detail)}; }
SlotScanFailure slot_io_failure(IoError error, std::string detail) {
  return SlotScanFailure{F::io, std::move(error), std::move(detail)};
}

// The cast drops any part finer than a nanosecond, and a time before the epoch comes out negative.
std::int64_t slot_nanoseconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A null budget means no limit. The unit is taken before the work it pays for, and the test for 0
// keeps the unsigned counter from wrapping.
bool slot_spend(std::uint64_t* budget) {
  if (budget == nullptr) return true;
  if (*budget == 0) return false;
  --*budget;
  return true;
}

// One generation: the record, a skip, or a failure.
Result<std::optional<SlotFolderRecord>, SlotScanFailure> slot_read_generation(const stdfs::path& folder, std::uint64_t n,
                                                                         std::uint64_t* budget) {
  const stdfs::path generation = folder / ("v" + std::to_string(n));
  // An incomplete chain and an unsafe one both count as not usable, so a generation that vanished
  // after the listing, or a plain file named like one, is passed over.
  if (fs::check_path_chain_plain_dirs(generation) != fs::PathChainState::complete) return std::nullopt;
  const stdfs::path manifest_path = generation / "manifest";
  auto status = platform::metadata_no_follow(manifest_path);
  if (!status) {
    if (status.error().is_not_found()) return std::nullopt;
    return fail(slot_io_failure(status.error(), "manifest metadata"));
  }
  // Testing the size here skips an oversized manifest before the large buffer below is allocated.
  if (!status->is_regular() || status->size > slot_manifest_cap) return std::nullopt;
  auto file = platform::File::open(manifest_path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) return fail(slot_io_failure(file.error(), "open manifest"));
  auto before = file->metadata();
  if (!before) return fail(slot_io_failure(before.error(), "manifest metadata"));
  // Checked again on the open file, because the path may name another file by now. With a second
  // hard link the content could be changed through another name.
  if (!before->is_regular() || before->link_count > 1) return std::nullopt;
  // The one byte beyond the cap makes growth visible: a file that now exceeds 8388608 bytes reads
  // as 8388609 and is rejected below.
  std::string bytes(static_cast<std::size_t>(slot_manifest_cap + 1), '\0');
  auto got = file->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!got) return fail(slot_io_failure(got.error(), "read manifest"));
  bytes.resize(*got);
  if (*got > slot_manifest_cap || *got != before->size) return std::nullopt;
  auto after = file->metadata();
  if (!after) return fail(slot_io_failure(after.error(), "manifest metadata"));
  // A rewrite that keeps the size passes the length test above, so the last-write time has to
  // match as well.
  if (after->modified != before->modified) return std::nullopt;

  std::size_t at = 0;
  auto key = read_manifest_string(bytes, at);
  if (!key) return std::nullopt;
  auto label = read_manifest_string(bytes, at);
  if (!label) return std::nullopt;
  const std::string folder_name = folder.filename().string();
  if (!text::is_valid_utf8(folder_name) || !matches_slot_folder_name(*key, folder_name)) return std::nullopt;

  // Read before the entries so that a surplus one stops the loop early. An absent count leaves
  // `count` empty, and the manifest alone then decides how many blobs there are.
  auto counted = read_blob_count(generation);
  if (!counted) return fail(counted.error());
  if (std::holds_alternative<InvalidBlobCount>(*counted)) return std::nullopt;
  std::optional<std::uint32_t> count;
  if (const auto* c = std::get_if<std::uint32_t>(&*counted)) count = *c;

  SlotFolderRecord record;
  // The manifest stores no entry count: entries run until the cursor meets the end exactly, so one
  // to three stray bytes reject the generation. Entry j belongs to the blob file named j; its text
  // is only checked for validity and not kept. With a count of 2, bytes left over at j = 2 also
  // reject it.
  for (std::uint64_t j = 0; at < bytes.size(); ++j) {
    if (count && j == *count) return std::nullopt;
    // Running out is a failure, not a skip; otherwise the scan would quietly fall back to an older
    // generation.
    if (!slot_spend(budget)) return fail(slot_unusable("budget used up"));
    if (!read_manifest_string(bytes, at)) return std::nullopt;
    auto blob = platform::metadata_no_follow(generation / std::to_string(j));
    if (!blob) {
      if (blob.error().is_not_found()) return std::nullopt;
      return fail(slot_io_failure(blob.error(), "blob metadata"));
    }
    if (!blob->is_regular()) return std::nullopt;
    record.blob_sizes.push_back(blob->size);
  }
  // Catches too few entries: a count of 3 with two entries leaves two sizes here.
  if (count && record.blob_sizes.size() != *count) return std::nullopt;
  record.key = std::move(*key);
  record.label = std::move(*label);
  record.manifest = std::move(bytes);
  // `highest_number` is not known here and stays 0; only the folder scan fills it in.
  record.generation = n;
  record.manifest_time = slot_nanoseconds_of(before->modified);
  record.count_checked = count.has_value();
  return record;
}

}  // namespace

std::optional<std::string> read_manifest_string(std::string_view bytes, std::size_t& cursor) {
  // The cursor is compared first because the unsigned subtraction would wrap if it lay past the
  // end.
  if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // higher bits.
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[cursor + k])); };
  const std::uint32_t length = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  // The length is compared with what remains instead of being added to the cursor, so a huge
  // length cannot overflow the test. A length of 0 is valid and gives an empty string.
  if (bytes.size() - cursor - 4 < length) return std::nullopt;
  std::string text(bytes.substr(cursor + 4, length));
  if (!text::is_valid_utf8(text)) return std::nullopt;
  cursor += 4 + length;
  return text;
}

Result<std::optional<SaveBlobSet>, SlotScanFailure> load_save_snapshot_entries(const stdfs::path& slot_folder,
                                                                               std::uint64_t generation, std::uint64_t tag) {
  // Without a budget only the manifest cap bounds the entries, each of which takes at least 4
  // bytes.
  auto read = slot_read_generation(slot_folder, generation, nullptr);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<SaveBlobSet>();
  return std::optional<SaveBlobSet>(SaveBlobSet{std::move(**read), tag});
}

Result<std::optional<SaveBlobSet>, SlotScanFailure> load_save_snapshot_entries_bounded(const stdfs::path& slot_folder,
                                                                                       std::uint64_t generation,
                                                                                       std::uint64_t tag,
                                                                                       std::uint64_t& budget) {
  // Units stay spent in the caller's counter even when the generation turns out to be unusable.
  auto read = slot_read_generation(slot_folder, generation, &budget);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<SaveBlobSet>();
  return std::optional<SaveBlobSet>(SaveBlobSet{std::move(**read), tag});
}

Result<std::variant<std::monostate, std::uint32_t, InvalidBlobCount>, SlotScanFailure> read_blob_count(
    const stdfs::path& generation_folder) {
  using Answer = std::variant<std::monostate, std::uint32_t, InvalidBlobCount>;
  const stdfs::path path = generation_folder / "blobs";
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    if (status.error().is_not_found()) return Answer{std::monostate{}};
    return fail(slot_io_failure(status.error(), "blobs metadata"));
  }
  if (!status->is_regular() || status->size != 4) return Answer{InvalidBlobCount{}};
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) {
    // The file was there a moment ago, so losing it or being refused it makes the count invalid,
    // and a scan moves on to the next lower generation.
    if (file.error().is_not_found() || file.error().kind() == IoErrorKind::permission_denied)
      return Answer{InvalidBlobCount{}};
    return fail(slot_io_failure(file.error(), "open blobs"));
  }
  auto opened = file->metadata();
  if (!opened) return fail(slot_io_failure(opened.error(), "blobs metadata"));
  // A count shared with another folder by a hard link could change under
  // this generation; it is not this generation's own.
  if (!opened->is_regular() || opened->size != 4 || opened->link_count > 1) return Answer{InvalidBlobCount{}};
  // The fifth byte exposes a file that grew after the size check: 5 bytes read is not 4.
  std::array<std::byte, 5> bytes{};
  auto got = file->read_full(bytes);
  if (!got) return fail(slot_io_failure(got.error(), "read blobs"));
  if (*got != 4) return Answer{InvalidBlobCount{}};
  auto after = file->metadata();
  if (!after) return fail(slot_io_failure(after.error(), "blobs metadata"));
  if (after->modified != opened->modified) return Answer{InvalidBlobCount{}};
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(bytes[k]); };
  // Lowest byte first: the bytes 2, 1, 0, 0 give 2 + 256 = 258.
  return Answer{b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24)};
}

Result<SlotScan, SlotScanFailure> scan_save_folder_entries(const stdfs::path& folder, std::uint64_t* budget,
                                                           std::uint64_t maximum) {
  // The name is judged before the disk is touched, so a folder with another name is an answer and
  // not a failure, even if it does not exist.
  if (!is_slot_folder_name(folder.filename().string())) return SlotScan{NotASlotFolder{}};
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete)
    return fail(slot_unusable("unsafe slot folder chain"));
  auto dir = platform::Dir::open(folder);
  if (!dir) return fail(slot_io_failure(dir.error(), "open slot folder"));
  auto stream = platform::DirStream::open(*dir);
  if (!stream) return fail(slot_io_failure(stream.error(), "list slot folder"));
  // Ordered by number, not by text, so v10 is tried before v9.
  std::set<std::uint64_t> generations;
  std::uint64_t highest = 0;
  std::uint64_t taken = 0;
  for (;;) {
    auto entry = stream->next();
    if (!entry) return fail(slot_io_failure(entry.error(), "list slot folder"));
    if (!*entry) break;
    // Tested only once a further entry has arrived, so exactly `maximum` entries pass. Entries
    // with unrelated names count too.
    if (taken >= maximum) return fail(slot_unusable("slot folder holds too many entries"));
    ++taken;
    if (!slot_spend(budget)) return fail(slot_unusable("budget used up"));
    const std::string& name = (*entry)->name;
    if (!text::is_valid_utf8(name)) continue;
    if (auto n = parse_v_number_name(name)) {
      generations.insert(*n);
      highest = std::max(highest, *n);
    } else if (name.ends_with(".new")) {
      // A ".new" folder raises the highest number but is never read: with v5, v6 and v7.new, v6 is
      // tried first and the record reports 7.
      if (auto m = parse_v_number_name(std::string_view(name).substr(0, name.size() - 4)))
        highest = std::max(highest, *m);
    }
  }
  if (generations.empty()) return SlotScan{NoUsableGeneration{}};
  for (auto it = generations.rbegin(); it != generations.rend(); ++it) {
    auto read = slot_read_generation(folder, *it, budget);
    if (!read) return fail(read.error());
    if (*read) {
      (*read)->highest_number = highest;
      return SlotScan{std::move(**read)};
    }
  }
  return SlotScan{NoUsableGeneration{}};
}

Result<std::optional<SlotFolderRecord>, SlotScanFailure> read_gta6_slot_folder(const stdfs::path& slot_folder) {
  // The scan fails on a missing folder, so absence is sorted out here first and becomes none.
  switch (fs::check_path_chain_plain_dirs(slot_folder)) {
    case fs::PathChainState::unsafe: return fail(slot_unusable("unsafe path"));
    case fs::PathChainState::incomplete: return std::optional<SlotFolderRecord>();
    case fs::PathChainState::complete: break;
  }
  // The listing takes at most 256 units, which leaves at least 3840 for blob entries over all
  // generations tried.
  std::uint64_t budget = 4096;
  auto scan = scan_save_folder_entries(slot_folder, &budget, 256);
  if (!scan) return fail(scan.error());
  if (auto* record = std::get_if<SlotFolderRecord>(&*scan)) return std::optional<SlotFolderRecord>(std::move(*record));
  return std::optional<SlotFolderRecord>();
}

Result<platform::File, SlotScanFailure> open_slot_blob(const stdfs::path& generation_folder, std::uint64_t index) {
  auto file = platform::File::open(generation_folder / std::to_string(index),
                                   platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) return fail(slot_io_failure(file.error(), "open blob"));
  // Asked of the open file, so the answer holds for the very file handed back. A missing blob has
  // already failed above as `io`, and a second hard link is accepted, unlike for the manifest.
  auto status = file->metadata();
  if (!status) return fail(slot_io_failure(status.error(), "blob metadata"));
  if (!status->is_regular()) return fail(slot_unusable("blob is not a file"));
  return std::move(*file);
}

}  // namespace ridod::saves
