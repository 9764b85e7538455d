#include "core/fs/owner_only_tree.hpp"

#include <optional>
#include <string>

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"

namespace ridod::fs {
namespace {

// The first free "<n>-<name>" in the aside folder; the move itself refuses
// a name in the way, so a race only costs another number.
Result<std::filesystem::path, IoError> set_entry_aside(const platform::Dir& parent, const std::string& name,
                                                       const platform::Dir& aside) {
  for (std::uint32_t n = 1;; ++n) {
    const std::string target = std::to_string(n) + "-" + name;
    auto moved = platform::rename_no_replace_at(parent, name, aside, target);
    if (moved) return aside.path() / target;
    if (moved.error().os_code() != 183 || n >= 10000) return fail(std::move(moved).error());
  }
}

}  // namespace

EntryStep step_for_entry(const platform::OwnedEntry& entry) noexcept {
  using platform::EntryAccess;
  using platform::FileType;
  if (entry.type == FileType::symlink) return EntryStep::leave;
  if (entry.owner == platform::EntryOwner::another_user) return EntryStep::set_aside;
  const bool open = entry.access == EntryAccess::open_to_others;
  if (entry.type == FileType::directory) return open ? EntryStep::close_and_enter : EntryStep::enter;
  if (entry.link_count > 1) return EntryStep::leave;
  return open ? EntryStep::close : EntryStep::leave;
}

Result<TreeClosing, IoError> close_tree_to_others(const std::filesystem::path& root) {
  RIDOD_TRY_VOID(platform::ensure_private_folder(root));
  TreeClosing closing;
  std::optional<platform::Dir> aside;
  std::vector<std::filesystem::path> folders{root};
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    auto dir = platform::Dir::open(folder);
    if (!dir) {
      // Removed by its owner meanwhile: nothing left to close.
      if (dir.error().is_not_found()) continue;
      return fail(std::move(dir).error());
    }
    auto stream = platform::DirStream::open(*dir);
    if (!stream) return fail(std::move(stream).error());
    std::vector<std::string> names;
    for (;;) {
      auto next = stream->next();
      if (!next) return fail(std::move(next).error());
      if (!*next) break;
      names.push_back(std::move((*next)->name));
    }
    for (const std::string& name : names) {
      if (folder == root && name == left_aside_folder) continue;
      auto entry = platform::owned_entry_at(*dir, name);
      if (!entry) {
        if (entry.error().is_not_found()) continue;
        return fail(std::move(entry).error());
      }
      switch (step_for_entry(*entry)) {
        case EntryStep::leave: break;
        case EntryStep::close:
        case EntryStep::close_and_enter:
          RIDOD_TRY_VOID(platform::close_entry_to_others_at(*dir, name));
          ++closing.closed;
          if (entry->type == platform::FileType::directory) folders.push_back(folder / name);
          break;
        case EntryStep::enter: folders.push_back(folder / name); break;
        case EntryStep::set_aside: {
          if (!aside) {
            RIDOD_TRY_VOID(platform::ensure_private_folder(root / std::string(left_aside_folder)));
            auto opened = platform::Dir::open(root / std::string(left_aside_folder));
            if (!opened) return fail(std::move(opened).error());
            aside.emplace(std::move(*opened));
          }
          auto to = set_entry_aside(*dir, name, *aside);
          if (!to) return fail(std::move(to).error());
          closing.set_aside.push_back({folder / name, std::move(*to)});
          break;
        }
      }
    }
  }
  return closing;
}

OnceClosing close_trees_once(const std::filesystem::path& record, const std::vector<std::filesystem::path>& trees) {
  OnceClosing once;
  if (auto status = platform::metadata_no_follow(record); status && status->is_regular()) {
    once.state = OnceState::done_before;
    return once;
  }
  for (const auto& tree : trees) {
    auto there = platform::metadata_no_follow(tree);
    if (!there && there.error().is_not_found()) continue;
    auto closed = close_tree_to_others(tree);
    if (!closed) {
      once.failures.push_back({tree, closed.error().display()});
      continue;
    }
    once.closed += closed->closed;
    for (auto& aside : closed->set_aside) once.set_aside.push_back(std::move(aside));
  }
  if (!once.failures.empty()) return once;
  if (auto written = write_file_atomically(record, "1\n"); !written) {
    once.failures.push_back({record, written.error().display()});
    return once;
  }
  once.state = OnceState::done_now;
  return once;
}

}  // namespace ridod::fs
