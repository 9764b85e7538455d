// Where the bundle readers get their bytes: a byte source (an open file
// below the game's client folder, staged bytes, or bytes in memory), the
// relative-path rule every bundle name and game path meets, and the two
// client file sources through which a client-relative path is opened.
//
// Opening below the client folder never leaves it. The path is checked as
// text first (`check_relative_bundle_path`: no empty, "." or ".." segment,
// no NUL, ':' or '\'), then joined to the canonical root and resolved with
// every link followed; a result that does not lie below the root, compared
// component by component, is refused with "bundle path escapes client
// root", so a link inside the folder that leads out of it is never read.
// Game folders copied from Windows differ from the index in letter case:
// a component missing under its exact name resolves to the one entry that
// equals it without letter case, as Wine reads such folders; two or more
// such entries are refused rather than guessed between. The file is opened
// read-only and without blocking, and anything but a regular file (a FIFO,
// a device, a folder) is refused before a byte is read, so a planted FIFO
// cannot hold a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "games/poe_bundle/records.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_bundle {

// A seekable reader of one bundle's bytes. Positions are absolute offsets
// from the start of the underlying bytes.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual IoResult<std::uint64_t> position() = 0;
  virtual IoResult<std::uint64_t> length() = 0;
  virtual IoResult<void> seek(std::uint64_t offset) = 0;
  // Fills the whole span, or fails with "failed to fill whole buffer".
  virtual IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;
};

// Bytes in memory with a position; borrows the bytes.
class MemorySource final : public ByteSource {
public:
  explicit MemorySource(ByteView bytes, std::uint64_t position = 0) : bytes_(bytes), position_(position) {}
  IoResult<std::uint64_t> position() override { return position_; }
  IoResult<std::uint64_t> length() override { return bytes_.size(); }
  IoResult<void> seek(std::uint64_t offset) override;
  IoResult<void> read_exact(std::span<std::uint8_t> out) override;

private:
  ByteView bytes_;
  std::uint64_t position_;
};

// An open file, read only.
class FileSource final : public ByteSource {
public:
  explicit FileSource(platform::File file) : file_(std::move(file)) {}
  IoResult<std::uint64_t> position() override { return position_; }
  IoResult<std::uint64_t> length() override;
  IoResult<void> seek(std::uint64_t offset) override;
  IoResult<void> read_exact(std::span<std::uint8_t> out) override;

private:
  platform::File file_;
  std::uint64_t position_ = 0;
};

inline constexpr std::string_view invalid_relative_bundle_path = "invalid relative bundle path";
inline constexpr std::string_view bundle_path_escapes_client_root = "bundle path escapes client root";
inline constexpr std::string_view ambiguous_letter_case = "bundle path matches several names that differ only in letter case";

IoResult<void> check_relative_bundle_path(std::string_view path);

// The game's client folder, canonical, with the caller's read limits.
struct ClientRoot {
  std::filesystem::path root;
  ReadLimits limits;

  // The client-root check: canonical form, and a directory.
  static IoResult<ClientRoot> open(const std::filesystem::path& folder, ReadLimits limits);
};

// The client folder as a patch in preparation sees it: staged paths (byte
// for byte, case-sensitive) are served from memory.
struct StagedClientView {
  std::filesystem::path root;
  std::map<std::string, Bytes, std::less<>> staged;
  ReadLimits limits;
};

IoResult<platform::File> open_under_client_root(const ClientRoot& root, std::string_view relative);
// A staged file is read in place: its source borrows the view's bytes and
// must not outlive the view.
IoResult<std::unique_ptr<ByteSource>> open_client_file(const StagedClientView& view, std::string_view relative);

// A client file source as the index loader takes it.
using ClientSource = std::variant<ClientRoot, StagedClientView>;
IoResult<std::unique_ptr<ByteSource>> open_source_file(const ClientSource& source, std::string_view relative);
ReadLimits limits_of(const ClientSource& source);

}  // namespace ridod::poe_bundle
