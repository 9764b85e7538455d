/*
 * Finds, proves or installs the pinned executable and hands back an open file to run. The
 * asynchronous entry point takes the process-wide lock and tries the installed copy, then the
 * resource archive, then the download; each route ends in the same open-and-prove step. Hashing
 * and extraction run as blocking jobs while the coroutine waits. The separate open, verify and
 * extract functions take no lock, so a direct caller must keep installs apart itself. The last
 * part decides from local data whether start-up should prepare the tool, and spawns that task.
 */
#include "saves/tool/save_tool_install.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/transfer/engine.hpp"
#include "core/zip/byte_io.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/bounded_run.hpp"
#include "platform/system.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using K = SaveToolErrorKind;

SaveToolError error_of(K kind, std::string detail) { return SaveToolError{kind, std::nullopt, std::move(detail)}; }

SaveToolError io_error_of(IoError error, std::string detail) {
  return SaveToolError{K::io, std::move(error), std::move(detail)};
}

// A classified failure: with its operating-system code when it has one.
SaveToolError status_error_of(const RuntimeStatus& status, std::string detail) {
  // Prefers the message recorded with the failure and falls back to the general text of the
  // status.
  const std::string message = status.detail.message.value_or(status.display());
  if (status.detail.os_code) return io_error_of(IoError::from_os(*status.detail.os_code, message), std::move(detail));
  return io_error_of(IoError::custom(IoErrorKind::other, message), std::move(detail));
}

// One lock for the whole process: installs and checks never overlap.
const std::shared_ptr<async::AsyncRwLock>& save_tool_install_lock() {
  // The static is initialised once even when several threads arrive together, so all callers share
  // one lock object.
  static const auto lock = async::AsyncRwLock::make();
  return lock;
}

// Opens the folder itself and every folder on the way to it without
// following a link: a link anywhere on the chain is refused.
SaveToolResult<platform::Dir> open_plain_folder(const stdfs::path& folder) {
  // Only the unsafe state is refused here; a folder that does not exist fails at the open below
  // and is reported as `io` instead of `integrity`.
  if (fs::check_path_chain_plain_dirs(folder) == fs::PathChainState::unsafe)
    return fail(error_of(K::integrity, "link on the chain of " + folder.string()));
  auto dir = platform::Dir::open(folder);
  if (!dir) return fail(io_error_of(dir.error(), "open folder " + folder.string()));
  return std::move(*dir);
}

// Opens `path` below `base` for reading: the base's chain is plain and
// each component below it is opened relative to its parent, never through
// a link.
SaveToolResult<platform::File> open_file_under_base_no_links(const stdfs::path& base, const stdfs::path& path) {
  // A purely textual comparison that touches no disk. With base "/d/tool", the path
  // "/d/tool/x.exe" gives "x.exe", while "/d/other/x.exe" gives "../other/x.exe" and is refused by
  // its first component.
  const stdfs::path relative = path.lexically_relative(base);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
    return fail(error_of(K::integrity, "path outside its base: " + path.string()));
  auto dir = RIDOD_TRY(open_plain_folder(base));
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  // Walks all components but the last, which is the file. Each open folder replaces its parent, so
  // the next step starts from the folder already held and not from a path resolved again. A file
  // directly below the base skips the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return fail(error_of(K::integrity, "unsafe path " + path.string()));
    auto next = platform::open_dir_at(dir, parts[i]);
    if (!next) return fail(io_error_of(next.error(), "open folder " + parts[i]));
    dir = std::move(*next);
  }
  auto file = platform::File::open_at(dir, parts.back(), platform::OpenOptions{platform::OpenMode::read});
  if (!file) return fail(io_error_of(file.error(), "open " + path.string()));
  auto status = file->metadata();
  if (!status) return fail(io_error_of(status.error(), "metadata of " + path.string()));
  // The check is made on the open file, not on its path, so it speaks of the same object that is
  // returned.
  if (!status->is_regular()) return fail(error_of(K::integrity, "not a file: " + path.string()));
  return std::move(*file);
}

}  // namespace

SaveToolPins built_save_tool_pins(std::string_view download_host) {
  SaveToolPins pins;
  pins.archive_size = RIDOD_SAVE_TOOL_ARCHIVE_SIZE;
  pins.archive_sha256 = RIDOD_SAVE_TOOL_ARCHIVE_SHA256;
  pins.exe_size = RIDOD_SAVE_TOOL_EXE_SIZE;
  pins.exe_sha256 = RIDOD_SAVE_TOOL_EXE_SHA256;
  // The path constant begins with a slash, so the host is passed bare, without scheme or trailing
  // slash.
  pins.download_url = "https://" + std::string(download_host) + std::string(save_tool_download_path);
  return pins;
}

