#include "page_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto/sha256.hpp"
#include "core/zip/reader.hpp"

namespace ridod::content_rules::testing {

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string sha256_of(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::string header_members(std::string_view type, std::string_view game_key, std::string_view key_id,
                           std::uint64_t seq) {
  return R"("schema": 1, "type": ")" + std::string(type) + R"(", "gameKey": ")" + std::string(game_key) +
         R"(", "version": "1.0.0", "seq": )" + std::to_string(seq) + R"(, "keyId": ")" + std::string(key_id) +
         R"(", "minLanternhallVersion": "2.10.0")";
}

PageBuilder::PageBuilder(const TestSigner& signer, std::string game_key)
    : signer_(signer), game_key_(std::move(game_key)) {}

PageBuilder& PageBuilder::add(std::string name, std::string bytes, bool listed) {
  zip::ZipEntryOptions options;
  return add_with(std::move(name), std::move(bytes), options, listed);
}

PageBuilder& PageBuilder::add_with(std::string name, std::string bytes, zip::ZipEntryOptions options, bool listed) {
  entries_.push_back(PageEntry{std::move(name), std::move(bytes), options, listed});
  return *this;
}

PageBuilder& PageBuilder::manifest_body(std::string members) {
  body_ = std::move(members);
  return *this;
}

PageBuilder& PageBuilder::without_manifest() {
  with_manifest_ = false;
  return *this;
}

PageBuilder& PageBuilder::comment(std::string text) {
  comment_ = std::move(text);
  return *this;
}

std::string PageBuilder::manifest_text() const {
  std::string body;
  if (body_) {
    body = *body_;
  } else {
    std::string files;
    for (const PageEntry& entry : entries_) {
      if (!entry.listed) continue;
      if (!files.empty()) files += ", ";
      files += R"({"path": ")" + entry.name + R"(", "size": )" + std::to_string(entry.bytes.size()) +
               R"(, "sha256": ")" + sha256_of(entry.bytes) + R"("})";
    }
    body = R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": ["ui"], "files": [)" + files + "]";
  }
  return "{" + header_members("page-package", game_key_, signer_.info().key_id) + ", " + body + "}";
}

std::vector<std::uint8_t> PageBuilder::build() const {
  auto writer = zip::ZipWriter::in_memory();
  const auto add = [&](std::string_view name, std::string_view bytes, const zip::ZipEntryOptions& options) {
    auto added = writer.add(name, std::as_bytes(std::span(bytes.data(), bytes.size())), options);
    EXPECT_TRUE(added.has_value()) << name << ": " << (added ? "" : added.error().display());
  };
  if (with_manifest_) add("manifest.json", manifest_text(), zip::ZipEntryOptions{});
  for (const PageEntry& entry : entries_) add(entry.name, entry.bytes, entry.options);
  auto finished = writer.finish(comment_);
  EXPECT_TRUE(finished.has_value());
  const auto& raw = writer.bytes();
  std::vector<std::uint8_t> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

std::string PageBuilder::signature_for(const std::vector<std::uint8_t>& bytes) const {
  return signer_.sign(std::span<const std::uint8_t>(bytes), "timestamp:1760000000\tfile:page.zip");
}

EntryRecords find_entry_records(const std::vector<std::uint8_t>& zip, std::string_view name) {
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span(zip)), zip::ZipReadOptions{
                                                                                 .allow_prefix_data = true,
                                                                                 .allow_duplicate_names = true});
  EXPECT_TRUE(archive.has_value());
  for (const auto& entry : archive->entries()) {
    if (entry.name == name) {
      return EntryRecords{static_cast<std::size_t>(entry.local_header_offset),
                          static_cast<std::size_t>(entry.central_header_offset)};
    }
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  put_u16(bytes, at, static_cast<std::uint16_t>(value));
  put_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                    (static_cast<std::uint32_t>(bytes[at + 3]) << 24));
}

}  // namespace ridod::content_rules::testing
