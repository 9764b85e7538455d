#include "saves/store/save_error.hpp"

namespace ridod::saves {
namespace {

// The nested I/O error as its own debug text; a tree or save error of
// kind `io` without one says so rather than printing nothing.
std::string save_error_io_debug(const std::optional<IoError>& io) { return io ? io->display() : "no system error"; }

}  // namespace

std::string debug_text(const TreeError& error) {
  switch (error.kind) {
    case TreeErrorKind::integrity: return "Integrity";
    case TreeErrorKind::changed: return "Changed";
    case TreeErrorKind::io: break;
  }
  return "Io(" + save_error_io_debug(error.io) + ")";
}

std::string debug_text(const SaveError& error) {
  switch (error.kind) {
    case SaveErrorKind::integrity: return "Integrity";
    case SaveErrorKind::missing_pair: return "MissingPair";
    case SaveErrorKind::not_created: return "NotCreated";
    case SaveErrorKind::unavailable: return "Unavailable";
    case SaveErrorKind::game_running: return "GameRunning";
    case SaveErrorKind::source_changed: return "SourceChanged";
    case SaveErrorKind::scope_changed: return "ScopeChanged";
    case SaveErrorKind::tree:
      return "Tree(" + (error.tree ? debug_text(*error.tree) : std::string("no walk error")) + ")";
    case SaveErrorKind::io: break;
  }
  return "Io(" + save_error_io_debug(error.io) + ")";
}

}  // namespace ridod::saves
