// File-system operations as the program needs them, with every failure an
// IoError carrying its Windows error code (see errno_map.hpp).
//
// Nothing here follows a symbolic link unless the name says so: links count
// as the Windows system's reparse points, and the callers above refuse them.
//
// In the program's own folders every folder made here is 0700 and every
// file created here 0600, whatever the umask: on Windows a user's
// application data is that user's alone, and the same holds here for the
// player's account, saves, logs and feedback. In a game's folder or a Wine
// prefix what is made follows the umask and a replaced file keeps the
// replaced file's mode, as the game's own installer would leave them
// (entry_modes.hpp says which folder is which). A file opened for writing
// that exists keeps its mode everywhere.
// Every operation consults the fault-injection seam (fault_injection.hpp)
// first, so tests can make any call on any path fail with a chosen code.
//
// Beside it sits a recording seam (`ScopedFsRecorder` at the end): while a
// test holds one, every flush and every move this layer makes is noted in
// the order it happened, so a test can prove that a writer flushed its
// temporary file before moving it and the folder after. With no recorder
// installed it costs one relaxed atomic load per flush or move.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/unique_fd.hpp"

namespace ridod::platform {

namespace fs = std::filesystem;

template <class T>
using IoResult = Result<T, IoError>;

enum class FileType { regular, directory, symlink, other };

// The identity of a file or folder: device and inode (the volume serial
// number and file id of the Windows system).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  bool read_only = false;  // no write permission for anyone
  FileIdentity identity;
  std::uint64_t link_count = 0;
  std::chrono::system_clock::time_point modified;

  bool is_regular() const { return type == FileType::regular; }
  bool is_directory() const { return type == FileType::directory; }
  // A symbolic link is what the program treats as a link or reparse point.
  bool is_link_or_reparse() const { return type == FileType::symlink; }
};

// Metadata of the path itself, not following a final link (lstat).
IoResult<FileStatus> metadata_no_follow(const fs::path& path);
// Metadata following links (stat).
IoResult<FileStatus> metadata_follow(const fs::path& path);
// True when the kernel resolves the path, in one resolution that follows no
// link (openat2 with RESOLVE_NO_SYMLINKS), to an existing entry, or stops
// at a missing component: then every component that exists is no link.
// False when that cannot be told so (a link met, an entry that is no
// folder, any other failure, no such call, a fault armed): the caller then
// looks at each component itself.
bool resolves_without_links(const fs::path& path) noexcept;
// The metadata of the folder at `path` when one resolution that follows no
// link anywhere on the way (as above) reaches it and it is a folder; none
// when that cannot be told so (a link, a missing or other entry, any other
// failure, no such call, a fault armed): the caller then looks at each
// component itself. The path is walked once, where a look at each of its
// components walks it once for every one of them.
std::optional<FileStatus> folder_status_without_links(const fs::path& path) noexcept;

IoResult<void> make_directory(const fs::path& path);          // fails if it exists
IoResult<void> make_directories(const fs::path& path);        // missing ancestors too
IoResult<void> remove_file(const fs::path& path);               // not a folder
IoResult<void> remove_directory(const fs::path& path);          // empty folder
IoResult<std::uint64_t> remove_tree(const fs::path& path);       // never follows links; subtrees on a few threads

// What a move that took place left on disk. Once the rename itself has
// succeeded the file is at its new name, whatever happens next; only its
// durability across a power cut can still be in doubt, when flushing the
// folder(s) failed. Callers must not report such a move as failed: the
// files on disk and what the caller keeps in memory would disagree.
enum class MoveDurability {
  flushed,             // the folder entries are on disk
  folder_not_flushed,  // moved, but a folder flush failed
};

// Replaces `to` when it exists; then flushes the folder(s) so the move is
// durable (the write-through move). Fails only when nothing was moved.
IoResult<MoveDurability> rename_replace(const fs::path& from, const fs::path& to);
// Fails with code 183 when `to` exists; never replaces. Durable as above.
// A drive that has no such move (NTFS through ntfs-3g) gets the forms that
// no_replace_move.hpp describes, for files and folders alike.
IoResult<MoveDurability> rename_no_replace(const fs::path& from, const fs::path& to);
// The same move with no folder flushed: for a file that need not outlive a
// power cut.
IoResult<void> rename_no_replace_unflushed(const fs::path& from, const fs::path& to);
// Flushes a folder's entries to disk.
IoResult<void> sync_directory(const fs::path& path);
// Replaces `to` like `rename_replace` but flushes no folder: for callers
// that move many files and then make the moves durable at once with
// `sync_volume`.
IoResult<void> rename_replace_unflushed(const fs::path& from, const fs::path& to);

