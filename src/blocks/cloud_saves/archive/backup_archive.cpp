/*
 * Checks a save backup's descriptor, mapping and tool ZIP against one another and writes them as
 * one outer archive. Data moves from descriptor and mapping, compared in memory, to the tool ZIP,
 * whose entries are matched by name and size and then by content, and only then to the output
 * through a buffering file sink. Member paths link the stages: they give the key in the mapping
 * and the entry name in the tool ZIP. The sink shares a watch with the caller, which learns of
 * progress through it and must keep it alive until the write returns.
 */
#include "blocks/cloud_saves/archive/backup_archive.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>

#include "blocks/cloud_saves/format/bundle_paths.hpp"
#include "content_rules/semver.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "core/zip/dos_time.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_archive {
namespace {

using json::Casing;
using json::RecordForm;
using json::UnknownKeys;

// A marker's digest is compared with this as text, so it stays in lower case like the other
// digests here.
constexpr std::string_view empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Names the same folder as `logical_root`, with "drive-C" in place of "C:". The two must change
// together, or the mapping's keys and the ZIP's entry names stop describing the same files.
constexpr std::string_view tool_prefix = "drive-C/__ridod_save_backup__/";
constexpr std::size_t block = 65536;

// Digests are compared as plain strings later, so an upper-case one could never match and is
// refused by its form.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of `std::equal` reads `b` for the whole length
  // of `a`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The shortest name that passes is "backup-.zip". Slashes, colons and spaces are outside the
// allowed set, so the name is a single path component.
bool is_backup_name(std::string_view name) {
  if (name.size() < 7 || name.substr(0, 7) != "backup-" || name.size() < 4 || name.substr(name.size() - 4) != ".zip") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// For the path "a/b.sav" the key is "C:/__ridod_save_backup__/a/b.sav", the form in which the
// mapping lists its files.
std::string mapping_key(std::string_view path) { return std::string(logical_root) + "/" + std::string(path); }

// A writable view into the string itself; resizing the string afterwards may leave the view
// dangling.
std::span<std::byte> as_bytes(std::string& buffer) {
  return std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
}

// The outer archive's file: written through a buffer, its data handed to
// the disk as it goes (so the closing flush waits for little), and flushed
// on a helper thread while the caller's work for the finished file runs
// beside it (the bundle digests it then: the bytes are final once the
// central directory is written, whatever the disk still has to do).
//
// As each block reaches the file the watcher hears how much of it is
// there; a rewrite of bytes already reported is marked in the watch, since
// whoever read them read bytes that are no longer the archive's.
class ArchiveFileSink final : public zip::ZipSink {
public:
  // The watch is kept by reference and must outlive the sink. The counters start at zero, so the
  // file has to be empty and positioned at its start.
  ArchiveFileSink(platform::File file, ArchiveWriteWatch& watch) : file_(std::move(file)), watch_(watch) {}
  // The logical end of the archive, including bytes that are still only in memory.
  std::uint64_t position() const override { return written_ + buffer_.size(); }

  zip::ZipResult<void> write(std::span<const std::byte> bytes) override {
    // With 1000000 bytes buffered, 100000 more would pass 1048576, so the buffer is drained and
    // the new bytes then start an empty one. A sum of exactly 1048576 still fits.
    if (buffer_.size() + bytes.size() > sink_buffer) {
      RIDOD_TRY_VOID(drain());
      // A block as large as the buffer goes straight to the file. This is in order only because
      // the drain above has already written everything that came before it.
      if (bytes.size() >= sink_buffer) {
        if (auto written = file_.write_all(bytes); !written) return fail(write_error(written.error()));
        written_ += bytes.size();
        hand_to_disk();
        report_written();
        return ok;
      }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return ok;
  }

  zip::ZipResult<void> patch(std::uint64_t offset, std::span<const std::byte> bytes) override {
    // A patch may only replace bytes that were already handed to `write`; it never extends the
    // archive.
    if (offset + bytes.size() > position()) {
      return fail(zip::ZipError(zip::ZipErrorKind::usage, "patch past the end of the written archive"));
    }
    // The part still in the buffer is patched there, the rest on disk.
    const std::size_t i =
        offset >= written_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), written_ - offset));
    // With 1000 bytes on disk and 200 buffered, a patch of 30 bytes at offset 990 gives i = 10:
    // ten bytes go to disk and twenty to the start of the buffer. At offset 1050, i is 0 and the
    // file is not touched.
    if (i > 0) {
      // Marked before the write, so the watcher's bytes count as stale even if the write fails
      // halfway.
      if (offset < reported_) watch_.rewritten = true;
      RIDOD_TRY_VOID(zip::write_all_at(file_, offset, bytes.first(i)));
      // Later appends go to the file's current position, so it must return to the end of the
      // written part, or the next drain would overwrite earlier bytes.
      if (auto back = file_.seek(written_); !back) return fail(write_error(back.error()));
    }
    // `offset + i` is the archive position of the first byte not yet patched; subtracting
    // `written_` turns it into an index in the buffer.
    if (i < bytes.size()) std::memcpy(buffer_.data() + (offset + i - written_), bytes.data() + i, bytes.size() - i);
    return ok;
  }

