/*
 * Loads a whole file into memory under an optional byte cap and words the failures that the
 * templates in record_file.hpp pass on. A read ends as no file, as an I/O error or as a message
 * text for a file over the cap. The quarantining template depends on that split: it returns the
 * I/O error at once, while a message text may lead to the file being moved aside.
 */
#include "core/json/record_file.hpp"

#include <vector>

#include "platform/fs.hpp"

namespace ridod::json {

std::string record_failure_text(const RecordFailure& failure) {
  if (const auto* io = std::get_if<IoError>(&failure)) return io->display();
  return std::get<std::string>(failure);
}

Result<std::optional<std::string>, RecordFailure> read_record_bytes(const std::filesystem::path& path,
                                                                    std::optional<std::uint64_t> cap) {
  auto file = platform::File::open(path, platform::OpenOptions{.mode = platform::OpenMode::read});
  if (!file) {
    if (file.error().is_not_found()) return std::optional<std::string>();
    return fail(RecordFailure(std::move(file).error()));
  }
  std::string content;
  // Reads stop one byte past the cap: a hostile file is never read whole. The
  // largest cap has no byte past it and reads as no cap instead of wrapping to 0.
  const std::uint64_t limit = cap && *cap < UINT64_MAX ? *cap + 1 : UINT64_MAX;
  std::vector<std::byte> buffer(64 * 1024);
  while (content.size() < limit) {
    // With a cap of 100 the limit is 101, so the first request is for 101 bytes, not the whole
    // buffer.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - content.size()));
    auto got = file->read(std::span<std::byte>(buffer.data(), want));
    if (!got) return fail(RecordFailure(std::move(got).error()));
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (cap && content.size() > *cap) return fail(RecordFailure("JSON exceeds " + std::to_string(*cap) + " bytes"));
  return std::optional<std::string>(std::move(content));
}

std::string record_parse_message(const Error& error) {
  if (error.is_data()) {
    return "invalid JSON record shape at line " + std::to_string(error.line()) + " column " +
           std::to_string(error.column());
  }
  return error.display();
}

}  // namespace ridod::json
