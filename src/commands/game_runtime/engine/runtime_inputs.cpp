/*
 * Reads two outside sources into maps from relative path to file bytes: a folder walked with an
 * explicit stack, and a zip hashed as a whole before it is opened. Each reader fills a local map
 * and returns it only after its last check has passed, so a failure never hands over part of the
 * files. The two share no state and can run in either order.
 */
#include "commands/game_runtime/engine/runtime_inputs.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

namespace {

bool has_allowed_mod_extension(std::string_view relative) {
  static constexpr std::array<std::string_view, 6> allowed = {"lua", "dll", "txt", "json", "ini", "md"};
  const auto extension = last_extension_lowered(relative);
  return std::find(allowed.begin(), allowed.end(), extension) != allowed.end();
}

}  // namespace

Result<FileMap, RuntimeStatus> read_tool_mod_folder(const stdfs::path& folder) {
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
  auto status = platform::metadata_no_follow(folder);
  if (!status || !status->is_directory()) return fail(engine_message(tool_mod_folder_missing_text));
  FileMap files;
  std::uint64_t total = 0;
  // Each item pairs a folder with its path below the mod folder, empty for the top one, so
  // "main.lua" inside "Scripts" is named "Scripts/main.lua". The map sorts by name, so the order
  // of the walk does not show in the result.
  std::vector<std::pair<stdfs::path, std::string>> stack{{folder, std::string()}};
  while (!stack.empty()) {
    auto [path, prefix] = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory(path);
    if (!entries) return fail(classify_failure_io_error(std::move(entries).error()));
    for (const auto& entry : *entries) {
      const auto full = path / entry.name;
      RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(full));
      const auto relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      // The joined path is dropped; the call is here for its refusal of unsafe names.
      RIDOD_TRY_VOID(fs::join_checked_relative_path(folder, relative));
      auto kind = platform::metadata_no_follow(full);
      if (!kind) return fail(classify_failure_io_error(std::move(kind).error()));
      if (kind->is_directory()) {
        // Folders count toward neither limit, and an empty one leaves no trace in the map.
        stack.emplace_back(full, relative);
        continue;
      }
      if (!has_allowed_mod_extension(relative)) return fail(engine_message(tool_mod_kind_text));
      if (files.size() >= tool_mod_file_limit) return fail(engine_message(tool_mod_limit_text));
      // Computes `total + kind->size` without overflow: a file larger than the room left gives the
      // limit plus one instead. With 67108000 bytes read, 864 are left, so an 864-byte file lands
      // exactly on the limit and passes, while a 900-byte one is refused before it is read.
      const auto listed = kind->size > tool_mod_byte_limit - std::min(total, tool_mod_byte_limit)
                              ? tool_mod_byte_limit + 1
                              : total + kind->size;
      if (listed > tool_mod_byte_limit) return fail(engine_message(tool_mod_limit_text));
      auto bytes = RIDOD_TRY(fs::read_regular_file_capped(full, tool_mod_byte_limit));
      total += bytes.size();
      // The listed size was taken before the read, and the read's own cap covers one file only.
      // Counting the bytes really read catches a file that grew in between.
      if (total > tool_mod_byte_limit) return fail(engine_message(tool_mod_grew_text));
      files.emplace(relative, std::move(bytes));
    }
  }
  return files;
}

Result<FileMap, RuntimeStatus> read_runtime_package_archive(const stdfs::path& package,
                                                            const content_rules::RuntimeProfile& profile) {
  auto bytes = RIDOD_TRY(fs::read_regular_file_capped(package, runtime_package_cap));
  if (bytes.size() != profile.package.size || crypto::sha256_hex(bytes) != profile.package.sha256) {
    return fail(engine_message(package_check_failed_text));
  }
  // Names repeated among entries the profile does not list are no concern
  // of the runtime; a listed name given twice is refused below.
  zip::ZipReadOptions options;
  options.allow_duplicate_names = true;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())), options);
  if (!archive) return fail(classify_failure_display(archive.error().display()));
  FileMap out;
  for (const auto& entry : archive->entries()) {
    const auto listed = std::find_if(profile.files.begin(), profile.files.end(), [&](const auto& file) {
      // Letter case is ignored here so that a listed name in another case is found and then
      // refused below, rather than skipped as unlisted.
      return ascii_lowered(file.path) == ascii_lowered(entry.name);
    });
    if (listed == profile.files.end()) continue;
    // `out` holds exact listed names only, since another spelling is refused in this same test, so
    // `contains` is enough to find a repeated file.
    const bool refused = out.contains(entry.name) || entry.name.ends_with('/') || entry.name.ends_with('\\') ||
                         entry.kind() == zip::EntryKind::link || entry.name != listed->path ||
                         entry.uncompressed_size != listed->size;
    if (refused) return fail(engine_message(package_entry_refused_text));
    // The extra byte makes an overlong stream visible: for a listed size of 100 the cap is 101,
    // and reaching 101 bytes ends in the content mismatch failure, whether the read itself fails
    // or the length check below does.
    auto reader = archive->open_entry(entry.index, listed->size + 1);
    if (!reader) return fail(classify_failure_display(reader.error().display()));
    std::vector<std::byte> data;
    auto read = reader->read_to_end(data);
    if (!read) {
      // A stream that runs past its recorded size is a content mismatch,
      // not a damaged archive.
      if (reader->bytes_read() > listed->size) return fail(engine_message(package_file_check_failed_text));
      return fail(classify_failure_display(read.error().display()));
    }
    std::string content(reinterpret_cast<const char*>(data.data()), data.size());
    if (content.size() != listed->size || crypto::sha256_hex(content) != listed->sha256) {
      return fail(engine_message(package_file_check_failed_text));
    }
    out.emplace(entry.name, std::move(content));
  }
  // The keys are distinct listed paths, so a lower count means a listed file did not turn up. This
  // relies on the profile naming each path once.
  if (out.size() < profile.files.size()) return fail(engine_message(package_file_missing_text));
  return out;
}

}  // namespace ridod::runtime_engine
