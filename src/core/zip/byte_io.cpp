#include "core/zip/byte_io.hpp"

#include <cstring>
#include <mutex>

namespace ridod::zip {
namespace {

ZipError truncated(std::uint64_t offset, std::size_t count) {
  return ZipError(ZipErrorKind::invalid_archive, "archive truncated: " + std::to_string(count) +
                                                     " bytes at offset " + std::to_string(offset) +
                                                     " lie past its end");
}

class MemorySource final : public ZipSource {
public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  MemorySource(std::vector<std::byte> owned) : owned_(std::move(owned)), bytes_(owned_) {}
  std::uint64_t size() const override { return bytes_.size(); }
  ZipResult<void> read_exact_at(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return fail(truncated(offset, out.size()));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return ok;
  }

private:
  std::vector<std::byte> owned_;
  std::span<const std::byte> bytes_;
};

class FileSource final : public ZipSource {
public:
  FileSource(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  ZipResult<void> read_exact_at(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return fail(truncated(offset, out.size()));
    // Entry readers of one archive share the file and its position.
    std::lock_guard lock(mutex_);
    return zip::read_exact_at(file_, offset, out);
  }

private:
  mutable std::mutex mutex_;
  mutable platform::File file_;
  std::uint64_t size_;
};

constexpr std::size_t sink_buffer = 1 << 20;

}  // namespace

std::shared_ptr<const ZipSource> borrowed_memory_source(std::span<const std::byte> bytes) {
  return std::make_shared<MemorySource>(bytes);
}

std::shared_ptr<const ZipSource> owned_memory_source(std::vector<std::byte> bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

ZipResult<std::shared_ptr<const ZipSource>> file_source(platform::File file) {
  auto meta = file.metadata();
  if (!meta) return fail(ZipError::from_io(std::move(meta).error(), "cannot read the archive's metadata"));
  if (!meta->is_regular()) return fail(ZipError(ZipErrorKind::invalid_archive, "the archive is not a regular file"));
  return std::shared_ptr<const ZipSource>(std::make_shared<FileSource>(std::move(file), meta->size));
}

// Through the file layer's own calls, so that its fault-injection seam
// reaches archive reads and writes as it reaches every other file use.
ZipResult<void> read_exact_at(platform::File& file, std::uint64_t offset, std::span<std::byte> out) {
  if (auto sought = file.seek(offset); !sought) {
    return fail(ZipError::from_io(std::move(sought).error(), "cannot read the archive"));
  }
  auto n = file.read_full(out);
  if (!n) return fail(ZipError::from_io(std::move(n).error(), "cannot read the archive"));
  if (*n != out.size()) return fail(truncated(offset, out.size()));
  return ok;
}

ZipResult<void> write_all_at(platform::File& file, std::uint64_t offset, std::span<const std::byte> bytes) {
  if (auto sought = file.seek(offset); !sought) {
    return fail(ZipError::from_io(std::move(sought).error(), "cannot write the archive"));
  }
  auto written = file.write_all(bytes);
  if (!written) return fail(ZipError::from_io(std::move(written).error(), "cannot write the archive"));
  return ok;
}

ZipResult<void> MemorySink::write(std::span<const std::byte> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return ok;
}

ZipResult<void> MemorySink::patch(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
    return fail(ZipError(ZipErrorKind::usage, "patch past the end of the written archive"));
  }
  std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return ok;
}

ZipResult<void> FileSink::drain() {
  if (buffer_.empty()) return ok;
  auto written = file_.write_all(buffer_);
  if (!written) return fail(ZipError::from_io(std::move(written).error(), "cannot write the archive"));
  written_ += buffer_.size();
  buffer_.clear();
  return ok;
}

ZipResult<void> FileSink::write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > sink_buffer) {
    RIDOD_TRY_VOID(drain());
    if (bytes.size() >= sink_buffer) {
      auto written = file_.write_all(bytes);
      if (!written) return fail(ZipError::from_io(std::move(written).error(), "cannot write the archive"));
      written_ += bytes.size();
      return ok;
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return ok;
}

ZipResult<void> FileSink::patch(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (offset + bytes.size() > position()) {
    return fail(ZipError(ZipErrorKind::usage, "patch past the end of the written archive"));
  }
  // The part still in the buffer is patched there, the rest on disk.
  const std::size_t i =
      offset >= written_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), written_ - offset));
  if (i > 0) {
    RIDOD_TRY_VOID(write_all_at(file_, offset, bytes.first(i)));
    // Appends go on from the end of what was written.
    if (auto back = file_.seek(written_); !back) {
      return fail(ZipError::from_io(std::move(back).error(), "cannot write the archive"));
    }
  }
  if (i < bytes.size()) {
    std::memcpy(buffer_.data() + (offset + i - written_), bytes.data() + i, bytes.size() - i);
  }
  return ok;
}

ZipResult<void> FileSink::flush() {
  RIDOD_TRY_VOID(drain());
  auto synced = file_.sync();
  if (!synced) return fail(ZipError::from_io(std::move(synced).error(), "cannot flush the archive"));
  return ok;
}

}  // namespace ridod::zip