  zip::ZipResult<void> flush() override {
    // Everything must be in the file before the callback runs, since the callback may read the
    // finished archive.
    RIDOD_TRY_VOID(drain());
    if (!watch_.while_flushing) {
      if (auto synced = file_.sync(); !synced) return fail(flush_error(synced.error()));
      return ok;
    }
    // A helper that cannot be started leaves the flush to the wait below.
    auto synced = start_beside([this] { return file_.sync(); });
    // Runs on the calling thread while the helper syncs. It cannot assume that the bytes have
    // reached the disk, and a failed sync is reported only after it returns.
    watch_.while_flushing();
    // The wait also keeps this sink alive for the helper, which uses `file_` through `this`.
    if (auto done = synced.get(); !done) return fail(flush_error(done.error()));
    return ok;
  }

private:
  static constexpr std::size_t sink_buffer = 1u << 20;
  static constexpr std::uint64_t write_back_step = 8u << 20;

  static zip::ZipError write_error(const IoError& error) {
    return zip::ZipError::from_io(error, "cannot write the archive");
  }
  static zip::ZipError flush_error(const IoError& error) {
    return zip::ZipError::from_io(error, "cannot flush the archive");
  }

  // Moves the buffer to the end of the file. The counters advance only after a successful write,
  // and the buffer is cleared before the watcher is called, so position and file agree at that
  // moment.
  zip::ZipResult<void> drain() {
    if (buffer_.empty()) return ok;
    if (auto written = file_.write_all(buffer_); !written) return fail(write_error(written.error()));
    written_ += buffer_.size();
    buffer_.clear();
    hand_to_disk();
    report_written();
    return ok;
  }

  // Without a callback `reported_` stays 0, so `patch` never marks a rewrite that nobody could
  // have noticed.
  void report_written() {
    if (!watch_.written) return;
    reported_ = written_;
    watch_.written(written_);
  }

  void hand_to_disk() {
    // Write-back starts once at least 8 MiB have gathered since the last start, for instance after
    // eight full drains of 1 MiB. A shorter tail is left to the final sync.
    if (written_ - handed_ < write_back_step) return;
    file_.start_write_back();
    handed_ = written_;
  }

  platform::File file_;
  ArchiveWriteWatch& watch_;
  // Bytes in the file, and so the archive offset at which the buffer's first byte belongs.
  std::uint64_t written_ = 0;
  // End of the range the watcher was told of; a patch that begins below it touches bytes that may
  // have been read.
  std::uint64_t reported_ = 0;
  std::uint64_t handed_ = 0;
  std::vector<std::byte> buffer_;
};

}  // namespace

