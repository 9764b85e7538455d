// The runtime requirements and pictures of a managed library item: the
// same keys as a catalogue item's `RuntimeRequirement` and `Image`, but
// separate types read more strictly, from a parsed JSON value only.
//
// What this unit promises:
// - Every key is required; a key the record does not list is refused with
//   the reader's unknown-field error, which names the key and lists the
//   record's keys ("unknown field `alt`, expected one of `url`, `size`,
//   `sha256`, `width`, `height`"). A catalogue picture skips such a key.
// - The array form takes the values in declared order: [id, version] and
//   [url, size, sha256, width, height] (the catalogue picture has `sha256`
//   before `size`). Too short fails with "invalid length N, expected
//   struct Image with 5 elements"; too long with "invalid length N,
//   expected fewer elements in array".
// - A record that is neither object nor array fails with "invalid type:
//   ..., expected struct Image" (or "struct RuntimeRequirement"); `size`
//   is a u64, `width` and `height` u32, bounds kept as everywhere else.
// - The list readers read a JSON array element by element in order; the
//   first element that fails ends the read with its error. Null is not a
//   list. Reading sets no bound on the length; the library's own checks do.
// - The writers give an object in declared order, every key present.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::community_mods {

struct LibraryRuntimeRequirement {
  std::string id;
  std::string version;
  friend bool operator==(const LibraryRuntimeRequirement&, const LibraryRuntimeRequirement&) = default;
};

struct LibraryImage {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const LibraryImage&, const LibraryImage&) = default;
};

// Their JSON records are named as the library names them: "RuntimeRequirement"
// and "Image".
const json::RecordForm<LibraryRuntimeRequirement>& json_record(json::Tag<LibraryRuntimeRequirement>);
const json::RecordForm<LibraryImage>& json_record(json::Tag<LibraryImage>);

// One record from a value; the failure is the reader's text.
Result<LibraryRuntimeRequirement, std::string> read_library_runtime_requirement_from_value(const json::Value& value);
Result<LibraryImage, std::string> read_library_image_from_value(const json::Value& value);

// A JSON array of records, in order.
Result<std::vector<LibraryRuntimeRequirement>, std::string> read_runtime_requirement_list_from_value(
    const json::Value& value);
Result<std::vector<LibraryImage>, std::string> read_image_list_from_value(const json::Value& value);

void write_library_runtime_requirement(json::Writer& w, const LibraryRuntimeRequirement& requirement);
void write_library_image(json::Writer& w, const LibraryImage& image);

}  // namespace ridod::community_mods