SaveToolResult<stdfs::path> resolve_save_tool_dir(const SaveToolPlace& place) {
  if (!place.data_folder) return fail(error_of(K::unavailable, "no local data folder"));
  return *place.data_folder / save_tool_folder_name / save_tool_version;
}

transfer::DownloadSource save_tool_download_form(const SaveToolPins& pins) {
  transfer::DownloadSource source;
  source.version = std::string(save_tool_version);
  source.url = pins.download_url;
  // The downloader fetches the ZIP, so it gets the archive's digest and size, not those of the
  // executable inside.
  source.sha256 = pins.archive_sha256;
  source.size = pins.archive_size;
  return source;
}

SaveToolResult<void> verify_file_sha256_and_size(platform::File& file, std::uint64_t size,
                                                 std::string_view sha256_hex) {
  // The digest runs over the bytes while they are counted, so one pass settles both questions. The
  // file must stand at its start on entry, otherwise the count falls short.
  crypto::Sha256 digest;
  // One byte past the pinned size is enough to see a longer file.
  const std::uint64_t limit = size + 1;
  std::uint64_t count = 0;
  std::array<std::byte, 65536> buffer{};
  while (count < limit) {
    // The last read is cut to what the limit allows. For a pinned size of 70000 the limit is
    // 70001: after a full buffer of 65536 at most 4465 bytes are asked for. A file of 90000 bytes
    // thus ends with a count of 70001 and is refused.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - count));
    auto got = file.read(std::span<std::byte>(buffer.data(), want));
    if (!got) return fail(io_error_of(got.error(), "read " + file.path().string()));
    if (*got == 0) break;
    digest.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *got));
    count += *got;
  }
  if (count != size) return fail(error_of(K::integrity, "size mismatch of " + file.path().string()));
  if (digest.finish_hex() != sha256_hex) return fail(error_of(K::integrity, "digest mismatch of " + file.path().string()));
  // Callers go on to use this same open file, so it has to be back at the start.
  auto rewound = file.seek(0);
  if (!rewound) return fail(io_error_of(rewound.error(), "seek " + file.path().string()));
  return ok;
}

SaveToolResult<SaveToolHandle> open_verified_save_tool_exe(const stdfs::path& folder, const SaveToolPins& pins) {
  const stdfs::path exe = folder / save_tool_exe_name;
  auto opened = RIDOD_TRY(open_file_under_base_no_links(folder, exe));
  // The proof is made on a sealed copy that only this process holds, and
  // the copy is what runs: a write into the installed file after the proof
  // (a game's own code beside the tool may make one) changes nothing that
  // starts. One byte past the pinned size shows a longer file.
  auto file = platform::seal_program_copy(opened, pins.exe_size + 1);
  if (!file) return fail(io_error_of(file.error(), "copy " + exe.string()));
  RIDOD_TRY_VOID(verify_file_sha256_and_size(*file, pins.exe_size, pins.exe_sha256));
  // The path names the installed file, while the open file is the sealed copy. Starting the tool
  // by the path would lose the proof.
  return SaveToolHandle{exe, std::move(*file)};
}

SaveToolResult<OpenedSaveToolArchive> open_verified_save_tool_archive(const stdfs::path& base, const stdfs::path& path,
                                                                      const SaveToolPins& pins) {
  auto file = RIDOD_TRY(open_file_under_base_no_links(base, path));
  RIDOD_TRY_VOID(verify_file_sha256_and_size(file, pins.archive_size, pins.archive_sha256));
  // The ZIP reader takes over the very file that was hashed. Opening the path again here could
  // yield other bytes than those proved.
  auto source = zip::file_source(std::move(file));
  if (!source) return fail(error_of(K::integrity, "archive unreadable: " + path.string()));
  auto archive = zip::ZipArchive::open(std::move(*source));
  if (!archive) return fail(error_of(K::integrity, "not a ZIP archive: " + path.string()));
  // Together with the lookup by name during extraction, this means the only entry is the
  // executable.
  if (archive->size() != 1) return fail(error_of(K::integrity, "archive does not hold exactly one entry"));
  return OpenedSaveToolArchive{std::move(*archive)};
}

