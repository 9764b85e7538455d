/*
 * Reads a launch target from JSON, judges whether it may be opened, and opens it either through
 * the desktop's address opener or as a child process. open_launch_target tests store addresses
 * again before handing them on, but an executable's extension, arguments and location are tested
 * in check_launch_target_allowed, which therefore has to run first. The two outside effects go
 * through LaunchPorts, while files are read directly from disk. Failures travel back as text, and
 * those met while opening are worded for the player.
 */
#include "commands/launch/launch_target.hpp"

#include <algorithm>
#include <array>

#include "discovery/path_helpers.hpp"
#include "platform/fs.hpp"

namespace ridod::launch {
namespace {

// The store addresses a launch may open, with the store's name as its
// players know it.
struct StoreAddress {
  std::string_view prefix;
  std::string_view store;
};
constexpr std::array<StoreAddress, 3> store_addresses = {{
    {"steam://rungameid/", "Steam"},
    {"vkplay://play/", "VK Play"},
    {"com.epicgames.launcher://apps/", "Epic Games"},
}};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

// The extension without its dot, lowercased; empty when none.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // extension() keeps its dot: "Game.EXE" gives ".EXE" and then "exe", while a bare trailing dot
  // ends up empty, like no extension at all.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = lower_ascii(c);
  return ext;
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Resolves both paths on disk, then compares them part by part, so "/games/poe2/a.exe" is not
// inside "/games/poe" although the text begins alike. A path that cannot be resolved counts as
// outside.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto real_file = std::filesystem::canonical(file, ec);
  if (ec) return false;
  const auto real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  auto f = real_file.begin();
  for (auto part = real_folder.begin(); part != real_folder.end(); ++part, ++f) {
    if (f == real_file.end() || *f != *part) return false;
  }
  // The folder's parts are used up here; a file path with nothing left is the folder itself, which
  // does not lie inside.
  return f != real_file.end();
}

std::string launch_failure(const IoError& error) {
  return std::string(launch_failed_text) + "，错误码 " + std::to_string(error.os_code().value_or(0));
}

}  // namespace

Result<LaunchTarget, std::string> read_launch_target(const json::Value& value) {
  if (!value.is_object()) return fail(std::string("a launch target is an object"));
  const json::Object& object = value.as_object();
  const json::Value* kind = object.find("kind");
  if (kind == nullptr || !kind->is_string()) return fail(std::string("a launch target names its kind"));
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const json::Value* v = object.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  // The member count includes "kind", so a url target with one extra key misses this branch and
  // reaches the refusal at the end.
  if (kind->as_string() == "url" && object.size() == 2) {
    if (const auto* url = text_of("url")) return LaunchTarget{UrlTarget{*url}};
  } else if (kind->as_string() == "shortcut" && object.size() == 2) {
    if (const auto* path = text_of("path")) return LaunchTarget{ShortcutTarget{*path}};
  } else if (kind->as_string() == "exe" && object.size() == 3) {
    const auto* exe = text_of("exe");
    const json::Value* args = object.find("args");
    if (exe != nullptr && args != nullptr && args->is_array()) {
      ExeTarget target{*exe, {}};
      for (const json::Value& a : args->as_array()) {
        // One argument of another type refuses the whole target, so a program is not started with
        // part of its arguments.
        if (!a.is_string()) return fail(std::string("launch arguments are texts"));
        target.args.push_back(a.as_string());
      }
      return LaunchTarget{std::move(target)};
    }
  }
  return fail(std::string("the launch target is not one this program knows"));
}

bool is_store_launcher_address(std::string_view address) {
  return std::any_of(store_addresses.begin(), store_addresses.end(),
                     [&](const StoreAddress& store) { return starts_with_nocase(address, store.prefix); });
}

std::string store_unanswered_text(std::string_view address) {
  const auto* store = std::find_if(store_addresses.begin(), store_addresses.end(),
                                   [&](const StoreAddress& s) { return starts_with_nocase(address, s.prefix); });
  if (store == store_addresses.end()) return std::string(unusable_target_text);
  const std::string name(store->store);
  return std::string(launch_failed_text) + "：这台电脑上没有程序接手 " + name + " 的启动链接。请确认 " + name +
         " 已经安装并正在运行。";
}

Result<void, std::string> check_launch_target_allowed(const LaunchTarget& target,
                                                      const std::optional<std::filesystem::path>& install_folder) {
  const bool allowed = std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, UrlTarget>) {
          return is_store_launcher_address(t.url);
        } else if constexpr (std::is_same_v<T, ShortcutTarget>) {
          const std::filesystem::path path(t.path);
          const std::string ext = lower_extension(path);
          // A ".lnk" passes here yet is refused in open_launch_target, so a pass does not promise
          // that the target opens.
          return (ext == "url" || ext == "lnk") && names_regular_file(path);
        } else {
          const std::filesystem::path path(t.exe);
          if (lower_extension(path) != "exe" || !names_regular_file(path)) return false;
          if (std::any_of(t.args.begin(), t.args.end(),
                          [](const std::string& a) { return a.find('"') != std::string::npos; })) {
            return false;
          }
          // Containment comes last and applies only when a folder was given; the test before ||
          // also guards the dereference.
          return !install_folder || lies_inside(path, *install_folder);
        }
      },
      target);
  if (!allowed) return fail(std::string(unusable_target_text));
  return ok;
}

