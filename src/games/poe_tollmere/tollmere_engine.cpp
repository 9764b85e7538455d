/*
 * Puts changed game files into a client by writing new bundles and then a new index that names
 * them, and can bring the earlier index back. Each public operation runs inside a guard, checks
 * its target, then calls a steps function that reads the index once and does all later work on
 * those bytes. Both kinds of change end in one commit, whose order of writes makes an interruption
 * recoverable. A small digest file beside the kept index links the operations: it decides whether
 * the index in place counts as ours, both when committing and when restoring.
 */
#include "games/poe_tollmere/tollmere_engine.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "core/zip/reader.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "games/poe_bundle/patch_writer.hpp"
#include "platform/fs.hpp"

namespace ridod::tollmere {
namespace {

namespace stdfs = std::filesystem;
namespace pb = poe_bundle;

// The error is a finished sentence, passed up unchanged until answer() hands it to the message
// sink.
template <class T>
using Step = Result<T, std::string>;

constexpr std::string_view tollmere_languages_path = "Data/Languages.dat";
constexpr std::string_view tollmere_index_name = "_.index.bin";
constexpr std::string_view tollmere_bundles_folder = "Bundles2";

// The client folder around an index target, and what its index holds now.
struct IndexedClient {
  stdfs::path root;
  stdfs::path index;
  stdfs::path engine_folder;
  // The digest is taken from exactly these bytes, so it names the index the patch was built from,
  // even if the file on disk changes meanwhile.
  pb::Bytes raw_index;
  std::string raw_digest;
};

enum class TargetState { present, missing };

// Only a definite "not found" counts as missing. Any other failure, such as a denied permission,
// counts as present, so the later read reports the real cause instead of the file being treated as
// absent.
TargetState target_state(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  if (!status && status.error().kind() == IoErrorKind::not_found) return TargetState::missing;
  return TargetState::present;
}

// Compares the last two path components only, and exactly: "X/Bundles2/_.index.bin" passes,
// "X/_.index.bin" does not. open_client relies on this when it goes two levels up to find the
// client folder.
bool is_index_target(const stdfs::path& target) {
  return target.filename() == tollmere_index_name && target.parent_path().filename() == tollmere_bundles_folder;
}

// A regular file of the engine folder, never through a link.
Step<pb::Bytes> read_capped(const stdfs::path& path, std::uint64_t cap) {
  auto status = platform::metadata_no_follow(path);
  if (!status) return fail("cannot read " + path.string() + ": " + status.error().display());
  // The metadata describes the link itself, so a symbolic link fails this test even when it points
  // to a regular file.
  if (!status->is_regular()) return fail(path.string() + " is not a regular file");
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail("cannot open " + path.string() + ": " + file.error().display());
  pb::FileSource source(std::move(*file));
  auto length = source.length();
  if (!length) return fail("cannot read " + path.string() + ": " + length.error().display());
  // Checked before the buffer is made, so an oversized file cannot decide how much memory is
  // requested.
  if (*length > cap) return fail(path.string() + " is larger than an index may be");
  auto bytes = pb::zeroed_buffer(*length);
  if (!bytes) return fail(bytes.error().display());
  if (auto read = source.read_exact(*bytes); !read) return fail("cannot read " + path.string() + ": " + read.error().display());
  return std::move(*bytes);
}

// Gathers everything the steps need in one pass. The paths are built from the root that ClientRoot
// reports, not from the target text, so the reads and the later writes share one base.
Step<IndexedClient> open_client(const stdfs::path& target) {
  IndexedClient client;
  auto root = pb::ClientRoot::open(target.parent_path().parent_path(), pb::poe1_read_limits);
  if (!root) return fail("cannot open the client folder: " + root.error().display());
  client.root = root->root;
  client.index = client.root / std::string(pb::index_path);
  client.engine_folder = client.root / std::string(tollmere_bundles_folder) / std::string(engine_folder_name);
  auto file = pb::open_under_client_root(*root, pb::index_path);
  if (!file) return fail("cannot open the index: " + file.error().display());
  pb::FileSource source(std::move(*file));
  auto length = source.length();
  if (!length) return fail("cannot read the index: " + length.error().display());
  if (*length > pb::poe1_read_limits.max_read_len) return fail("the index is larger than an index may be");
  auto bytes = pb::zeroed_buffer(*length);
  if (!bytes) return fail(bytes.error().display());
  if (auto read = source.read_exact(*bytes); !read) return fail("cannot read the index: " + read.error().display());
  client.raw_index = std::move(*bytes);
  client.raw_digest = crypto::sha256_hex(pb::ByteView(client.raw_index));
  return client;
}

// The client as the bundle library sees it, its index served from the
// bytes already read, so every step works on the same index.
pb::StagedClientView staged_view(const IndexedClient& client) {
  pb::StagedClientView view;
  view.root = client.root;
  // The staged entry is keyed by the index's own relative path. Callers can therefore present
  // another index by changing raw_index alone, as the restore does to test the kept copy.
  view.staged.emplace(std::string(pb::index_path), client.raw_index);
  view.limits = pb::poe1_read_limits;
  return view;
}

// The digests of the indexes this engine wrote, one per line; none when
// the file is missing.
Step<std::set<std::string>> read_written_digests(const IndexedClient& client) {
  const stdfs::path path = client.engine_folder / std::string(written_digests_name);
  // A first run has no digest file, and the empty set then makes every index count as not ours.
  if (target_state(path) == TargetState::missing) return std::set<std::string>{};
  // The cap is ample: a SHA-256 in hex is 64 characters, so the two lines a commit writes take 130
  // bytes.
  auto bytes = RIDOD_TRY(read_capped(path, 65'536));
  std::set<std::string> digests;
  std::string line;
  for (std::uint8_t byte : bytes) {
    if (byte == '\n') {
      if (!line.empty()) digests.insert(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  // A last line without a newline still counts, and empty lines are dropped: "a\n\nb" gives {a,
  // b}.
  if (!line.empty()) digests.insert(line);
  return digests;
}

Step<void> write_durably(const stdfs::path& path, pb::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = fs::write_file_atomically(path, text);
  if (!written) return fail("cannot write " + path.string() + ": " + written.error().display());
  return ok;
}

// Replaces the whole list instead of adding to it, so digests of earlier indexes drop out with
// each commit.
Step<void> write_digests(const IndexedClient& client, const std::vector<std::string>& digests) {
  std::string text;
  for (const auto& digest : digests) text += digest + "\n";
  const stdfs::path path = client.engine_folder / std::string(written_digests_name);
  auto written = fs::write_file_atomically(path, text);
  if (!written) return fail("cannot write " + path.string() + ": " + written.error().display());
  return ok;
}

// Writes a finished patch: the original kept, the written digests naming
// the old and the new index, the new bundles, then the index in one move.
Step<void> commit_patch(const IndexedClient& client, const pb::PatchOutput& output) {
  auto written = RIDOD_TRY(read_written_digests(client));
  const stdfs::path original = client.engine_folder / std::string(original_index_name);
  // Both conditions are needed. A listed digest without the kept file would leave nothing to
  // restore, and a kept file without the digest belongs to an index that has since been replaced.
  const bool ours = written.contains(client.raw_digest) && target_state(original) == TargetState::present;
  if (!ours) RIDOD_TRY_VOID(write_durably(original, client.raw_index));
  const std::string new_digest = crypto::sha256_hex(pb::ByteView(output.index_bytes));
  // Must come before the index is replaced. If only the old digest were listed, a stop right after
  // the move would leave our index unrecognised, and the next change would overwrite the kept
  // original with it.
  RIDOD_TRY_VOID(write_digests(client, {client.raw_digest, new_digest}));
  platform::crash_point(crash_points::original_kept);
  for (const auto& bundle : output.bundle_files) {
    RIDOD_TRY_VOID(write_durably(client.root / bundle.relative_path, bundle.bytes));
    platform::crash_point(crash_points::bundle_written);
  }
  // Comes after the loop because this index names the bundles written there; an earlier move could
  // leave it pointing at files that do not exist yet.
  RIDOD_TRY_VOID(write_durably(client.index, output.index_bytes));
  platform::crash_point(crash_points::index_written);
  // The old index is no longer in place; a failure here only leaves its
  // digest among ours a little longer.
  (void)write_digests(client, {new_digest});
  return ok;
}

// The codec is passed by reference, and both callers declare it before the writer so that it
// outlives it.
Step<pb::PatchWriter> open_writer(const IndexedClient& client, const pb::ChunkCodec& codec) {
  auto writer = pb::open_source_index(staged_view(client), codec, pb::patch_chunk_size, pb::patch_output_limit,
                                      pb::poe1_read_limits);
  if (!writer) return fail("cannot read the index: " + writer.error().display());
  return std::move(*writer);
}

// Takes the writer by value and consumes it, so callers move theirs in and must not use it
// afterwards.
Step<pb::PatchOutput> finish(pb::PatchWriter writer) {
  auto output = std::move(writer).finish_patch();
  if (!output) return fail("cannot write the patch: " + output.error().display());
  return std::move(*output);
}

Step<std::int32_t> apply_steps(const stdfs::path& target) {
  auto client = RIDOD_TRY(open_client(target));
  auto index = pb::load_bundle_index(staged_view(client));
  if (!index) return fail("cannot read the index: " + index.error().display());
  auto languages = pb::read_virtual_file(*index, tollmere_languages_path);
  if (!languages) return fail("cannot read the Languages table: " + languages.error().display());
  // Two layers are checked: the outer result fails when reading goes wrong, while an empty inner
  // value means the index has no such file.
  if (!*languages) return fail("the client has no Languages table");
  auto patched = pb::patch_languages_french_slot(**languages);
  if (!patched) return fail("cannot change the Languages table: " + patched.error().display());
  // Leaves before a writer exists, so repeating the apply on an exchanged table writes no bundle
  // and keeps the digests as they are.
  if (!patched->changed) return code_ok;
  const auto codec = pb::mermaid_level5_codec();
  auto writer = RIDOD_TRY(open_writer(client, codec));
  if (auto replaced = writer.replace_virtual_file(tollmere_languages_path, patched->bytes); !replaced) {
    return fail("cannot place the Languages table: " + replaced.error().display());
  }
  auto output = RIDOD_TRY(finish(std::move(writer)));
  RIDOD_TRY_VOID(commit_patch(client, output));
  return code_ok;
}

Step<std::int32_t> restore_steps(const stdfs::path& target) {
  auto client = RIDOD_TRY(open_client(target));
  auto written = RIDOD_TRY(read_written_digests(client));
  if (!written.contains(client.raw_digest)) return code_ok;  // the index in place is not ours
  const stdfs::path original = client.engine_folder / std::string(original_index_name);
  auto bytes = RIDOD_TRY(read_capped(original, pb::poe1_read_limits.max_read_len));
  IndexedClient restored = client;
  // Only the index bytes are swapped. raw_digest still belongs to the index being replaced, which
  // does no harm because staged_view does not read it.
  restored.raw_index = bytes;
  if (auto readable = pb::load_bundle_index(staged_view(restored)); !readable) {
    return fail("the kept original index is damaged: " + readable.error().display());
  }
  // The kept copy stays until this write has succeeded, so a failure here can be retried. The
  // digest list is removed before the copy: after an interrupted commit it may still name the
  // original, and a listed index without its copy would make the next restore fail.
  RIDOD_TRY_VOID(write_durably(client.index, bytes));
  // The original is in place again: nothing of ours remains to undo.
  (void)fs::remove_file_checked(client.engine_folder / std::string(written_digests_name));
  (void)fs::remove_file_checked(original);
  return code_ok;
}

// Game paths are '/'-separated and relative; anything else names no file
// of the client.
bool names_game_path(std::string_view name) {
  return !name.empty() && name.front() != '/' && pb::check_relative_bundle_path(name).has_value();
}

Step<std::int32_t> patch_steps(const stdfs::path& target, const stdfs::path& package, const MessageSink& messages) {
  auto archive = zip::ZipArchive::open_file(package);
  if (!archive) return fail("cannot open the package: " + archive.error().display());
  auto client = RIDOD_TRY(open_client(target));
  auto index = pb::load_bundle_index(staged_view(client));
  if (!index) return fail("cannot read the index: " + index.error().display());
  const auto codec = pb::mermaid_level5_codec();
  auto writer = RIDOD_TRY(open_writer(client, codec));
  std::int32_t replaced = 0;
  // Holds path hashes, not names, so two spellings with the same hash also count as a repeat.
  // Entries unknown to the index are skipped earlier and may repeat freely.
  std::set<std::uint64_t> seen;
  for (const auto& entry : archive->entries()) {
    if (entry.kind() != zip::EntryKind::file || !names_game_path(entry.name)) continue;
    const std::uint64_t hash = pb::path_hash(entry.name);
    if (!index->files.contains(hash)) continue;
    if (!seen.insert(hash).second) return fail("the package names " + entry.name + " twice");
    // Uses the size the archive declares, so an oversized entry is refused before it is unpacked.
    if (entry.uncompressed_size > writer.output_bundle_limit()) return fail(entry.name + " is too large for a bundle");
    auto content = archive->read_entry(entry.index);
    if (!content) return fail("cannot read " + entry.name + " from the package: " + content.error().display());
    const pb::ByteView bytes(reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    if (auto placed = writer.replace_virtual_file(entry.name, bytes); !placed) {
      return fail("cannot place " + entry.name + ": " + placed.error().display());
    }
    // The count is also the return value, and overflowing it would land among the negative codes.
    if (replaced == INT32_MAX) return fail("the package names too many files");
    ++replaced;
  }
  if (replaced == 0) {
    if (messages) messages("the package names no file of the client");
    return 0;
  }
  auto output = RIDOD_TRY(finish(std::move(writer)));
  RIDOD_TRY_VOID(commit_patch(client, output));
  if (messages) messages("replaced " + std::to_string(replaced) + " files");
  return replaced;
}

// The codes of the target checks every operation starts with, or none.
std::optional<std::int32_t> refuse_target(const stdfs::path& target) {
  if (target_state(target) == TargetState::missing) return code_not_found;
  if (!is_index_target(target)) return code_unsupported;
  return std::nullopt;
}

std::int32_t answer(const Step<std::int32_t>& step, const MessageSink& messages) {
  if (step) return *step;
  if (messages) messages(step.error());
  return code_internal;
}

// Nothing thrown may cross the engine's plain C functions.
template <class Body>
std::int32_t guarded(const MessageSink& messages, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    if (messages) messages(std::string("internal failure: ") + error.what());
  } catch (...) {
    if (messages) messages("internal failure");
  }
  return code_internal;
}

}  // namespace

std::int32_t apply_traditional_chinese(const stdfs::path& target, const MessageSink& messages) {
  return guarded(messages, [&] {
    if (auto refused = refuse_target(target)) return *refused;
    return answer(apply_steps(target), messages);
  });
}

std::int32_t restore_original_index(const stdfs::path& target, const MessageSink& messages) {
  return guarded(messages, [&] {
    if (auto refused = refuse_target(target)) return *refused;
    return answer(restore_steps(target), messages);
  });
}

// The target is checked before the package, so when both are missing the answer is code_not_found.
std::int32_t patch_from_zip(const stdfs::path& target, const stdfs::path& package, const MessageSink& messages) {
  return guarded(messages, [&] {
    if (auto refused = refuse_target(target)) return *refused;
    if (target_state(package) == TargetState::missing) return code_package_not_found;
    return answer(patch_steps(target, package, messages), messages);
  });
}

}  // namespace ridod::tollmere
