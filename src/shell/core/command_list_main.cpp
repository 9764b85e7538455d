// ridod_command_list [file]: writes the list of commands not built yet
// (docs/commands-not-built.md) to the file, or to standard output.
#include <cstdio>
#include <string>

#include "core/fs/durable_write.hpp"
#include "shell/core/command_wiring.hpp"

int main(int argc, char** argv) {
  const std::string text = ridod::shell::not_built_commands_markdown();
  if (argc < 2) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  auto written = ridod::fs::write_file_atomically(argv[1], text);
  if (!written) {
    std::fprintf(stderr, "ridod_command_list: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}
