// Page packages built inside the tests: real ZIP archives written with the
// program's ZIP writer, a signed manifest.json, and byte patches for the
// faults a writer would never produce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip/writer.hpp"
#include "test_signing.hpp"

namespace ridod::content_rules::testing {

std::vector<std::uint8_t> to_bytes(std::string_view text);
std::string sha256_of(std::string_view bytes);

// The seven header keys as JSON members (without braces), for `type`.
std::string header_members(std::string_view type, std::string_view game_key, std::string_view key_id,
                           std::uint64_t seq = 7);

struct PageEntry {
  std::string name;
  std::string bytes;
  zip::ZipEntryOptions options;
  bool listed = true;  // written into the manifest's file list
};

class PageBuilder {
public:
  explicit PageBuilder(const TestSigner& signer, std::string game_key = "lostark");

  PageBuilder& add(std::string name, std::string bytes, bool listed = true);
  PageBuilder& add_with(std::string name, std::string bytes, zip::ZipEntryOptions options, bool listed = true);
  // Members written after the header in manifest.json (replaces the
  // default entry, minApiVersion, permissionGroups and files).
  PageBuilder& manifest_body(std::string members);
  PageBuilder& without_manifest();
  PageBuilder& comment(std::string text);

  // The manifest text as it will be stored.
  std::string manifest_text() const;
  // The archive bytes.
  std::vector<std::uint8_t> build() const;
  std::string signature_for(const std::vector<std::uint8_t>& bytes) const;

private:
  const TestSigner& signer_;
  std::string game_key_;
  std::vector<PageEntry> entries_;
  std::optional<std::string> body_;
  bool with_manifest_ = true;
  std::string comment_;
};

// Positions of an entry's local and central records.
struct EntryRecords {
  std::size_t local = 0;
  std::size_t central = 0;
};
EntryRecords find_entry_records(const std::vector<std::uint8_t>& zip, std::string_view name);
void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value);
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);
std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at);

}  // namespace ridod::content_rules::testing
