// The error of every save-store operation. `integrity` is an unsafe,
// malformed or mismatching state; `io` carries the operating-system error;
// `tree` carries the walk's own error.
//
// Log lines name an error by its debug text: the kind's name ("Integrity",
// "MissingPair", "NotCreated", "Unavailable", "GameRunning",
// "SourceChanged", "ScopeChanged") alone, or "Tree(...)" and "Io(...)"
// with the nested error's own debug text in the parentheses. The failures
// of recording, detaching and protecting a pending backup are these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/io_error.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

enum class SaveErrorKind : std::uint8_t {
  integrity,
  missing_pair,
  not_created,
  unavailable,
  game_running,
  source_changed,
  scope_changed,
  tree,
  io,
};

struct SaveError {
  SaveErrorKind kind = SaveErrorKind::integrity;
  std::optional<TreeError> tree;  // with `tree`
  std::optional<IoError> io;      // with `io`
  std::string detail;

  static SaveError of(SaveErrorKind kind, std::string detail = {}) { return SaveError{kind, std::nullopt, std::nullopt, std::move(detail)}; }
  static SaveError of_tree(TreeError error) {
    std::string detail = error.detail;
    return SaveError{SaveErrorKind::tree, std::move(error), std::nullopt, std::move(detail)};
  }
  static SaveError of_io(IoError error, std::string detail = {}) {
    return SaveError{SaveErrorKind::io, std::nullopt, std::move(error), std::move(detail)};
  }
  // A classified failure text: an I/O error of kind "other" carrying it.
  static SaveError of_text(std::string text) {
    return of_io(IoError::custom(IoErrorKind::other, text), text);
  }
};

template <class T>
using SaveResult = Result<T, SaveError>;

// "Integrity", "Changed" or "Io(<the system's error>)".
std::string debug_text(const TreeError& error);
// The kind's name; with `tree` and `io` followed by the nested error's
// debug text in parentheses.
std::string debug_text(const SaveError& error);

}  // namespace ridod::saves