const RecordForm<Member>& json_record(json::Tag<Member>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order of the fields is the order in the written text.
  static const auto declared = RecordForm<Member>("Member", Casing::camel, UnknownKeys::refuse)
                                   .field("path", &Member::path)
                                   .field("size", &Member::size)
                                   .field("sha256", &Member::sha256);
  return declared;
}

const RecordForm<Manifest>& json_record(json::Tag<Manifest>) {
  // Unknown keys are refused, so a descriptor with an added field is not readable under this
  // declaration.
  static const auto declared = RecordForm<Manifest>("Manifest", Casing::camel, UnknownKeys::refuse)
                                   .field("format_version", &Manifest::format_version)
                                   .field("game_key", &Manifest::game_key)
                                   .field("ludusavi_version", &Manifest::ludusavi_version)
                                   .field("logical_root", &Manifest::logical_root)
                                   .field("members", &Manifest::members);
  return declared;
}

Result<cloud_format::MappingBackup, std::monostate> validate_backup_descriptor(const Manifest& manifest,
                                                                               std::string_view mapping_text,
                                                                               std::string_view expected_game_key,
                                                                               const MemberIds& member_ids,
                                                                               std::string_view tool_game_name) {
  const auto refuse = [] { return fail(std::monostate{}); };
  if (manifest.format_version != 1 || manifest.game_key != expected_game_key || manifest.logical_root != logical_root ||
      !content_rules::parse_semver(manifest.ludusavi_version)) {
    return refuse();
  }
  // The size is checked before parsing, so an oversized mapping is never parsed.
  if (mapping_text.size() > max_document_bytes || manifest.members.empty()) return refuse();
  auto mapping = cloud_format::read_backup_mapping(mapping_text);
  if (!mapping) return refuse();
  if (mapping->backups.size() != 1 || mapping->name != tool_game_name || mapping->drives.size() != 1 ||
      mapping->drives.begin()->first != "drive-C" || mapping->drives.begin()->second != "C:") {
    return refuse();
  }
  const auto& backup = mapping->backups.front();
  // A missing `os` is accepted, and so is a registry record without a hash. A comment, a lock,
  // child backups or a registry hash each cause a refusal.
  if (!is_backup_name(backup.name) || !parse_rfc3339(backup.when) ||
      (backup.os && !equals_ascii_case_insensitive(*backup.os, "windows")) || backup.comment || backup.locked ||
      backup.children != 0 || (backup.registry && backup.registry->hash)) {
    return refuse();
  }
  // These views point into the manifest's own strings, which outlive this call.
  std::set<std::string_view> seen_paths;
  std::set<std::string> seen_ids;
  std::set<std::string> empty_ids;
  std::set<std::string> file_ids;
  std::size_t files = 0;
  for (const auto& member : manifest.members) {
    // "a/b/c.sav" gives the id "a". A path without a slash gives the whole path, which is refused
    // further down as it names no file below a member folder.
    const std::string id = member.path.substr(0, member.path.find('/'));
    if (!member_ids.contains(id)) return refuse();
    // A marker's path ends in "/", which no portable path does; the filter
    // judges the member folder it names.
    const bool marker = !member.path.empty() && member.path.back() == '/';
    const std::string_view filtered =
        marker ? std::string_view(member.path).substr(0, member.path.size() - 1) : std::string_view(member.path);
    if (!cloud_format::is_cloud_bundle_path_included(filtered)) return refuse();
    if (!is_lower_hex(member.sha256, 64)) return refuse();
    // A repeated path would be counted twice in `files` and could make up for a mapping file that
    // no member names.
    if (!seen_paths.insert(member.path).second) return refuse();
    seen_ids.insert(id);
    if (marker) {
      // Only the member folder itself can be a marker: "a/" passes, "a/b/" does not.
      if (member.path != id + "/" || member.size != 0 || member.sha256 != empty_sha256) return refuse();
      empty_ids.insert(id);
      continue;
    }
    if (member.path.find('/') == std::string::npos) return refuse();
    // The size must agree here, but the mapping's SHA-1 is only checked for its form;
    // `verify_tool_backup_zip` compares it with the content.
    const auto found = backup.files.find(mapping_key(member.path));
    if (found == backup.files.end() || found->second.size != member.size || !is_lower_hex(found->second.hash, 40)) {
      return refuse();
    }
    file_ids.insert(id);
    ++files;
  }
  // Each file member matched a different mapping file, so equal counts mean that none is left
  // over: three members against four mapping files is refused. The ids seen were all declared, so
  // a difference means a declared one has no member.
  if (files != backup.files.size() || seen_ids != member_ids) return refuse();
  // An id is either empty, with its marker, or has files, never both.
  for (const auto& id : empty_ids) {
    if (file_ids.contains(id)) return refuse();
  }
  return backup;
}