// The volume holding a folder, for flushing everything written to it in
// one call (syncfs): a batch of new files then costs one flush instead of
// one per file and folder. Opened before the batch's writes, so that
// `sync` reports every write-back failure on the volume since then.
class VolumeFlush {
public:
  static IoResult<VolumeFlush> open(const fs::path& folder);
  VolumeFlush() = default;
  // Flushes data and folder entries of the whole volume to disk.
  IoResult<void> sync();

private:
  VolumeFlush(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path path_;
};

// Clears or sets the read-only attribute (all write permission bits).
IoResult<void> set_read_only(const fs::path& path, bool read_only);

class File;
// Lets the file's owner run it, through the open file itself (a program
// checked through this descriptor is then started from it).
IoResult<void> allow_owner_to_run(const File& file);

// The absolute path with every link resolved (realpath); the path must exist.
IoResult<fs::path> canonicalize(const fs::path& path);

struct DirEntry {
  std::string name;  // raw bytes of the name
  FileType type = FileType::other;  // as the listing reports it, links not followed
};
// The entries of a folder, without "." and "..", in no particular order.
IoResult<std::vector<DirEntry>> list_directory(const fs::path& path);

// A folder's own metadata and its entries, from one open that does not
// follow a link at the folder's own name: a link, even to a folder, or
// anything but a directory fails, a missing one with os code 2. Walks use it to learn
// what a folder is and what it holds for the price of the listing alone.
struct FolderListing {
  FileStatus status;
  std::vector<DirEntry> entries;
};
IoResult<FolderListing> list_folder_no_follow(const fs::path& path);

enum class OpenMode {
  read,           // existing file, read only
  write_truncate, // create or truncate, write only
  write_new,      // create, fail with 80 when it exists
  append,         // create if missing, every write at the end
  append_new,     // create, fail with 80 when it exists; every write at the end
  read_write,     // existing file, read and write
};

// Every file open refuses anything but a regular file or a folder (only a
// folder, when asked for one), and does so before a single byte moves: the
// name is opened without blocking and its type checked on the handle. A
// FIFO or device planted at a checked path would otherwise block the opening
// thread for ever (a FIFO's open waits for its other end, a read for data).
// Such a name fails with access denied (code 5), as the Windows system
// answers for a name that is not a file. Callers that read judge a folder
// themselves.
struct OpenOptions {
  OpenMode mode = OpenMode::read;
  // Refuse a link at the final component instead of following it.
  bool no_follow = false;
  // Open a folder (for identity checks and flushing a folder).
  bool directory = false;
};

// An open folder, the anchor of folder-relative operations. A name resolved
// against it cannot be redirected by swapping a folder higher up the path for
// a link after it was opened. Closed when destroyed; move-only.
class Dir {
public:
  // Opens the folder itself without following a link at its last component.
  static IoResult<Dir> open(const fs::path& path);

  Dir() = default;

  bool is_open() const { return fd_.is_open(); }
  // The path the folder was reached by; names are joined to it for messages
  // and for matching armed faults.
  const fs::path& path() const { return path_; }
  int native_handle() const { return fd_.get(); }

private:
  Dir(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  friend IoResult<Dir> open_dir_at(const Dir& parent, std::string_view name);
  UniqueFd fd_;
  fs::path path_;
};

// `name` is a single component below `parent` (no slash). None of these
// follows a link at `name`.
// Opens the folder `name`; a link there fails (code 1921 or 3).
IoResult<Dir> open_dir_at(const Dir& parent, std::string_view name);
// Makes the folder `name`; fails with 183 when anything exists there.
IoResult<void> make_directory_at(const Dir& parent, std::string_view name);
// Metadata of `name` itself (fstatat without following).
IoResult<FileStatus> metadata_at(const Dir& parent, std::string_view name);

// Walking a folder chain below an open folder, one name at a time relative
// to the folder already open, so a folder swapped for a link on the way is
// refused instead of followed.
enum class MissingFolders : std::uint8_t { fail, make };
struct FolderWalkFailure {
  enum class Step : std::uint8_t { create, open };
  Step step;
  fs::path shown;  // the folder that could not be made or opened
  IoError error;
};
// The folder `relative` (names joined by "/", at least one) below `root`;
// with `MissingFolders::make` each missing folder is made on the way.
Result<Dir, FolderWalkFailure> open_folders_below(const Dir& root, std::string_view relative, MissingFolders missing);

// The metadata of an open folder itself (fstat).
IoResult<FileStatus> metadata_of(const Dir& dir);
// Removes the file or link `name` below `parent` (a folder there fails);
// a read-only file is refused as the Windows system refuses it.
IoResult<void> remove_file_at(const Dir& parent, std::string_view name);
// Removes the empty folder `name` below `parent`; a link there fails.
IoResult<void> remove_directory_at(const Dir& parent, std::string_view name);
// Moves `from` below `from_dir` to `to` below `to_dir`, a link at `from`
// moved as the link itself; fails with 183 when `to` exists and flushes no
// folder, as `rename_no_replace_unflushed`.
IoResult<void> rename_no_replace_at(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                                    std::string_view to);

// The entries of an open folder, read one at a time through its handle, so
// a large folder is never held in memory whole and the listing cannot be
// redirected by a link swapped in above the folder. Move-only.
class DirStream {
public:
  static IoResult<DirStream> open(const Dir& dir);

