/*
 * Checks a downloaded package against its catalogue entry and writes the declared files to a new
 * staging folder. The receipt digest is computed first, then the package is verified entirely in
 * memory, then it is deleted, and only after both succeed is a folder made. Contents travel in a
 * map from declared path to bytes, so nothing reaches the disk before each file has passed its
 * size and hash check. The folder's name joins the digest, process id, clock and a process-wide
 * counter.
 */
#include "commands/community_mods/mod_package_staging.hpp"

#include <atomic>
#include <map>
#include <set>

#include "commands/community_mods/mod_plan.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::community_mods {

namespace stdfs = std::filesystem;

namespace {

// Starts at 0 in each process, so it separates stagings within one run only; the process id and
// clock in the folder name cover the rest.
std::atomic<std::uint64_t> staging_sequence{0};

// Folds only A to Z, so other letters must match byte for byte. It serves both for hex digests and
// for finding a declared file despite a different spelling.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

RuntimeStatus zip_failure(const zip::ZipError& error) { return classify_failure_display(error.display()); }

using StagedFiles = std::map<std::string, std::string>;

// Steps that run after the receipt digest and before the deletion.
Result<StagedFiles, RuntimeStatus> verify_package(const stdfs::path& package, const content_rules::ModEntry& entry) {
  // Must come first: it proves that the file list is not empty, that no two paths differ only in
  // ASCII case, and that sizes are small enough for the `size + 1` below not to overflow.
  RIDOD_TRY(validate_mod_package_declaration(entry));
  auto bytes = RIDOD_TRY(fs::read_regular_file_capped(package, mod_package_read_cap));
  if (bytes.size() != entry.delivery_artifact.size ||
      !equal_ignoring_ascii_case(crypto::sha256_hex(bytes), entry.delivery_artifact.sha256)) {
    return fail(classify_failure_text(mod_package_mismatch_text));
  }
  // Duplicate names are let through here so that the loop can judge them: a repeated declared file
  // is refused, a repeated undeclared one is ignored.
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                             zip::ZipReadOptions{.allow_duplicate_names = true});
  if (!archive) return fail(zip_failure(archive.error()));
  const auto& declared = entry.install.files;
  // The added slash keeps neighbours apart: with source "Mods/Foo", the entry "Mods/Foo/main.lua"
  // becomes "main.lua", while "Mods/Foobar/main.lua" is skipped.
  const std::string prefix = entry.install.source.empty() ? std::string() : entry.install.source + "/";
  std::set<std::string> taken;
  StagedFiles staged;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const auto& item = archive->entry(i);
    std::string_view name = item.name;
    if (!prefix.empty()) {
      if (!name.starts_with(prefix)) continue;
      name.remove_prefix(prefix.size());
    }
    // Matching ignores case so that "Main.lua" is found for a declared "main.lua" and then refused
    // for its spelling below. An exact match would pass over it as undeclared.
    const auto file = std::find_if(declared.begin(), declared.end(),
                                   [&](const content_rules::ModFile& f) { return equal_ignoring_ascii_case(f.path, name); });
    if (file == declared.end()) continue;
    if (!taken.insert(text::to_lower(name)).second) return fail(classify_failure_text(mod_zip_entry_mismatch_text));
    // The upper four bits of a Unix mode hold the file type, and 0xA000 is a symbolic link. An
    // entry without a Unix mode skips this test.
    const auto mode = item.unix_mode();
    if (name != file->path || item.kind() == zip::EntryKind::directory || item.name_marks_directory() ||
        (mode && (*mode & 0xF000u) == 0xA000u)) {
      return fail(classify_failure_text(mod_zip_entry_mismatch_text));
    }
    // Compares the size the archive states before anything is unpacked; the real length is checked
    // again after reading.
    if (item.uncompressed_size != file->size) return fail(classify_failure_text(mod_zip_entry_mismatch_text));
    // One byte above the declared size leaves room to notice content that is too long: a 10-byte
    // file is read with a limit of 11.
    auto reader = archive->open_entry(i, file->size + 1);
    if (!reader) return fail(zip_failure(reader.error()));
    std::vector<std::byte> content;
    if (auto read = reader->read_to_end(content); !read) return fail(zip_failure(read.error()));
    const std::string text(reinterpret_cast<const char*>(content.data()), content.size());
    if (text.size() != file->size || !equal_ignoring_ascii_case(crypto::sha256_hex(text), file->sha256)) {
      return fail(classify_failure_text(mod_file_mismatch_text));
    }
    staged[file->path] = text;
  }
  // Declared paths are distinct and each match adds one key, so equal counts mean that every
  // declared file was found.
  if (staged.size() != declared.size()) return fail(classify_failure_text(mod_zip_missing_file_text));
  return staged;
}

Result<void, RuntimeStatus> write_staged_files(const stdfs::path& folder, const StagedFiles& staged) {
  for (const auto& [path, content] : staged) {
    const auto target = RIDOD_TRY(fs::join_checked_relative_path(folder, path));
    RIDOD_TRY_VOID(fs::write_file_synced(target, content));
  }
  return ok;
}

}  // namespace

Result<StagedModPackage, RuntimeStatus> verify_and_stage_mod_package(const stdfs::path& data_dir,
                                                                     const stdfs::path& package,
                                                                     content_rules::ModEntry entry,
                                                                     const ModReceiptDigest& receipt_digest) {
  // A failure here returns before the package is touched, so the download stays in place.
  const auto digest = RIDOD_TRY(receipt_digest(entry));
  auto staged = verify_package(package, entry);
  // Runs before `staged` is looked at, so a refused package is deleted too. When both fail, the
  // verification error is the one reported.
  auto removed = fs::remove_file_checked(package);
  if (!staged) return fail(std::move(staged).error());
  if (!removed) return fail(std::move(removed).error());

  // The clock reading keeps a later process that is given the same id
  // from meeting a folder an earlier one left.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch would give a negative count; it is raised to 0.
  const auto name = digest + "-" + std::to_string(platform::current_process_id()) + "-" +
                    std::to_string(std::max<std::int64_t>(0, since_epoch.count())) + "-" +
                    std::to_string(staging_sequence.fetch_add(1));
  const auto folder = RIDOD_TRY(fs::join_checked_relative_path(data_dir / "mods" / "staging", name));
  if (auto made = platform::make_directories(folder); !made) return fail(classify_failure_io_error(made.error()));
  if (auto written = write_staged_files(folder, *staged); !written) {
    // Until a transaction commits it, nothing owns the folder, and the
    // recovery only knows staging folders an index names: it goes now, or
    // it stays for good. The write's failure is the one to report.
    (void)platform::remove_tree(folder);
    return fail(std::move(written).error());
  }
  return StagedModPackage{std::move(entry), folder};
}

}  // namespace ridod::community_mods