// Runs in a fixed order: judge the entry, write a staging file, flush and close it, prove it by
// reading it back, then rename. The installed name is touched by the last step alone, so a failure
// before it leaves an earlier executable as it was.
SaveToolResult<void> extract_save_tool_exe(const stdfs::path& folder, const OpenedSaveToolArchive& opened,
                                           const SaveToolPins& pins) {
  const auto& archive = opened.archive;
  const auto index = archive.find(save_tool_exe_name);
  if (!index) return fail(error_of(K::integrity, "archive lacks ludusavi.exe"));
  const zip::ZipEntry& entry = archive.entry(*index);
  if (entry.is_encrypted()) return fail(error_of(K::integrity, "encrypted entry"));
  if (entry.name_marks_directory() || entry.kind() != zip::EntryKind::file)
    return fail(error_of(K::integrity, "entry is not a plain file"));
  // This is the size the archive declares. The copy loop counts the real bytes, since the two may
  // differ.
  if (entry.uncompressed_size != pins.exe_size) return fail(error_of(K::integrity, "entry of another size"));
  // The cap is one byte above the pinned size, enough for an entry that unpacks too long to show
  // in the count.
  auto reader = archive.open_entry(*index, pins.exe_size + 1);
  if (!reader) return fail(error_of(K::integrity, "entry unreadable"));

  // A random name keeps a stale staging file from an earlier crash from blocking the exclusive
  // create below.
  auto stage_id = crypto::random_hex_id();
  if (!stage_id) return fail(error_of(K::unavailable, "no random bytes for a staging name"));
  const std::string stage_name = *stage_id + std::string(save_tool_stage_suffix);
  auto dir = RIDOD_TRY(open_plain_folder(folder));
  auto stage = platform::File::open_at(dir, stage_name, platform::OpenOptions{platform::OpenMode::write_new});
  if (!stage) return fail(io_error_of(stage.error(), "create " + stage_name));

  // Every failure from here on removes the staging file.
  auto removing = [&](SaveToolError error) -> SaveToolResult<void> {
    (void)platform::remove_file_at(dir, stage_name);
    return fail(std::move(error));
  };
  std::uint64_t copied = 0;
  std::array<std::byte, 65536> buffer{};
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) return removing(error_of(K::io, "decompress ludusavi.exe"));
    if (*got == 0) break;
    copied += *got;
    auto written = stage->write_all(std::span<const std::byte>(buffer.data(), *got));
    if (!written) return removing(io_error_of(written.error(), "write " + stage_name));
  }
  if (copied != pins.exe_size) return removing(error_of(K::integrity, "entry of another length"));
  // The flush must come before the rename. Otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  if (auto synced = stage->sync(); !synced) return removing(io_error_of(synced.error(), "flush " + stage_name));
  if (auto closed = stage->close(); !closed) return removing(io_error_of(closed.error(), "close " + stage_name));
  // The proof reads the staging file through a fresh handle, so it covers what was written and not
  // just what was unpacked.
  auto check = platform::File::open_at(dir, stage_name, platform::OpenOptions{platform::OpenMode::read});
  if (!check) return removing(io_error_of(check.error(), "reopen " + stage_name));
  if (auto proved = verify_file_sha256_and_size(*check, pins.exe_size, pins.exe_sha256); !proved)
    return removing(proved.error());
  // A tool that is no Windows program runs on its own: it must be
  // executable (a Windows one runs through Wine either way).
  std::error_code made_runnable;
  stdfs::permissions(folder / stage_name, stdfs::perms::owner_exec, stdfs::perm_options::add, made_runnable);
  if (made_runnable) return removing(error_of(K::io, "make ludusavi.exe runnable"));
  platform::crash_point(crash_save_tool_after_stage_synced);
  // Source and target lie in the same folder, so this is a rename and not a copy. If it fails, the
  // staging file is still removed.
  if (auto moved = fs::move_file_replace_checked(folder / stage_name, folder / save_tool_exe_name); !moved)
    return removing(status_error_of(moved.error(), "move over ludusavi.exe"));
  platform::crash_point(crash_save_tool_after_replace);
  return ok;
}

