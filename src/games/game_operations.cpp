/*
 * Serialises work on game files with one process-wide lock, and lets one operation at a time run
 * per install through a registry of done signals. game_operation_lock either hands out a copy of
 * the stored receiver or registers a new channel and gives the caller its sending end. Destroying
 * that handle, or assigning over it, ends the operation.
 */
#include "games/game_operations.hpp"

#include <map>
#include <utility>

#include "core/text/path_text.hpp"

namespace ridod::async {
namespace {

using Registry = Mutex<std::map<std::string, WatchReceiver<bool>, std::less<>>>;

// Kept for the life of the process: never destroyed, so that a late
// operation ending during exit still finds it.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

GameFileGuard lock_game_file_operations() {
  static Mutex<>* const game_files = new Mutex<>();
  return game_files->lock_ignoring_poison();
}

std::string game_operation_key(std::string_view game_key, const std::filesystem::path& install_path) {
  std::string key(game_key);
  key += ':';
  key += text::normalize_install_path_for_game(game_key, install_path.native());
  return key;
}

// The registry stays locked from the search to the insertion, so two callers with the same key
// cannot both start.
GameOperationHandle game_operation_lock(std::string_view game_key, const std::filesystem::path& install_path) {
  std::string key = game_operation_key(game_key, install_path);
  auto entries = registry().lock_ignoring_poison();
  if (auto found = entries->find(key); found != entries->end()) {
    return RunningGameOperation{found->second};
  }
  auto [sender, receiver] = watch_channel<bool>(false);
  entries->emplace(key, std::move(receiver));
  return StartedGameOperation(std::move(key), std::move(sender));
}

StartedGameOperation::StartedGameOperation(std::string key, WatchSender<bool> done)
    : key_(std::move(key)), done_(std::move(done)) {}

StartedGameOperation::StartedGameOperation(StartedGameOperation&& other) noexcept
    : key_(std::move(other.key_)), done_(std::move(other.done_)) {
  // A moved-from optional still holds a value, so without this reset the emptied handle would run
  // finish() as well.
  other.done_.reset();
}

StartedGameOperation& StartedGameOperation::operator=(StartedGameOperation&& other) noexcept {
  if (this != &other) {
    finish();
    key_ = std::move(other.key_);
    done_ = std::move(other.done_);
    other.done_.reset();
  }
  return *this;
}

StartedGameOperation::~StartedGameOperation() { finish(); }

void StartedGameOperation::finish() noexcept {
  if (!done_) {
    return;
  }
  {
    // The entry goes before the signal, so that a woken waiter asking again can start its own
    // operation instead of finding the finished one.
    auto entries = registry().lock_ignoring_poison();
    entries->erase(key_);
  }
  // No receiver left: nothing is sent.
  done_->send(true);
  done_.reset();
}

// Taking the handle by value is enough: its destructor runs finish().
void finish_game_operation(StartedGameOperation handle) { (void)handle; }

}  // namespace ridod::async
