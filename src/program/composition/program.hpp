// The program the desktop shell hosts: one `compose_<feature>` per feature,
// in the order the program has always started them.
//
// This is the one place that names every feature. Each feature's own
// folder (`src/program/<feature>/`) registers its commands, starts its
// services and fills the seams its services take; this unit only calls
// them, at the shell's fixed points: when the program opens (the states
// every feature shares), when the lifecycle is built (the exit's report
// steps and the tools' gate), at command registration (checked against the
// command wiring table), at each setup step, and at the exit.
#pragma once

#include <memory>
#include <optional>

#include "platform/entry_modes.hpp"
#include "program/context/context.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::program {

class Program final : public shell::HostedProgram {
public:
  Program() = default;
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void open(std::shared_ptr<shell::ShellHostCell> shell, async::Runtime& runtime,
            shell::Dispatcher& dispatcher) override;
  shell::ProgramExitParts exit_parts() override;
  bool register_commands() override;
  void fill_setup_steps(shell::AppSetupSteps& steps) override;
  void stop() override;
  bool handle_reserved_command(const shell::CommandCall& call) override;
  void on_main_window_event(bool focus_gained) override;
  shell::BlockSchemeAnswer answer_block_request(std::string_view method, std::string_view uri,
                                                std::optional<std::string_view> fetch_dest,
                                                std::optional<std::string_view> accept) override;
  bool block_frame_navigation_allowed(std::string_view uri) const override;
  void on_tray_tool_choice(std::string_view tool_id, bool quit) override;

  // The context, for tests of the composition (none before `open`).
  ProgramContext* context() { return ctx_ ? &*ctx_ : nullptr; }

private:
  // The block foundation and the hosts that start on what it opened.
  void start_block_foundation();

  // The program's own folders as the file layer knows them while the
  // program runs.
  std::optional<platform::ScopedOwnFolders> own_folders_;
  std::optional<ProgramContext> ctx_;
  shell::ProgramExitParts exit_parts_;
  bool stopped_ = false;
};

// The program `main` hands the shell.
std::unique_ptr<Program> make_program();

}  // namespace ridod::program