namespace {

// Says whether the local sources sufficed. `download_needed` is a normal outcome and not an error.
enum class ExistingAnswer { ready, download_needed };

struct ExistingOutcome {
  ExistingAnswer answer = ExistingAnswer::download_needed;
  // Filled exactly when the answer is `ready`; the caller dereferences it on that answer without
  // another test.
  std::optional<SaveToolHandle> handle;
};

SaveToolResult<ExistingOutcome> install_from_existing_or_resource(const stdfs::path& folder,
                                                                  const std::optional<stdfs::path>& resource,
                                                                  const SaveToolPins& pins) {
  // A failure of whatever kind, be it a missing, altered or unreadable file, only means that the
  // next source is tried.
  if (auto installed = open_verified_save_tool_exe(folder, pins))
    return ExistingOutcome{ExistingAnswer::ready, std::move(*installed)};
  if (!resource) return ExistingOutcome{};
  if (!resource->has_parent_path() || resource->parent_path().empty())
    return fail(error_of(K::integrity, "resource archive without a parent folder"));
  auto archive = open_verified_save_tool_archive(resource->parent_path(), *resource, pins);
  // A resource archive that does not prove itself is passed over, so a damaged one does not stop
  // the download.
  if (!archive) return ExistingOutcome{};
  if (auto extracted = extract_save_tool_exe(folder, *archive, pins); !extracted) {
    // Contents that fail the proof can be cured by another archive, so they lead to the download.
    // Other failures, such as a staging file that cannot be written, would hit the downloaded
    // archive in the same folder too and are returned at once.
    if (extracted.error().kind == K::integrity) return ExistingOutcome{};
    return fail(extracted.error());
  }
  // Proves the tool again from its final name, so a new install yields the same kind of handle as
  // one found in place.
  auto installed = RIDOD_TRY(open_verified_save_tool_exe(folder, pins));
  return ExistingOutcome{ExistingAnswer::ready, std::move(installed)};
}

SaveToolResult<SaveToolHandle> install_from_download(const stdfs::path& folder, const stdfs::path& archive_path,
                                                     const SaveToolPins& pins) {
  auto archive = RIDOD_TRY(open_verified_save_tool_archive(folder, archive_path, pins));
  RIDOD_TRY_VOID(extract_save_tool_exe(folder, archive, pins));
  return open_verified_save_tool_exe(folder, pins);
}

}  // namespace

// The place is taken by value and lives in the coroutine frame. The runtime is only referenced and
// must outlive the wait.
asio::awaitable<SaveToolResult<SaveToolHandle>> ensure_save_tool(async::Runtime& runtime, SaveToolPlace place) {
  auto resolved = resolve_save_tool_dir(place);
  if (!resolved) co_return fail(resolved.error());
  const stdfs::path folder = *resolved;
  // Awaited calls are named first: GCC 12 destroys a temporary in an
  // awaited call twice.
  auto locking = save_tool_install_lock()->lock_exclusive(std::nullopt);
  auto guard = co_await std::move(locking);
  if (!guard) co_return fail(error_of(K::unavailable, "install lock wait ended"));

  // Has to precede the creation of the folders, which could otherwise build directories behind a
  // link. A folder that does not exist yet passes.
  if (fs::check_path_chain_plain_dirs(folder) == fs::PathChainState::unsafe)
    co_return fail(error_of(K::integrity, "link on the install folder's chain"));
  if (auto made = platform::make_directories(folder); !made)
    co_return fail(io_error_of(made.error(), "create " + folder.string()));

  const SaveToolPins pins = place.pins;
  std::optional<ExistingOutcome> existing;
  std::optional<SaveToolError> failed;
  try {
    // The job captures copies, so it does not depend on this frame while it runs on another
    // thread.
    auto step = async::run_blocking(runtime, [folder, resource = place.resource_archive, pins] {
      return install_from_existing_or_resource(folder, resource, pins);
    });
    auto answer = co_await std::move(step);
    if (answer) existing.emplace(std::move(*answer));
    else failed = answer.error();
  } catch (...) {
    failed = error_of(K::unavailable, "install step ended abnormally");
  }
  if (failed) co_return fail(std::move(*failed));
  if (existing->answer == ExistingAnswer::ready) co_return std::move(*existing->handle);

  // Reached only when neither the installed copy nor the resource archive gave a usable tool. The
  // lock is still held, so two callers never write the same download.
  const transfer::DownloadSource source = save_tool_download_form(pins);
  transfer::DownloadOptions options;
  options.retry_delays = place.retry_delays;
  const transfer::DownloadControl control;
  std::optional<std::string> file_name = std::string(save_tool_archive_name);
  transfer::ProgressCallback no_progress;
  auto download = transfer::download_resumable(runtime, folder, file_name, source, options, control, no_progress);
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return fail(error_of(K::unavailable, "download failed: " + downloaded.error()));

  std::optional<SaveToolResult<SaveToolHandle>> installed;
  try {
    // The lock guard moves into the job, so the lock lasts until the job has finished with the
    // folder, even if the waiting coroutine goes away first. The lambda is mutable because the
    // guard is moved out of it again.
    auto step = async::run_blocking(runtime, [folder, path = *downloaded, pins, held = std::move(*guard)]() mutable {
      auto result = install_from_download(folder, path, pins);
      { auto release = std::move(held); }
      return result;
    });
    auto result = co_await std::move(step);
    installed.emplace(std::move(result));
  } catch (...) {
    co_return fail(error_of(K::unavailable, "install step ended abnormally"));
  }
  co_return std::move(*installed);
}