  DirStream() = default;
  DirStream(DirStream&& other) noexcept;
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  // The next entry (never "." or ".."), none at the end, or the error that
  // ended the listing. Entries already read may be removed while the
  // listing goes on.
  IoResult<std::optional<DirEntry>> next();

private:
  DirStream(void* handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;  // the system's directory stream
  fs::path path_;
};

class File;
IoResult<std::optional<File>> lock_file_exclusive(const fs::path& path);

// An open file. Closed when destroyed; move-only.
class File {
public:
  // The slice `write_all_with_write_back` hands to the disk at a time:
  // large enough that the hint costs nothing beside the copy, small enough
  // that the disk starts early.
  static constexpr std::size_t write_back_slice = std::size_t{8} << 20;

  static IoResult<File> open(const fs::path& path, OpenOptions options);
  // Opens `name` below `dir`; never follows a link at `name`, whatever
  // options.no_follow says.
  static IoResult<File> open_at(const Dir& dir, std::string_view name, OpenOptions options);

  File() = default;

  bool is_open() const { return fd_.is_open(); }
  const fs::path& path() const { return path_; }

  // Reads up to buffer.size() bytes; 0 means end of file. Interrupted reads
  // are repeated.
  IoResult<std::size_t> read(std::span<std::byte> buffer);
  // Reads until the buffer is full or the file ends; returns the count.
  IoResult<std::size_t> read_full(std::span<std::byte> buffer);
  // Moves the read and write position to `offset` bytes from the start.
  IoResult<void> seek(std::uint64_t offset);
  // Writes every byte (a write of zero bytes is an error, kind write_zero).
  IoResult<void> write_all(std::span<const std::byte> bytes);
  IoResult<void> write_all(std::string_view bytes);
  // Writes every byte as `write_all` does, at most 1 MiB a call, and
  // starts the write-back of what is written after each slice: the disk
  // works on the first slices while the rest is still copied, so the flush
  // of a large file that follows waits for less. For a large buffer about
  // to be flushed; the write-back is the same hint as `start_write_back`.
  IoResult<void> write_all_with_write_back(std::span<const std::byte> bytes);
  IoResult<void> sync();  // flush data and metadata to disk
  // Starts writing the file's data back to disk without waiting for it:
  // a hint that lets the disk work on a batch of files while the next is
  // written. It promises nothing; a failed write-back shows in `sync`.
  void start_write_back() noexcept;
  IoResult<FileStatus> metadata() const;
  IoResult<void> close();  // reports a failing close

  int native_handle() const { return fd_.get(); }

private:
  friend IoResult<std::optional<File>> lock_file_exclusive(const fs::path& path);
  // A sealed copy keeps the name of the file it copies (bounded_run.hpp).
  friend IoResult<File> seal_program_copy(const File& program, std::uint64_t byte_limit);
  File(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path path_;
};

// Opens `path` (creating it, mode 0600) without following a link and takes
// an exclusive lock on it without waiting. The returned file holds the lock
// until it is closed; nothing when another holder has it.
IoResult<std::optional<File>> lock_file_exclusive(const fs::path& path);

// When the open file was created, in nanoseconds since 1970; none when the
// volume does not keep a creation time.
std::optional<std::uint64_t> created_time_ns(const File& file);

// The path the system now reports for an open file: where the file really
// is, whatever name it was opened by.
IoResult<fs::path> final_path_of(const File& file);

// Reads a whole file (following links); for tests and small trusted files.
IoResult<std::string> read_file(const fs::path& path);

// The current working directory, for making relative paths absolute.
IoResult<fs::path> current_directory();

// What the recording seam notes. Only calls that succeeded are noted: a
// failed flush flushed nothing and a failed move moved nothing.
enum class FsEventKind {
  flush_file,    // File::sync: the file's data and metadata (`path`)
  flush_folder,  // sync_directory, and the folder flushes after a move (`path`)
  flush_volume,  // VolumeFlush::sync: everything on the volume of `path`
  rename,        // every move, replacing or not, flushed or not (`path` -> `to`)
};

struct FsEvent {
  FsEventKind kind = FsEventKind::flush_file;
  fs::path path;  // the flushed file or folder; the source of a move
  fs::path to;    // the target of a move; empty otherwise
  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// Records, from construction to destruction, every flush and move the file
// layer makes in this process, from any thread, in order. One recorder at a
// time: a second one while another is installed is a test's mistake and
// aborts. Paths are noted as the caller named them.
class ScopedFsRecorder {
public:
  ScopedFsRecorder();
  ~ScopedFsRecorder();
  ScopedFsRecorder(const ScopedFsRecorder&) = delete;
  ScopedFsRecorder& operator=(const ScopedFsRecorder&) = delete;

  // A copy of what was noted so far.
  std::vector<FsEvent> events() const;
  void clear();

private:
  friend void record_fs_event(FsEventKind kind, const fs::path& path, const fs::path& to);
  mutable std::mutex mutex_;
  std::vector<FsEvent> events_;
};

}  // namespace ridod::platform
