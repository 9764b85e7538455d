#include "commands/game_runtime/engine/folder_probes.hpp"

#include <utility>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

namespace {

RuntimeStatus blocked_foreign_runtime() {
  RuntimeStatus status;
  status.state = RuntimeState::blocked;
  status.detail.reason = RuntimeBlockReason::foreign_runtime;
  return status;
}

bool is_never_foreign(std::string_view name) {
  if (ascii_iequals(name, "__folder_managed_by_vortex")) return true;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && ascii_iequals(name.substr(dot + 1), "log");
}

// "ue4ss/Mods/mods.txt" is a list of names, no runtime: a restore keeps it
// when the player added lines of their own, and the next placement merges
// its lines in again. Counting it as another runtime would let our own
// restore refuse every later placement.
bool is_kept_mod_list(const stdfs::path& path, std::uint32_t depth) {
  return depth == 2 && ascii_iequals(path.filename().native(), "mods.txt") &&
         ascii_iequals(path.parent_path().filename().native(), "Mods");
}

// Size first, then the digest of at most `cap` bytes.
Result<bool, RuntimeStatus> file_matches(const stdfs::path& target, std::uint64_t size, std::string_view sha256,
                                         std::uint64_t cap) {
  auto status = platform::metadata_follow(target);
  if (!status || status->size != size) return false;
  auto bytes = fs::read_regular_file_capped(target, cap);
  if (!bytes) return fail(std::move(bytes).error());
  return crypto::sha256_hex(*bytes) == sha256;
}

}  // namespace

std::string under_base(std::string_view base, std::string_view relative) {
  if (base.empty()) return std::string(relative);
  return std::string(base) + "/" + std::string(relative);
}

Result<bool, RuntimeStatus> scan_runtime_folder_for_foreign_files(const stdfs::path& root, std::string_view base) {
  auto folder = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss")));
  auto first = platform::metadata_no_follow(folder);
  if (!first) {
    if (first.error().is_not_found()) return false;
    return fail(classify_failure_io_error(std::move(first).error()));
  }
  bool foreign = false;
  std::uint64_t listed = 0;
  std::vector<std::pair<stdfs::path, std::uint32_t>> stack{{folder, 0}};
  while (!stack.empty()) {
    auto [path, depth] = std::move(stack.back());
    stack.pop_back();
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
    auto status = platform::metadata_no_follow(path);
    if (!status) return fail(classify_failure_io_error(std::move(status).error()));
    if (status->is_directory()) {
      if (depth > scan_depth_limit) return fail(blocked_foreign_runtime());
      auto entries = platform::list_directory(path);
      if (!entries) return fail(classify_failure_io_error(std::move(entries).error()));
      for (auto& entry : *entries) {
        if (++listed > scan_entry_limit) return fail(blocked_foreign_runtime());
        stack.emplace_back(path / entry.name, depth + 1);
      }
    } else if (!is_never_foreign(path.filename().native()) && !is_kept_mod_list(path, depth)) {
      foreign = true;
    }
  }
  return foreign;
}

Result<bool, RuntimeStatus> runtime_files_intact(const stdfs::path& root, std::string_view base,
                                                 const std::vector<content_rules::RuntimeFile>& files) {
  if (files.empty()) return false;
  for (const auto& file : files) {
    auto target = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, file.path)));
    if (!RIDOD_TRY(file_matches(target, file.size, file.sha256, file.size))) return false;
  }
  return true;
}

Result<bool, RuntimeStatus> gate_file_matches_record(const GateRecord& gate, const stdfs::path& root,
                                                     std::string_view base) {
  auto target = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, gate.path)));
  return file_matches(target, gate.size, gate.sha256, gate_file_cap);
}

bool owned_gate_file_matches_record(const GateRecord& gate, const stdfs::path& root, std::string_view base) {
  if (!gate.owned) return false;
  auto matches = gate_file_matches_record(gate, root, base);
  return matches && *matches;
}

Result<std::string, RuntimeStatus> read_file_if_present(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  if (!status) {
    // Only a file that is not there reads as an empty list; a passing
    // failure (in use, access denied) must not turn the player's mods.txt
    // into an empty one that a placement then rewrites.
    if (status.error().is_not_found()) return std::string();
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  return fs::read_regular_file_capped(path, mods_txt_cap);
}

}  // namespace ridod::runtime_engine