SaveToolResult<SaveToolHandle> ensure_save_tool_blocking(async::Runtime& runtime, SaveToolPlace place) {
  // Two results are nested: the outer one tells whether the task ran to its end, the inner one is
  // the answer of the install itself.
  auto result = async::block_on(runtime, ensure_save_tool(runtime, std::move(place)));
  if (!result) return fail(error_of(K::unavailable, "install task ended abnormally"));
  return std::move(*result);
}

namespace {

// A folder that is refused or cannot be listed counts as no binding, so doubt leads to no
// preparation. The search ends at the first file that reads back.
bool has_valid_slot_binding(const stdfs::path& data_folder) {
  const stdfs::path folder = data_folder / games::slot_bindings_folder;
  if (!fs::refuse_link_or_reparse_path(folder)) return false;
  auto listing = platform::list_directory(folder);
  if (!listing) return false;
  for (const auto& entry : *listing) {
    const stdfs::path name(entry.name);
    if (name.extension() != ".json") continue;
    const std::string stem = name.stem().string();
    // The cheap test of the name comes first, so files with foreign names are never opened as
    // bindings.
    if (!games::is_slot_id(stem)) continue;
    if (games::read_saved_binding(folder / name)) return true;
  }
  return false;
}

bool has_installation_record(const stdfs::path& data_folder, const InstallationRecordCheck& is_installation_record) {
  // An empty function object would throw when called, so a caller without a check simply gets no.
  if (!is_installation_record) return false;
  const stdfs::path folder = data_folder / "local-saves" / "pbz" / "installations";
  // Stricter than the install path: the chain must be complete, so a folder that does not exist
  // also ends the search here.
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return false;
  auto listing = platform::list_directory(folder);
  if (!listing) return false;
  for (const auto& entry : *listing) {
    if (is_installation_record(folder / entry.name)) return true;
  }
  return false;
}

// Nobody waits for this task, so failure shows only as a log line. On success the handle is closed
// again: the aim was to have the tool installed, and a later caller proves it afresh.
asio::awaitable<void> prepare_save_tool_at_start(async::Runtime& runtime, SaveToolPlace place) {
  auto ensuring = ensure_save_tool(runtime, std::move(place));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    log::write_log_line(save_tool_not_ready_line);
    co_return;
  }
  (void)ensured->exe_file.close();
}

}  // namespace

bool is_save_tool_wanted(const stdfs::path& data_folder, const InstallationRecordCheck& is_installation_record) {
  // The binding is looked for first; when one is found, the record check is not called at all.
  return has_valid_slot_binding(data_folder) || has_installation_record(data_folder, is_installation_record);
}

bool save_tool_wanted_for(const stdfs::path& data_folder, PbzInstallations installations) {
  return has_valid_slot_binding(data_folder) || installations == PbzInstallations::recorded;
}

bool prepare_save_tool_at_start_if_wanted(async::Runtime& runtime, SaveToolPlace place,
                                          PbzInstallations installations) {
  if (!place.data_folder) return false;
  if (!save_tool_wanted_for(*place.data_folder, installations)) return false;
  // The place is moved into the task, so the reads of its data folder above must come first. The
  // runtime goes by reference and must outlive the task.
  async::spawn(runtime, prepare_save_tool_at_start(runtime, std::move(place)));
  return true;
}

bool maybe_prepare_save_tool_at_start(async::Runtime& runtime, SaveToolPlace place,
                                      const InstallationRecordCheck& is_installation_record) {
  // Without a data folder there is nothing to inspect and nowhere to install, so no task is
  // started and no line is logged.
  if (!place.data_folder) return false;
  if (!is_save_tool_wanted(*place.data_folder, is_installation_record)) return false;
  async::spawn(runtime, prepare_save_tool_at_start(runtime, std::move(place)));
  return true;
}

}  // namespace ridod::saves
