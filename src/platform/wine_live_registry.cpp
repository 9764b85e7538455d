#include "platform/wine_live_registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/private_temp_folder.hpp"

namespace ridod::platform {
namespace {

std::string_view export_root_name(RegistryRoot root) {
  return root == RegistryRoot::current_user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

struct HeldView {
  LiveViewStamp stamp;
  // None: the export failed, and the files are read until the next one.
  std::shared_ptr<const std::vector<RegistryKeyRecord>> records;
};

struct PrefixView {
  std::atomic<std::uint64_t> writes{0};
  // Held while a view is judged and taken: readers that come meanwhile
  // wait and share the export instead of starting their own.
  std::mutex taking;
  std::optional<HeldView> held;
};

std::mutex views_guard;
std::atomic<std::uint64_t> exports_started{0};

// One entry per prefix folder, however the caller spells it.
std::shared_ptr<PrefixView> view_of(const std::filesystem::path& prefix) {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(prefix, ec);
  if (ec) folder = prefix.lexically_normal();
  static std::map<std::filesystem::path, std::shared_ptr<PrefixView>> views;
  const std::lock_guard lock(views_guard);
  auto& view = views[folder];
  if (!view) view = std::make_shared<PrefixView>();
  return view;
}

}  // namespace

LiveViewVerdict judge_live_view(const std::optional<LiveViewStamp>& held,
                                const std::optional<WineServerIdentity>& server,
                                std::chrono::steady_clock::time_point now, std::uint64_t writes) {
  if (!server) return LiveViewVerdict::hive_files;
  if (!held || held->server != *server || held->writes != writes) return LiveViewVerdict::refresh;
  if (now < held->taken || now - held->taken >= live_view_max_age) return LiveViewVerdict::refresh;
  return LiveViewVerdict::keep;
}

std::optional<std::vector<RegistryKeyRecord>> read_live_registry_key(const std::filesystem::path& prefix,
                                                                     RegistryRoot root, std::string_view subkey,
                                                                     std::chrono::milliseconds time_limit) {
  // A quote or a control character would change how reg reads its command
  // line; no registry key this program asks for holds one.
  if (subkey.empty() || std::any_of(subkey.begin(), subkey.end(), [](char c) {
        return c == '"' || static_cast<unsigned char>(c) < 0x20;
      }))
    return std::nullopt;
  // Wine writes the export by its name: a folder another user could
  // rename or replace would let that user have the player's Wine write
  // through a link of its own, or hand over records of its own.
  auto folder = PrivateTempFolder::make("ridod-registry-");
  if (!folder) return std::nullopt;
  const auto file = folder->path() / "export.reg";
  const auto windows_file = wine_windows_path(prefix, file);
  if (!windows_file) return std::nullopt;
  ChildCommand command;
  command.program = "wine";
  command.arguments = {"reg", "export", std::string(export_root_name(root)) + "\\" + std::string(subkey), *windows_file, "/y"};
  command.working_folder = folder->path();
  command.environment = {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}};
  command.streams = StandardStreams::null_device;
  auto child = start_child(command);
  if (!child) return std::nullopt;
  auto ended = child->wait_for_exit(time_limit);
  if (!ended || !*ended) {
    (void)child->terminate();
    (void)child->wait_for_exit(std::chrono::seconds(5));
    return std::nullopt;
  }
  if (child->exit_code() != 0) return std::nullopt;
  auto opened = File::open(file, OpenOptions{.no_follow = true});
  if (!opened) return std::nullopt;
  auto status = opened->metadata();
  if (!status || !status->is_regular() || status->size > registry_hive_cap) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(status->size) + 1, '\0');
  auto count = opened->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!count || *count > registry_hive_cap) return std::nullopt;
  bytes.resize(*count);
  return parse_registry_export(bytes, root);
}

std::shared_ptr<const std::vector<RegistryKeyRecord>> live_uninstall_records(const std::filesystem::path& prefix) {
  // No server: nothing to wait for, the files are whole.
  const auto server = find_wine_server(prefix);
  if (!server) return nullptr;
  const auto view = view_of(prefix);
  const std::lock_guard taking(view->taking);
  const auto now = std::chrono::steady_clock::now();
  // Read before the export starts: a write noted while it runs makes the
  // view stale at once.
  const std::uint64_t writes = view->writes.load();
  const std::optional<LiveViewStamp> held = view->held ? std::optional(view->held->stamp) : std::nullopt;
  switch (judge_live_view(held, server, now, writes)) {
    case LiveViewVerdict::hive_files:
      return nullptr;
    case LiveViewVerdict::keep:
      return view->held->records;
    case LiveViewVerdict::refresh:
      break;
  }
  exports_started.fetch_add(1);
  auto records = read_live_registry_key(prefix, RegistryRoot::current_user, live_uninstall_subtree,
                                        live_export_time_limit);
  view->held = HeldView{LiveViewStamp{*server, now, writes},
                        records ? std::make_shared<const std::vector<RegistryKeyRecord>>(std::move(*records))
                                : nullptr};
  return view->held->records;
}

void note_prefix_registry_written(const std::filesystem::path& prefix) { view_of(prefix)->writes.fetch_add(1); }

std::uint64_t live_registry_exports_started() { return exports_started.load(); }

}  // namespace ridod::platform
