// The save-backup tool as the save code finds it: one pinned build of
// "ludusavi.exe", installed into "<local data>/save-tool/0.31.0" and proved
// by size and SHA-256 every time a caller asks for it.
//
// What the unit promises:
// - `ensure_save_tool` answers a handle whose `exe_file` is the very file
//   that was just hashed, open and positioned at its start. The caller runs
//   the tool from that descriptor and closes it only after the run, so the
//   bytes proved are the bytes run.
// - The executable comes from the installed copy, else from the resource
//   archive, else from the maker's download service (resumable, retried
//   after 2, 5 and 10 seconds). An archive counts only when its size and
//   digest match before any ZIP parsing and it holds exactly one entry, a
//   plain file "ludusavi.exe" of the pinned size; the size and digest
//   readers never read more than one byte past the pinned size.
// - Extraction writes "<32 hex>.stage" in the install folder, created new,
//   flushed and proved, then moves it over "ludusavi.exe" with one
//   write-through rename; a failure removes the staging file. A crash
//   leaves at most a stale ".stage" file, which nothing reads; crash points
//   "save-tool.after-stage-synced" and "save-tool.after-replace".
// - One process-wide lock serialises every install and check made through
//   `ensure_save_tool`: two callers never extract or download at once, and
//   the second of a pair finds the first one's tool.
// - No link anywhere on the install folder's chain is followed: such a
//   chain is `integrity` before anything is written.
//
// The pinned facts (sizes, digests, address) are build settings handed in
// as `SaveToolPins`; tests hand in those of their stand-in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/transfer/source.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"

namespace ridod::saves {

inline constexpr std::string_view save_tool_folder_name = "save-tool";
inline constexpr std::string_view save_tool_version = "0.31.0";
inline constexpr std::string_view save_tool_archive_name = "ludusavi-v0.31.0-win64.zip";
inline constexpr std::string_view save_tool_exe_name = "ludusavi.exe";
inline constexpr std::string_view save_tool_download_path =
    "/tidewell/v2/components/ludusavi/0.31.0/ludusavi-v0.31.0-win64.zip";
inline constexpr std::string_view save_tool_stage_suffix = ".stage";
inline constexpr std::string_view save_tool_not_ready_line = "[blocks] local save component not ready";

inline constexpr std::string_view crash_save_tool_after_stage_synced = "save-tool.after-stage-synced";
inline constexpr std::string_view crash_save_tool_after_replace = "save-tool.after-replace";

// The failure kinds of the saves, numbered as the save tasks report them.
enum class SaveToolErrorKind : std::uint8_t {
  integrity = 3,
  unavailable = 6,
  io = 11,
};

struct SaveToolError {
  SaveToolErrorKind kind = SaveToolErrorKind::unavailable;
  std::optional<IoError> io;  // with `io`
  std::string detail;         // what failed, for logs and tests
};

template <class T>
using SaveToolResult = Result<T, SaveToolError>;

// The facts of the one build the program runs. Empty digests match
// nothing: a build without them never finds a usable tool.
struct SaveToolPins {
  std::uint64_t archive_size = 0;
  std::string archive_sha256;
  std::uint64_t exe_size = 0;
  std::string exe_sha256;
  // The archive's address: the download service's scheme and host followed
  // by `save_tool_download_path`.
  std::string download_url;
};

// The pins of this build (its settings), with the download service's host.
SaveToolPins built_save_tool_pins(std::string_view download_host);

// Where the tool lives and comes from.
struct SaveToolPlace {
  SaveToolPins pins;
  // The local data folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> data_folder;
  // "resources/" + the archive name under the resource folder; none when
  // the program ships no resource folder.
  std::optional<std::filesystem::path> resource_archive;
  // The download's retry delays (tests shorten them).
  std::array<std::chrono::steady_clock::duration, 3> retry_delays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                  std::chrono::seconds(10)};
};

struct SaveToolHandle {
  std::filesystem::path exe_path;
  platform::File exe_file;  // positioned at its start
};

// An archive proved by size and digest and read as ZIP, its file held.
struct OpenedSaveToolArchive {
  zip::ZipArchive archive;
};

// "<data folder>/save-tool/0.31.0", or `unavailable` without a data folder.
SaveToolResult<std::filesystem::path> resolve_save_tool_dir(const SaveToolPlace& place);

// The expected file handed to the resumable downloader.
transfer::DownloadSource save_tool_download_form(const SaveToolPins& pins);

// Hashes the file from its current position through a reader capped at
// `size` + 1 bytes; a count other than `size` or another digest text is
// `integrity`. Seeks back to the start afterwards (`io` on failure).
SaveToolResult<void> verify_file_sha256_and_size(platform::File& file, std::uint64_t size,
                                                 std::string_view sha256_hex);

// Opens "ludusavi.exe" in the folder without following a link anywhere on
// the way and proves it.
SaveToolResult<SaveToolHandle> open_verified_save_tool_exe(const std::filesystem::path& folder,
                                                           const SaveToolPins& pins);

// Opens `path` below `base` link-free, proves it as the pinned archive,
// reads its directory and requires exactly one entry.
SaveToolResult<OpenedSaveToolArchive> open_verified_save_tool_archive(const std::filesystem::path& base,
                                                                      const std::filesystem::path& path,
                                                                      const SaveToolPins& pins);

// Installs "ludusavi.exe" from the archive into the folder through a
// proved staging file.
SaveToolResult<void> extract_save_tool_exe(const std::filesystem::path& folder,
                                           const OpenedSaveToolArchive& archive, const SaveToolPins& pins);

// The installed, proved tool; installs or downloads it first when needed.
asio::awaitable<SaveToolResult<SaveToolHandle>> ensure_save_tool(async::Runtime& runtime, SaveToolPlace place);

// Blocking form for callers on a thread of the blocking pool.
SaveToolResult<SaveToolHandle> ensure_save_tool_blocking(async::Runtime& runtime, SaveToolPlace place);

// Whether the local data shows a game whose saves go through the tool: a
// managed slot binding ("managed-slot-bindings/<12 to 128 hex>.json" that
// reads back as a binding), else a VevidovORO installation record under
// "local-saves/pbz/installations" that `is_installation_record` accepts.
using InstallationRecordCheck = std::function<bool(const std::filesystem::path& record)>;
bool is_save_tool_wanted(const std::filesystem::path& data_folder, const InstallationRecordCheck& is_installation_record);

// The start-up step: when the tool is wanted, starts a task that ensures
// it once and logs `save_tool_not_ready_line` on any failure. Returns
// whether the task was started.
bool maybe_prepare_save_tool_at_start(async::Runtime& runtime, SaveToolPlace place,
                                      const InstallationRecordCheck& is_installation_record);

// The same with the VevidovORO half answered by the caller (who can read
// the installation records themselves): wanted for a managed slot binding
// as above, or when the caller found a record.
enum class PbzInstallations : std::uint8_t { none, recorded };
bool save_tool_wanted_for(const std::filesystem::path& data_folder, PbzInstallations installations);
bool prepare_save_tool_at_start_if_wanted(async::Runtime& runtime, SaveToolPlace place,
                                          PbzInstallations installations);

}  // namespace ridod::saves