std::vector<std::pair<std::string, const Member*>> map_members_by_tool_entry_name(const std::vector<Member>& members) {
  std::vector<std::pair<std::string, const Member*>> out;
  // Markers get no entry name, so the tool's ZIP must not hold entries for them. The pointers
  // refer into `members`, which must stay alive and unchanged while the result is in use.
  for (const auto& member : members) {
    if (!member.path.empty() && member.path.back() == '/') continue;
    out.emplace_back(std::string(tool_prefix) + member.path, &member);
  }
  return out;
}

zip::ZipResult<EntryDigests> hash_zip_entry(std::string_view first, zip::ZipEntryReader& reader) {
  crypto::Sha256 sha256;
  crypto::Sha1 sha1;
  EntryDigests out;
  // The caller has already taken these bytes out of the reader, so they must enter both digests
  // and the count before the rest does.
  sha256.update(first);
  sha1.update(first);
  out.bytes = first.size();
  std::string buffer(block, '\0');
  for (;;) {
    auto read = reader.read(as_bytes(buffer));
    if (!read) return fail(std::move(read).error());
    if (*read == 0) break;
    const std::string_view piece(buffer.data(), *read);
    sha256.update(piece);
    sha1.update(piece);
    out.bytes += *read;
  }
  out.sha256 = sha256.finish_hex();
  out.sha1 = sha1.finish_hex();
  return out;
}

