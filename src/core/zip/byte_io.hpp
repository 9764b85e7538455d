// Where an archive is read from and written to: a byte buffer or a file.
// Readers need positioned reads (the directory sits at the end); writers
// append and patch a local header once an entry's sizes are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/zip/zip_error.hpp"
#include "platform/fs.hpp"

namespace ridod::zip {

template <class T>
using ZipResult = Result<T, ZipError>;

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

class ZipSource {
public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; running past the end is an error.
  virtual ZipResult<void> read_exact_at(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

// A buffer the caller keeps alive for as long as the archive is used.
std::shared_ptr<const ZipSource> borrowed_memory_source(std::span<const std::byte> bytes);
// A buffer the source owns.
std::shared_ptr<const ZipSource> owned_memory_source(std::vector<std::byte> bytes);
// An open file; its size is taken once, when the source is made.
ZipResult<std::shared_ptr<const ZipSource>> file_source(platform::File file);

class ZipSink {
public:
  virtual ~ZipSink() = default;
  virtual std::uint64_t position() const = 0;
  virtual ZipResult<void> write(std::span<const std::byte> bytes) = 0;
  // Overwrites bytes already written (never past the current position).
  virtual ZipResult<void> patch(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Makes everything written durable (a no-op in memory).
  virtual ZipResult<void> flush() = 0;
};

class MemorySink final : public ZipSink {
public:
  std::uint64_t position() const override { return bytes_.size(); }
  ZipResult<void> write(std::span<const std::byte> bytes) override;
  ZipResult<void> patch(std::uint64_t offset, std::span<const std::byte> bytes) override;
  ZipResult<void> flush() override { return ok; }
  std::vector<std::byte>& bytes() { return bytes_; }

private:
  std::vector<std::byte> bytes_;
};

// Writes through an open file from its current start (the file is expected
// to be empty); buffered, so the sink must be flushed before it goes away.
class FileSink final : public ZipSink {
public:
  explicit FileSink(platform::File file) : file_(std::move(file)) {}
  std::uint64_t position() const override { return written_ + buffer_.size(); }
  ZipResult<void> write(std::span<const std::byte> bytes) override;
  ZipResult<void> patch(std::uint64_t offset, std::span<const std::byte> bytes) override;
  // Writes the buffer out and syncs the file to disk.
  ZipResult<void> flush() override;
  platform::File& file() { return file_; }

private:
  ZipResult<void> drain();
  platform::File file_;
  std::uint64_t written_ = 0;
  std::vector<std::byte> buffer_;
};

// Positioned reads and writes on an open file, through the file layer
// (so its injected faults reach them); they move the file's position.
ZipResult<void> read_exact_at(platform::File& file, std::uint64_t offset, std::span<std::byte> out);
ZipResult<void> write_all_at(platform::File& file, std::uint64_t offset, std::span<const std::byte> bytes);

}  // namespace ridod::zip
