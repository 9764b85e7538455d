// ZipError: why a ZIP archive, one of its entries or an extraction was
// refused. Its display text is what the failure classifier shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/io_error.hpp"

namespace ridod::zip {

enum class ZipErrorKind {
  io,                  // the file under the archive failed; io() holds it
  invalid_archive,     // the container structure is broken or lies
  unsupported,         // a valid feature this reader does not take (method, spanning)
  not_allowed,         // refused by the caller's options (ZIP64, prefix data, duplicates)
  encrypted,           // the entry is encrypted
  checksum_mismatch,   // CRC-32 of the unpacked data differs from the record
  size_mismatch,       // unpacked data shorter or longer than declared
  corrupt_data,        // the compressed stream does not decode
  limit_exceeded,      // an entry, size or count budget was passed
  unsafe_name,         // a name that could leave the target folder
  duplicate_name,      // the writer was given a name it already holds
  refused_entry_type,  // a link, special file or folder where none is allowed
  target_exists,       // extraction met an existing file
  usage,               // the API was called out of order
};

class ZipError {
public:
  ZipError(ZipErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ZipError from_io(IoError error, std::string_view context = {});

  ZipErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The file error behind a failure of kind `io`.
  const std::optional<IoError>& io() const noexcept { return io_; }

  // The text shown to the user: the message, and for file failures the
  // file error's own display text.
  std::string display() const;

private:
  ZipErrorKind kind_;
  std::string message_;
  std::optional<IoError> io_;
};

// A path in double quotes, for messages.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace ridod::zip