ArchiveResult<void> verify_tool_backup_zip(const Manifest& manifest, std::string_view mapping_text,
                                           std::string_view expected_game_key, const MemberIds& member_ids,
                                           std::string_view tool_game_name, const std::filesystem::path& tool_zip) {
  // The accepted backup is kept because its SHA-1 values are needed when the contents are judged.
  auto backup = validate_backup_descriptor(manifest, mapping_text, expected_game_key, member_ids, tool_game_name);
  if (!backup) return fail(ArchiveFault::invalid);
  std::map<std::string, const Member*> by_name;
  for (auto& [name, member] : map_members_by_tool_entry_name(manifest.members)) by_name.emplace(std::move(name), member);

  if (!fs::refuse_link_or_reparse_path(tool_zip)) return fail(ArchiveFault::storage);
  auto status = platform::metadata_no_follow(tool_zip);
  if (!status) return fail(ArchiveFault::storage);
  if (status->is_link_or_reparse() || status->is_directory() || status->size > max_tool_zip_bytes) {
    return fail(ArchiveFault::invalid);
  }
  auto file = platform::File::open(tool_zip, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(ArchiveFault::storage);
  auto source = zip::file_source(std::move(*file));
  if (!source) return fail(ArchiveFault::invalid);
  auto archive = zip::ZipArchive::open(std::move(*source));
  // Equal counts here, together with known names and no member met twice below, prove that the ZIP
  // holds exactly the file members.
  if (!archive || archive->size() != by_name.size()) return fail(ArchiveFault::invalid);

  // The cheap checks of every entry first, in order; then the entries'
  // contents, each inflated and digested on its own by a few threads: the
  // entries are independent, and every failure below is the same refusal,
  // so the outcome does not depend on which entry is judged first.
  std::vector<const Member*> entry_members(archive->size(), nullptr);
  std::set<const Member*> met;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const auto& entry = archive->entry(i);
    RIDOD_TRY_VOID(cloud_legacy::require_plain_zip_file(entry));
    const auto found = by_name.find(entry.name);
    if (found == by_name.end()) return fail(ArchiveFault::invalid);
    const Member& member = *found->second;
    if (entry.uncompressed_size != member.size || !met.insert(&member).second) return fail(ArchiveFault::invalid);
    // The first comparison catches a sum that wraps around 64 bits, the second one that passes the
    // limit.
    if (total + member.size < total || total + member.size > max_tool_zip_bytes) return fail(ArchiveFault::invalid);
    total += member.size;
    entry_members[i] = &member;
  }
  // Called from several threads: each call opens its own reader and only looks things up in the
  // tables filled above.
  const auto entry_matches = [&](std::size_t i) {
    const Member& member = *entry_members[i];
    // For a member of 10 bytes the cap is 11, so a longer entry shows itself by its eleventh byte
    // and fails the size comparison.
    auto reader = archive->open_entry(i, member.size + 1);
    if (!reader) return false;
    std::string head(4, '\0');
    // The first read stays within the cap too: an empty member asks for one byte, one of 2 bytes
    // asks for three.
    auto first = reader->read_full(as_bytes(head).first(std::min<std::size_t>(4, member.size + 1)));
    if (!first) return false;
    // Cut to what was really read, or the filler zeros of a short entry would be digested as
    // content.
    head.resize(*first);
    if (cloud_legacy::looks_like_executable(head)) return false;
    auto digests = hash_zip_entry(head, *reader);
    if (!digests || digests->bytes != member.size || digests->sha256 != member.sha256) return false;
    // The same bytes must satisfy both documents: SHA-256 from the descriptor and SHA-1 from the
    // mapping.
    const auto mapped = backup->files.find(mapping_key(member.path));
    return mapped != backup->files.end() && mapped->second.hash == digests->sha1;
  };
  // Atomic because steps on different threads may set it.
  std::atomic<bool> refused{false};
  run_ordered_steps(archive->size(), [&](std::size_t i) {
    if (entry_matches(i)) return true;
    refused = true;
    return false;
  });
  if (refused) return fail(ArchiveFault::invalid);
  return ok;
}

std::optional<std::string> read_small_archive_member(const zip::ZipArchive& archive, std::string_view name) {
  const auto index = archive.find(name);
  if (!index) return std::nullopt;
  const auto& entry = archive.entry(*index);
  // The cap limits what can be inflated to 4194305 bytes, whatever size the header declares.
  auto reader = archive.open_entry(*index, max_small_member_bytes + 1);
  if (!reader) return std::nullopt;
  // The raw name is judged only when the entry claims UTF-8; the decoded name is judged in either
  // case.
  if ((entry.utf8_flag() && !text::is_valid_utf8(entry.raw_name)) || !text::is_valid_utf8(entry.name)) return std::nullopt;
  if (entry.kind() == zip::EntryKind::directory || !cloud_legacy::require_plain_zip_file(entry)) return std::nullopt;
  if (entry.uncompressed_size > max_small_member_bytes) return std::nullopt;
  std::vector<std::byte> bytes;
  if (!reader->read_to_end(bytes)) return std::nullopt;
  // The reader stops one byte past the declared size: more than declared
  // is a member that holds more than its header says.
  if (bytes.size() > max_small_member_bytes || bytes.size() > entry.uncompressed_size) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// The CRC-32 of a whole file, none when it cannot be read.
std::optional<std::uint32_t> crc32_of_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return std::nullopt;
  std::vector<std::byte> buffer(std::size_t{1} << 20);
  std::uint32_t crc = 0;
  for (;;) {
    auto n = file->read(buffer);
    // A failed read gives no sum at all, never the sum of the part read so far. An empty file
    // gives 0.
    if (!n) return std::nullopt;
    if (*n == 0) return crc;
    crc = crypto::update_crc32(crc, std::span(buffer).first(*n));
  }
}

}  // namespace

