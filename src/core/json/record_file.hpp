// read_capped_json_record: one JSON record per file, read under a byte cap.
//
// A missing file is never a failure (absent, or the record type's empty
// value). A file over the cap gives "JSON exceeds <cap> bytes"; valid JSON
// that does not fit the record gives "invalid JSON record shape at line L
// column C" (where reading stopped, the detail dropped); any other parse
// failure gives the reader's own text with its position. Other I/O
// failures are returned as they are and never count as a broken file.
//
// The quarantining variant moves a broken file aside through the step the
// caller passes in (the file layer's quarantine_broken_record), so that this
// library does not depend on the file layer above it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::json {

// The failure of the plain variant: the I/O error, or a message text.
using RecordFailure = std::variant<IoError, std::string>;

// The text of a RecordFailure.
std::string record_failure_text(const RecordFailure& failure);

// The file's bytes: none when it does not exist; with a cap, at most cap + 1
// bytes are read and more than cap gives "JSON exceeds <cap> bytes".
Result<std::optional<std::string>, RecordFailure> read_record_bytes(const std::filesystem::path& path,
                                                                    std::optional<std::uint64_t> cap);

// The message for a parse failure of a record's text.
std::string record_parse_message(const Error& error);

// Plain variant: the record, absent when the file is missing, or a failure.
template <class T>
Result<std::optional<T>, RecordFailure> read_capped_json_record(const std::filesystem::path& path,
                                                                std::optional<std::uint64_t> cap) {
  auto bytes = read_record_bytes(path, cap);
  if (!bytes) return fail(std::move(bytes).error());
  if (!*bytes) return std::optional<T>();
  auto record = from_text<T>(**bytes);
  if (!record) return fail(RecordFailure(record_parse_message(record.error())));
  return std::optional<T>(std::move(*record));
}

// Moves a broken record file aside; `reason` is the message that broke it.
using QuarantineStep = std::function<Result<void, std::string>(const std::filesystem::path&, std::string_view)>;

// Quarantining variant: the record, or `empty` when the file is missing or
// broken (a broken file is moved aside first when `quarantine` is set), or
// a failure text (an I/O failure, or the quarantine step's own failure).
template <class T>
Result<T, std::string> read_capped_json_record(const std::filesystem::path& path, std::optional<std::uint64_t> cap,
                                               bool quarantine, const QuarantineStep& step, T empty = T{}) {
  std::string message;
  auto bytes = read_record_bytes(path, cap);
  if (!bytes) {
    if (auto* io = std::get_if<IoError>(&bytes.error())) return fail(io->display());
    message = std::get<std::string>(bytes.error());
  } else if (!*bytes) {
    return empty;
  } else {
    auto record = from_text<T>(**bytes);
    if (record) return std::move(*record);
    message = record_parse_message(record.error());
  }
  if (!quarantine) return empty;
  auto moved = step(path, message);
  if (!moved) return fail(std::move(moved).error());
  return empty;
}

}  // namespace ridod::json
