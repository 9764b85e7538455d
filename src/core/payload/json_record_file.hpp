// write_json_record: a record written as indented JSON to its file, either
// durably (flushed temporary sibling, write-through move) or through a
// plain "json.tmp" sibling renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/codec.hpp"

namespace ridod::payload {

inline constexpr std::string_view record_serialize_failed_prefix = "序列化记录失败: ";

// The text of a record that could not be serialized.
std::string record_serialize_failure(const json::Error& error);

// Serializes `record` with the pretty layout (two blanks per level, ": ")
// and hands the text to the file layer. Failures: "序列化记录失败: " + the
// JSON error's text, or the file layer's "写入记录文件失败: ..." text.
template <class T>
Result<void, std::string> write_json_record(const T& record, const std::filesystem::path& target,
                                            fs::RecordDurability durability) {
  auto text = json::to_json_text(record, json::Style::pretty);
  if (!text) return fail(record_serialize_failure(text.error()));
  return fs::write_json_record_text(*text, target, durability);
}

}  // namespace ridod::payload
