// The calling web view of a command as the block hosts see it: its label
// and, when the shell could read it, the origin of the frame that called.
// Every shell library that hands a page's call to a block host converts
// the caller here, so the hosts' origin checks all see the same form.
#pragma once

#include "blocks/permit/preview.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

inline blocks::CallerView block_caller_view(const shell::CallerInfo& caller) {
  blocks::CallerView view;
  view.label = caller.label;
  if (!caller.frame_origin.empty()) view.origin = caller.frame_origin;
  return view;
}

}  // namespace ridod::program