ArchiveResult<void> write_backup_archive(const Manifest& manifest, std::string_view mapping_text,
                                         const std::filesystem::path& tool_zip, const std::filesystem::path& output,
                                         const MemberIds& member_ids, std::string_view tool_game_name,
                                         const std::function<void()>& while_flushing) {
  // With no `written` callback nothing is reported during the write, and the watch's `rewritten`
  // mark is dropped with it. The values follow the order of the struct's fields.
  ArchiveWriteWatch watch{{}, while_flushing, false};
  return write_backup_archive(manifest, mapping_text, tool_zip, output, member_ids, tool_game_name, watch);
}

ArchiveResult<void> write_backup_archive(const Manifest& manifest, std::string_view mapping_text,
                                         const std::filesystem::path& tool_zip, const std::filesystem::path& output,
                                         const MemberIds& member_ids, std::string_view tool_game_name,
                                         ArchiveWriteWatch& watch) {
  // The tool's ZIP is summed while it is judged: with its CRC-32 and size
  // known, its entry's header goes out final and the outer archive is only
  // ever appended to, so it can be read as it grows. A copy that then
  // differs from the sum fails the write.
  auto tool_crc = start_beside([&tool_zip] { return crc32_of_file(tool_zip); });
  auto verified = verify_tool_backup_zip(manifest, mapping_text, manifest.game_key, member_ids, tool_game_name, tool_zip);
  // Collected before a failed verification can return, because the helper still refers to
  // `tool_zip`.
  const auto tool_crc32 = tool_crc.get();
  RIDOD_TRY_VOID(std::move(verified));
  auto descriptor = json::to_json_text(manifest);
  if (!descriptor || descriptor->size() > max_document_bytes) return fail(ArchiveFault::invalid);
  bool created = false;
  // The writer, with the sink and file it owns, lives only inside this lambda, so it is gone
  // before a failed output is removed below.
  const bool written = [&] {
    auto file = platform::File::open(output, platform::OpenOptions{platform::OpenMode::write_new, true, false});
    if (!file) return false;
    created = true;
    zip::ZipWriter writer(std::make_unique<ArchiveFileSink>(std::move(*file), watch));
    zip::ZipEntryOptions options;
    options.method = static_cast<std::uint16_t>(zip::Method::stored);
    // Taken once and copied to all three entries. Two archives of the same content can therefore
    // differ in their bytes.
    options.modified = zip::dos_time_from_utc(std::chrono::system_clock::now());
    options.unix_mode = 0100644;
    const auto as_span = [](std::string_view text) {
      return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size());
    };
    if (!writer.add(descriptor_entry, as_span(*descriptor), options)) return false;
    if (!writer.add(mapping_entry, as_span(mapping_text), options)) return false;
    auto tool_options = options;
    // A failed lookup only leaves the size hint unset; the write goes on.
    if (auto status = platform::metadata_no_follow(tool_zip)) tool_options.size_hint = status->size;
    tool_options.crc32 = tool_crc32;
    if (!writer.add_file(tool_zip_entry, tool_zip, tool_options)) return false;
    // Finishing can still fail, for example in the final flush, and then counts as a failed write
    // although every entry was added.
    return static_cast<bool>(writer.finish());
  }();
  if (!written) {
    // A partly written archive never stays; a file that was there before
    // (the create failed) is not ours to remove.
    if (created) (void)platform::remove_file(output);
    return fail(ArchiveFault::storage);
  }
  return ok;
}

}  // namespace ridod::cloud_archive
