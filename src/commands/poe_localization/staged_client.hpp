// The client's bundle index as the localization flows read it, and the
// proof that an installed localization is still what the ledger recorded.
//
// What this unit promises:
// - The index is decoded from the bytes the caller read and digested, never
//   from a second read of the file, so the digest and the index agree.
// - Reader failures get their kind here: the staged view and the index
//   "游戏压缩格式不支持:", the Languages lookup "语言表结构不支持:", a
//   content mismatch "汉化写入校验失败:" (the file's path as detail), an
//   installation the ledger does not account for "旧汉化需要先还原:".
// - `verify_file_record` compares the size before it computes a digest;
//   given a digest computed before (several at once), it compares that.
//   `verify_read_back` holds a written file's read-back to its record the
//   same way: the size and the digest must both be the record's, so a file
//   of the right length with other bytes is refused like one cut short.
// - Nothing here writes anything.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "commands/ledger/ledger_records.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/localization_ledger.hpp"
#include "games/poe_bundle/bundle_index.hpp"

namespace ridod::poe_localization {

using ledger::Payload;
using poe_bundle::BundleIndex;
using poe_bundle::ReadLimits;
using poe_bundle::StagedClientView;

inline constexpr std::string_view languages_path = "Data/Languages.dat";

LocResult<StagedClientView> open_staged_client(const std::filesystem::path& root,
                                               std::map<std::string, Bytes, std::less<>> staged,
                                               const ReadLimits& limits);
LocResult<BundleIndex> load_index_from_bytes(const std::filesystem::path& root, Bytes index_bytes,
                                             const ReadLimits& limits);
LocResult<Bytes> read_languages_bytes(const BundleIndex& index, std::string_view path);
LocResult<void> verify_file_record(ByteView bytes, const Payload& record);
LocResult<void> verify_file_record(ByteView bytes, const Payload& record, std::string_view sha256_hex);
LocResult<void> verify_read_back(const FileDigest& back, const Payload& record);
LocResult<void> verify_installed_localization(const std::filesystem::path& root, const LocalizationLedger& ledger,
                                              const Receipt& receipt, const BundleIndex& index);

}  // namespace ridod::poe_localization
