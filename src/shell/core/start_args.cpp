/*
 * Finds the start-up switches in the argument list and derives from them whether the main window
 * is shown.
 */
#include "shell/core/start_args.hpp"

#include <algorithm>

namespace ridod::shell {

bool has_uninstall_prep_switch(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == uninstall_prep_switch; });
}

bool has_minimized_switch(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == minimized_switch; });
}

bool has_open_request(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return std::string_view(a).starts_with(open_request_prefix); });
}

// "--minimized" alone gives false; together with an argument such as "--ridod-open=x" it gives
// true, in either order.
bool should_show_main_window(std::span<const std::string> args, bool exiting) {
  if (exiting) return false;
  if (!has_minimized_switch(args)) return true;
  return has_open_request(args);
}

std::vector<std::string> args_from_argv(int argc, char** argv) {
  std::vector<std::string> args;
  // The program path at index 0 is kept, and a null entry becomes an empty string so that
  // positions do not shift.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace ridod::shell
