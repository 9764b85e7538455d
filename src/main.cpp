// ridod_tidewell: the desktop player centre of Ridod Lanternhall.
//
// Two ways to start: the uninstall preparation mode (no window; it
// answers the installer quit pipe busy while it undoes what the program
// did to the machine, as the package's removal script asks) and the
// normal start, which builds the application context on a thread with a large
// stack and hands the main thread to the desktop shell.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "commands/uninstall_prep/uninstall_steps.hpp"
#include "core/http/test_trust.hpp"
#include "platform/secrets/credential_store.hpp"
#include "platform/system.hpp"
#include "program/composition/program.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "shell/core/app_context.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/core/permissions.hpp"
#include "program/signed_content/session_commands.hpp"
#include "shell/core/start_args.hpp"

namespace {

using ridod::shell::AppContext;

struct ContextBuild {
  std::optional<AppContext> context;
};

// Builds the context on a thread of its own with an 8 MiB stack.
AppContext spawn_context_thread() {
  ContextBuild build;
  auto ran = ridod::platform::run_on_sized_thread(8u << 20, "gen-context", [&build] {
    try {
      build.context.emplace(ridod::shell::build_app_context(ridod::shell::embedded_asset_pack()));
    } catch (...) {
      build.context.reset();
    }
  });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().display().c_str());
    std::exit(101);
  }
  if (!build.context) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*build.context);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ridod::shell::args_from_argv(argc, argv);

  // Test builds only: the local stand-in's CA and host mapping. The copy a
  // tree built for the benchmarks alone makes for their WebDriver session
  // (never a program anyone is given) is driven against the stand-in as a
  // test build is.
#ifdef RIDOD_BENCH_AUTOMATED_COPY
  constexpr auto kind = ridod::http::BuildKind::test;
#else
  const auto kind = ridod::http::built_kind();
#endif
  if (auto trust = ridod::http::install_test_trust_from_environment(kind); !trust) {
    std::fprintf(stderr, "test services refused: %s\n", trust.error().c_str());
    return 2;
  }

  if (ridod::shell::has_uninstall_prep_switch(args)) {
    auto endpoint = ridod::quitwarden::start_uninstall_quit_endpoint();
    if (!endpoint) {
      std::fprintf(stderr, "%s\n", std::string(ridod::quitwarden::uninstall_endpoint_unavailable_line).c_str());
      std::_Exit(18);
    }
    AppContext context = spawn_context_thread();
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    const int code = ridod::uninstall_prep::run_uninstall_preparation(
        context.identifier, rest,
        ridod::platform::CredentialStore::open_keyring_only(std::string(ridod::program::credential_service_name)));
    std::fflush(stderr);
    std::_Exit(code);
  }

  AppContext context = spawn_context_thread();
  for (auto& window : context.windows) {
    if (window.label == ridod::shell::main_label) window.visible = false;
  }
  ridod::shell::ShellOptions options;
  options.args = args;
  options.automation = std::find(args.begin(), args.end(), ridod::shell::automation_switch) != args.end();
  // The program outlives the shell that hosts it.
  auto program = ridod::program::make_program();
  ridod::shell::ShellApp app(std::move(context), std::move(options), *program);
  return app.run();
}
