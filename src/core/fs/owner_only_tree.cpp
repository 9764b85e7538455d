#include "core/fs/owner_only_tree.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/owner_only.hpp"

namespace ridod::fs {
namespace {

constexpr int already_exists_code = 183;
// A name longer than this is refused by the file systems the program meets.
constexpr std::size_t longest_name = 255;
// Enough for a few names in the way (a race, or earlier starts' names);
// never a walk over every number.
constexpr int tries_per_entry = 64;

// `head`, `name` and `tail` joined within the longest name: the name is cut
// (its bytes, from the end) rather than the number and mark around it.
std::string fitted(std::string_view head, std::string_view name, std::string_view tail) {
  const std::size_t room = longest_name - std::min(longest_name, head.size() + tail.size());
  std::string out(head);
  out.append(name.substr(0, room));
  out.append(tail);
  return out;
}

// The numbers of the names set aside: one counter for the walk, started past
// the highest number already in the aside folder, so that each entry takes
// one name where the old way tried every lower number first.
class AsideNames {
public:
  void start_past(const platform::Dir& aside) {
    auto stream = platform::DirStream::open(aside);
    if (!stream) return;
    for (;;) {
      auto next = stream->next();
      if (!next || !*next) return;
      const std::string& name = (*next)->name;
      std::uint64_t number = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
      if (error == std::errc() && end != name.data() && *end == '-' && number >= next_) next_ = number + 1;
    }
  }
  std::uint64_t take() { return next_++; }

private:
  std::uint64_t next_ = 1;
};

// Into the aside folder as "<n>-<name>".
Result<std::filesystem::path, IoError> move_into_aside(const platform::Dir& parent, const std::string& name,
                                                       const platform::Dir& aside, AsideNames& numbers) {
  for (int tried = 0;; ++tried) {
    const std::string target = fitted(std::to_string(numbers.take()) + "-", name, "");
    auto moved = platform::rename_no_replace_at(parent, name, aside, target);
    if (moved) return aside.path() / target;
    if (moved.error().os_code() != already_exists_code || tried + 1 >= tries_per_entry) {
      return fail(std::move(moved).error());
    }
  }
}

// Within its own folder as "<name>.left-aside-<n>": a rename within one
// folder needs no write access to the entry itself, where a move to another
// folder needs it of a folder being moved (its ".." changes), which another
// user's folder made under the usual umask (0755) does not give.
Result<std::filesystem::path, IoError> rename_in_place(const platform::Dir& parent, const std::string& name,
                                                       AsideNames& numbers) {
  for (int tried = 0;; ++tried) {
    const std::string target = fitted("", name, std::string(set_aside_in_place_mark) + std::to_string(numbers.take()));
    auto moved = platform::rename_no_replace_at(parent, name, parent, target);
    if (moved) return parent.path() / target;
    if (moved.error().os_code() != already_exists_code || tried + 1 >= tries_per_entry) {
      return fail(std::move(moved).error());
    }
  }
}

// The aside folder of a walk, made on the first entry that needs it; none
// when it cannot be had (the walk then sets entries aside in place).
struct AsideFolder {
  std::filesystem::path path;
  bool tried = false;
  std::optional<platform::Dir> dir;

