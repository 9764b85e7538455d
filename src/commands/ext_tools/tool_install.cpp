#include "commands/ext_tools/tool_install.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "core/transfer/checkpoint.hpp"
#include "platform/bounded_run.hpp"
#include "platform/free_space.hpp"
#include "platform/mounts.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "platform/wine_live_registry.hpp"

namespace ridod::ext_tools {
namespace {

using Clock = std::chrono::steady_clock;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void remove_folder_quietly(const std::filesystem::path& folder) { (void)platform::remove_tree(folder); }

ToolInstallError refusal_error(RegistryRefusal refusal) {
  return ToolInstallError::of(refusal == RegistryRefusal::busy ? InstallErrorKind::busy : InstallErrorKind::paused);
}

std::uint64_t file_length(const std::filesystem::path& path) {
  auto status = platform::metadata_no_follow(path);
  return status && status->is_regular() ? status->size : 0;
}

bool is_pe_file(platform::File& file) {
  std::array<std::byte, 2> head{};
  auto n = file.read_full(head);
  (void)file.seek(0);
  return n && *n == 2 && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
}

struct StepInput {
  content_rules::ToolEntry entry;
  std::filesystem::path installer;
  Clock::time_point verify_started;
  std::uint64_t download_ms = 0;
};

// The blocking installer step: the file check, the install stage, the
// arguments, the run and its confirmation, the two log lines.
Result<void, ToolInstallError> run_installer_step(const InstallHooks& hooks, ToolInstallRegistry& registry,
                                                  ToolInstallTask& task, const StepInput& in) {
  const content_rules::PackageInfo& package = *in.entry.install.package;
  auto checked = verify_installer_file(in.installer, package, in.entry.id, task.stop(), hooks.signer);
  if (!checked) return fail(std::move(checked).error());
  platform::crash_point(crash_install_verified);
  platform::File installer = std::move(*checked);
  if (task.stop_requested()) return fail(ToolInstallError::of(InstallErrorKind::paused));
  if (auto staged = registry.set_install_stage(task, Stage::install); !staged) return fail(refusal_error(staged.error()));
  const std::uint64_t verify_ms = elapsed_ms(in.verify_started);
  task.update_snapshot(Stage::install, package.size, package.size);
  if (hooks.emit_progress) hooks.emit_progress(install_progress_value(in.entry.id, Stage::install, package.size, package.size));
  std::optional<std::string> installed_version;
  if (hooks.read_entry) {
    auto read = hooks.read_entry(in.entry.install.uninstall_key);
    if (!read) return fail(ToolInstallError::of(InstallErrorKind::unavailable));
    if (*read) installed_version = discovery::clean_uninstall_text((*read)->display_version);
  }
  const auto args = installer_arguments(package, installed_version);
  const auto install_started = Clock::now();
  auto code = run_installer_and_confirm(hooks, installer, args, in.entry);
  if (!code) return fail(std::move(code).error());
  if (hooks.log && *code != 0) {
    hooks.log("[ridod-tidewell] tool install warning id=" + in.entry.id + " exit_code=" + std::to_string(*code) +
              " (installed facts verified)");
  }
  if (hooks.log) {
    hooks.log("[ridod-tidewell] tool install id=" + in.entry.id + " version=" + package.version +
              " exit_code=" + std::to_string(*code) + " download_ms=" + std::to_string(in.download_ms) +
              " verify_ms=" + std::to_string(verify_ms) + " install_ms=" + std::to_string(elapsed_ms(install_started)));
  }
  (void)installer.close();
  return ok;
}

}  // namespace

std::filesystem::path tool_download_folder(const std::filesystem::path& data_folder, std::string_view id) {
  return data_folder / "tools" / std::string(id) / "dl";
}

std::string installer_file_name(const content_rules::PackageInfo& package) {
  return "setup-" + lowered(package.sha256) + ".exe";
}

std::uint64_t required_install_space(const std::filesystem::path& folder, const content_rules::PackageInfo& package) {
  const auto paths = transfer::resumable_paths_for(folder, installer_file_name(package));
  std::uint64_t partial = 0;
  if (const auto checkpoint = transfer::read_resume_checkpoint(paths);
      checkpoint && checkpoint->version == lowered(package.sha256) && checkpoint->size == package.size &&
      equals_ignoring_ascii_case(checkpoint->sha256, package.sha256)) {
    auto status = platform::metadata_no_follow(paths.part);
    if (status && status->is_regular()) partial = status->size > package.size ? 0 : status->size;
  }
  const std::uint64_t rest = package.size - partial;
  constexpr std::uint64_t margin = 67108864;
  return rest > std::numeric_limits<std::uint64_t>::max() - margin ? std::numeric_limits<std::uint64_t>::max()
                                                                    : rest + margin;
}

ToolInstallError classify_download_failure(const std::string& text, const std::filesystem::path& folder,
                                           const content_rules::PackageInfo& package,
                                           const std::function<std::optional<std::uint64_t>()>& free_space,
                                           const std::string& drive) {
  if (text.size() >= 21 && text.starts_with(disk_full_prefix)) {
    ToolInstallError error = ToolInstallError::of(InstallErrorKind::disk_full);
    error.drive = drive;
    error.need = required_install_space(folder, package);
    error.free = free_space ? free_space().value_or(0) : 0;
    return error;
  }
  if (text == transfer::text_digest_mismatch || text == transfer::text_bad_size) {
    remove_folder_quietly(folder);
    return ToolInstallError::of(InstallErrorKind::hash_mismatch);
  }
  if (text == transfer::text_paused) return ToolInstallError::of(InstallErrorKind::paused);
  return ToolInstallError::of(InstallErrorKind::download, text);
}

Result<std::int32_t, ToolInstallError> run_installer_program(platform::File& installer,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds time_limit,
                                                             const std::filesystem::path& wine_prefix) {
  platform::BoundedRun run;
  // An installer's code is judged by its whole value (3010, 1602, 1638 and
  // the 0x8007xxxx forms), which Wine alone would cut to eight bits.
  run.host = is_pe_file(installer) ? platform::ProgramHost::wine_whole_exit_code : platform::ProgramHost::native;
  run.arguments = args;
  run.time_limit = time_limit;
  if (run.host != platform::ProgramHost::native) {
    run.environment.emplace_back("WINEPREFIX", wine_prefix.string());
  } else if (auto runnable = platform::allow_owner_to_run(installer); !runnable) {
    ToolInstallError error = ToolInstallError::of(InstallErrorKind::install_failed, runnable.error().display());
    error.code = runnable.error().os_code();
    return fail(std::move(error));
  }
  auto ran = platform::run_program_bounded(installer, run);
  // The confirmation reads the entry it wrote next, from the prefix's
  // server while one runs: the view taken before the run is stale.
  if (run.host != platform::ProgramHost::native) platform::note_prefix_registry_written(wine_prefix);
  if (!ran) {
    ToolInstallError error = ToolInstallError::of(InstallErrorKind::install_failed, ran.error().display());
    error.code = ran.error().os_code();
    return fail(std::move(error));
  }
  switch (ran->end) {
    case platform::RunEnd::timed_out: {
      ToolInstallError error = ToolInstallError::of(InstallErrorKind::install_failed, "installer timeout");
      error.code = 258;
      return fail(std::move(error));
    }
    case platform::RunEnd::output_too_large:
    case platform::RunEnd::signalled:
      // Its group is gone; whatever it installed is judged by the
      // confirmation like any other ending.
      return std::int32_t{1};
    case platform::RunEnd::exited:
      break;
  }
  return static_cast<std::int32_t>(ran->exit_code);
}

Result<std::int32_t, ToolInstallError> run_installer_and_confirm(const InstallHooks& hooks, platform::File& installer,
                                                                const std::vector<std::string>& args,
                                                                const content_rules::ToolEntry& entry) {
  if (!hooks.run_installer) return fail(ToolInstallError::of(InstallErrorKind::install_failed, "no installer runner"));
  const std::int32_t code = RIDOD_TRY(hooks.run_installer(installer, args));
  platform::crash_point(crash_install_ran);
  const std::string& expected = entry.install.package->version;
  const auto exited = Clock::now();
  while (true) {
    if (hooks.locate) {
      const auto found = hooks.locate(entry.install);
      if (found.state == discovery::AppInstallState::installed && found.executable && found.version &&
          *found.version == expected)
        return code;
    }
    if (Clock::now() - exited >= hooks.confirm_window) break;
    std::this_thread::sleep_for(hooks.confirm_interval);
  }
  ToolInstallError error = ToolInstallError::of(InstallErrorKind::install_incomplete);
  error.code = code;
  return fail(std::move(error));
}

Result<content_rules::ToolEntry, ToolInstallError> check_install_request(
    const std::optional<content_rules::ToolEntry>& entry, const std::filesystem::path& data_folder,
    const std::optional<std::string>& resume_sha256) {
  const auto unavailable = ToolInstallError::of(InstallErrorKind::unavailable);
  if (!entry) return fail(unavailable);
  if (!(entry->contract.min <= 1 && entry->contract.max >= 1)) return fail(unavailable);
  if (resume_sha256) {
    if (!entry->install.package || !equals_ignoring_ascii_case(*resume_sha256, entry->install.package->sha256) ||
        !resume_marker_matches(data_folder, *entry))
      return fail(unavailable);
  }
  return *entry;
}

asio::awaitable<InstallOutcome> run_tool_install(async::Runtime& runtime, const InstallHooks& hooks,
                                                 std::shared_ptr<ToolInstallRegistry> registry,
                                                 content_rules::ToolEntry entry, std::filesystem::path data_folder,
                                                 std::shared_ptr<ToolInstallTask> task) {
  if (!entry.install.package) co_return fail(ToolInstallError::of(InstallErrorKind::unavailable));
  const content_rules::PackageInfo package = *entry.install.package;
  const auto marker = resume_marker_path(data_folder, entry.id);
  if (!registry->set_resume_record(*task, ResumeRecord{entry.name, marker, package.sha256}))
    co_return fail(ToolInstallError::of(InstallErrorKind::paused));

  const auto found = hooks.locate ? hooks.locate(entry.install) : discovery::InstallLookup{};
  const InstallMode mode = found.state == discovery::AppInstallState::installed && found.executable
                               ? InstallMode::update
                               : InstallMode::install;
  task->write_snapshot({package.version, mode, 0, package.size, Stage::download});

  const auto folder = tool_download_folder(data_folder, entry.id);
  if (auto made = platform::make_directories(folder); !made)
    co_return fail(ToolInstallError::of(InstallErrorKind::download, made.error().display()));

  const std::string file_name = installer_file_name(package);
  const auto paths = transfer::resumable_paths_for(folder, file_name);
  const std::uint64_t kept = file_length(paths.target) > 0 ? file_length(paths.target) : file_length(paths.part);
  auto report = [hooks, task, id = entry.id](std::uint64_t done, std::uint64_t total) {
    if (done > 0 && done < total) platform::crash_point(crash_install_downloading);
    task->update_snapshot(Stage::download, done, total);
    if (hooks.emit_progress) hooks.emit_progress(install_progress_value(id, Stage::download, done, total));
  };
  report(std::min(kept, package.size), package.size);
  const auto download_started = Clock::now();

  const transfer::DownloadSource source{package.url, lowered(package.sha256), package.size, package.sha256};
  auto downloading = transfer::download_resumable(runtime, folder, file_name, source, hooks.download, task->stop(),
                                                  transfer::ProgressCallback(report));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    auto free_space = [&folder]() -> std::optional<std::uint64_t> {
      std::filesystem::path probe = folder;
      while (!probe.empty() && !platform::metadata_follow(probe)) probe = probe.parent_path();
      auto space = platform::available_space(probe);
      return space ? std::optional<std::uint64_t>(*space) : std::nullopt;
    };
    const auto mount = platform::mount_point_of(folder);
    co_return fail(classify_download_failure(downloaded.error(), folder, package, free_space,
                                             mount ? mount->string() : std::string("/")));
  }
  platform::crash_point(crash_install_downloaded);
  const std::uint64_t download_ms = elapsed_ms(download_started);
  if (!registry->set_install_stage(*task, Stage::verify)) co_return fail(ToolInstallError::of(InstallErrorKind::paused));
  task->update_snapshot(Stage::verify, package.size, package.size);
  if (hooks.emit_progress) hooks.emit_progress(install_progress_value(entry.id, Stage::verify, package.size, package.size));

  std::optional<Result<void, ToolInstallError>> stepped;
  try {
    auto step = async::run_blocking(runtime, [&hooks, registry, task, input = StepInput{entry, *downloaded, Clock::now(), download_ms}] {
      return run_installer_step(hooks, *registry, *task, input);
    });
    stepped.emplace(co_await std::move(step));
  } catch (const std::exception& e) {
    co_return fail(ToolInstallError::of(InstallErrorKind::download, e.what()));
  }
  if (!*stepped) {
    const ToolInstallError error = stepped->error();
    if (error.kind == InstallErrorKind::hash_mismatch || error.kind == InstallErrorKind::bad_signature)
      remove_folder_quietly(folder);
    co_return fail(error);
  }
  platform::crash_point(crash_install_confirmed);
  (void)platform::remove_file(marker);
  platform::crash_point(crash_install_marker_removed);
  if (!platform::remove_tree(folder) && hooks.log)
    hooks.log("[ridod-tidewell] tool install cache cleanup deferred id=" + entry.id);
  co_return package.version;
}

}  // namespace ridod::ext_tools