ImageKind read_image_kind(const std::filesystem::path& exe) {
  auto file = platform::File::open(exe, {.mode = platform::OpenMode::read});
  // A file that cannot be opened counts as native, so no error is raised here; a failure, if there
  // is one, comes from starting it.
  if (!file) return ImageKind::native;
  std::array<char, 2> head{};
  auto n = file->read(std::span<std::byte>(reinterpret_cast<std::byte*>(head.data()), head.size()));
  if (!n || *n != 2) return ImageKind::native;
  return head[0] == 'M' && head[1] == 'Z' ? ImageKind::windows : ImageKind::native;
}

namespace {

bool is_wine_prefix_folder(const std::filesystem::path& folder) {
  for (const char* made_by_wine : {"system.reg", "dosdevices"}) {
    if (platform::metadata_no_follow(folder / made_by_wine)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> enclosing_wine_prefix(const std::filesystem::path& exe) {
  // Climbs from the program's folder towards the root: "/p/drive_c/Games/a.exe" tries "Games",
  // then "drive_c", and answers "/p" if that is a prefix. The root has no relative part, which
  // ends the loop; its parent is itself, so the climb would otherwise go on forever.
  for (std::filesystem::path folder = exe.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.filename() == "drive_c" && is_wine_prefix_folder(folder.parent_path())) return folder.parent_path();
  }
  return std::nullopt;
}

platform::ChildCommand build_start_command(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                           ImageKind kind, const std::filesystem::path& wine_prefix) {
  platform::ChildCommand command;
  command.working_folder = exe.parent_path();
  if (kind == ImageKind::windows) {
    command.program = "wine";
    // Wine takes its first argument as the program to run, so the path has to precede the target's
    // own arguments.
    command.arguments.push_back(exe.string());
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.environment.emplace_back("WINEPREFIX", wine_prefix.string());
  } else {
    command.program = exe;
    command.arguments = args;
  }
  return command;
}

std::optional<std::string> read_internet_shortcut_address(std::string_view text) {
  bool in_section = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline makes find return npos, which min cuts back to the text's
    // length.
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("[")) {
      // The header is 18 characters long, so the size test demands exactly that line; another
      // section's header switches the flag off again.
      in_section = starts_with_nocase(line, "[InternetShortcut]") && line.size() == 18;
    } else if (in_section && starts_with_nocase(line, "URL=")) {
      return std::string(line.substr(4));
    }
  }
  return std::nullopt;
}

LaunchPorts desktop_launch_ports() {
  return LaunchPorts{platform::gio_address_opener(),
                     [](const platform::ChildCommand& command) { return platform::start_child(command); }};
}

Result<platform::ProcessHandle, std::string> start_executable(const ExeTarget& target, LaunchPorts& ports) {
  const std::filesystem::path exe(target.exe);
  const ImageKind kind = read_image_kind(exe);
  const auto prefix = enclosing_wine_prefix(exe).value_or(platform::default_wine_prefix());
  auto started = ports.start_child(build_start_command(exe, target.args, kind, prefix));
  if (!started) return fail(launch_failure(started.error()));
  return std::move(*started);
}

Result<void, std::string> open_launch_target(const LaunchTarget& target, LaunchPorts& ports) {
  const auto open_address = [&](const std::string& address) -> Result<void, std::string> {
    // Both callers check the store prefix before this, so the failure text can name the store.
    if (!ports.opener->open_address(address)) return fail(store_unanswered_text(address));
    return ok;
  };
  if (const auto* url = std::get_if<UrlTarget>(&target)) {
    if (!is_store_launcher_address(url->url)) return fail(std::string(unusable_target_text));
    return open_address(url->url);
  }
  if (const auto* shortcut = std::get_if<ShortcutTarget>(&target)) {
    if (lower_extension(shortcut->path) != "url") return fail(std::string(unusable_target_text));
    // Read as every outside file is: bounded, and never through a link.
    auto text = discovery::read_file_bytes_capped(shortcut->path, internet_shortcut_cap, discovery::LinkPolicy::refuse);
    if (!text) return fail(std::string(unusable_target_text));
    // A shortcut file is outside input: only the store addresses it may
    // name are opened, never a file or a program it points at.
    auto address = read_internet_shortcut_address(*text);
    if (!address || !is_store_launcher_address(*address)) return fail(std::string(unusable_target_text));
    return open_address(*address);
  }
  auto started = start_executable(std::get<ExeTarget>(target), ports);
  if (!started) return fail(std::move(started).error());
  // The process handle is dropped here; a caller that has to follow the process uses
  // start_executable.
  return ok;
}

}  // namespace ridod::launch