  const platform::Dir* get(AsideNames& numbers) {
    if (!tried) {
      tried = true;
      if (platform::ensure_private_folder(path)) {
        if (auto opened = platform::Dir::open(path)) {
          dir.emplace(std::move(*opened));
          numbers.start_past(*dir);
        }
      }
    }
    return dir ? &*dir : nullptr;
  }
};

Result<std::filesystem::path, IoError> set_entry_aside(const platform::Dir& parent, const std::string& name,
                                                       AsideFolder& aside, AsideNames& numbers) {
  if (const platform::Dir* folder = aside.get(numbers)) {
    auto moved = move_into_aside(parent, name, *folder, numbers);
    if (moved || moved.error().is_not_found()) return moved;
  }
  return rename_in_place(parent, name, numbers);
}

}  // namespace

Result<std::filesystem::path, IoError> set_entry_aside_in_place(const platform::Dir& parent, const std::string& name) {
  AsideNames numbers;
  return rename_in_place(parent, name, numbers);
}

bool is_set_aside_in_place(std::string_view name) noexcept {
  const std::size_t mark = name.rfind(set_aside_in_place_mark);
  if (mark == std::string_view::npos) return false;
  const std::string_view digits = name.substr(mark + set_aside_in_place_mark.size());
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

EntryStep step_for_entry(const platform::OwnedEntry& entry) noexcept {
  using platform::EntryAccess;
  using platform::FileType;
  // Another user's link is set aside like any entry of theirs: left in
  // place it turns off for good the feature whose name it holds.
  if (entry.owner == platform::EntryOwner::another_user) return EntryStep::set_aside;
  if (entry.type == FileType::symlink) return EntryStep::leave;
  const bool open = entry.access == EntryAccess::open_to_others;
  if (entry.type == FileType::directory) return open ? EntryStep::close_and_enter : EntryStep::enter;
  if (entry.link_count > 1) return EntryStep::leave;
  return open ? EntryStep::close : EntryStep::leave;
}

Result<TreeClosing, IoError> close_tree_to_others(const std::filesystem::path& root) {
  RIDOD_TRY_VOID(platform::ensure_private_folder(root));
  TreeClosing closing;
  AsideNames numbers;
  AsideFolder aside{root / std::string(left_aside_folder)};
  // An aside folder that is not this user's is set aside in its place before
  // anything else, so that the walk makes its own.
  {
    auto top = RIDOD_TRY(platform::Dir::open(root));
    const std::string name(left_aside_folder);
    if (auto entry = platform::owned_entry_at(top, name);
        entry && entry->owner == platform::EntryOwner::another_user) {
      if (auto to = rename_in_place(top, name, numbers)) {
        closing.set_aside.push_back({root / name, std::move(*to)});
      } else {
        closing.unhandled.push_back({root / name, to.error().display()});
      }
    }
  }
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
      // The walk's own aside folder holds only what was set aside.
      if (folder == root && name == left_aside_folder) continue;
      auto entry = platform::owned_entry_at(*dir, name);
      if (!entry) {
        if (entry.error().is_not_found()) continue;
        closing.unhandled.push_back({folder / name, entry.error().display()});
        continue;
      }
      const EntryStep step = step_for_entry(*entry);
      // Set aside in its place by an earlier walk: already out of the way.
      if (step == EntryStep::set_aside && is_set_aside_in_place(name)) continue;
      switch (step) {
        case EntryStep::leave: break;
        case EntryStep::close:
        case EntryStep::close_and_enter:
          if (auto closed = platform::close_entry_to_others_at(*dir, name); !closed) {
            closing.unhandled.push_back({folder / name, closed.error().display()});
            break;
          }
          ++closing.closed;
          if (entry->type == platform::FileType::directory) folders.push_back(folder / name);
          break;
        case EntryStep::enter: folders.push_back(folder / name); break;
        case EntryStep::set_aside: {
          auto to = set_entry_aside(*dir, name, aside, numbers);
          if (!to) {
            if (!to.error().is_not_found()) closing.unhandled.push_back({folder / name, to.error().display()});
            break;
          }
          closing.set_aside.push_back({folder / name, std::move(*to)});
          break;
        }
      }
    }
  }
  return closing;
}

bool is_own_closing_record(const std::filesystem::path& record) {
  auto folder = platform::Dir::open(record.parent_path());
  if (!folder) return false;
  auto entry = platform::owned_entry_at(*folder, record.filename().string());
  return entry && entry->type == platform::FileType::regular && entry->owner == platform::EntryOwner::current_user;
}

OnceClosing close_trees_once(const std::filesystem::path& record, const std::vector<std::filesystem::path>& trees) {
  OnceClosing once;
  // Only this user's own record counts: in a folder an earlier release left
  // open, another user could write one to turn the closing off for good.
  // Theirs is an entry of another user like any other, set aside by the walk.
  if (is_own_closing_record(record)) {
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
    for (auto& left : closed->unhandled) once.unhandled.push_back(std::move(left));
  }
  if (!once.failures.empty() || !once.unhandled.empty()) return once;
  if (auto written = write_file_atomically(record, "1\n"); !written) {
    once.failures.push_back({record, written.error().display()});
    return once;
  }
  once.state = OnceState::done_now;
  return once;
}

}  // namespace ridod::fs
