// Builders of what discovery reads: Shell Link files, UTF-16 text, Wine
// registry hives, and a whole machine under a temporary folder (a home
// with a native Steam library and a Wine prefix whose drive table, hives,
// launchers, manifests and shortcuts hold Windows paths).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/path_helpers.hpp"
#include "support/temp_dir.hpp"

namespace ridod::discovery::testing {

// Little-endian UTF-16 bytes of UTF-8 text (BMP only, enough for fixtures).
std::string utf16le(std::string_view utf8);

struct LnkShape {
  // LinkInfo local base path and common suffix; none leaves LinkInfo out.
  std::optional<std::string> base_path;
  std::string suffix;
  // Write the paths in LinkInfo's Unicode fields as well (header 0x24).
  bool unicode_link_info = true;
  // ANSI bytes of the base path when `unicode_link_info` is off (already
  // in the code page the test means).
  std::optional<std::string> ansi_base_bytes;
  std::optional<std::string> working_dir;
  bool unicode_strings = true;
  // The network form: a share name instead of a local base path.
  std::optional<std::string> net_name;
  // The header's ForceNoLinkInfo flag: the LinkInfo is written but is to
  // be ignored.
  bool force_no_link_info = false;
};
std::string make_lnk(const LnkShape& shape);

// A home folder under one temporary folder, read with an environment of
// its own (HOME and whatever a test adds), never the process's.
class MachineFixture {
public:
  MachineFixture();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path prefix() const { return home() / ".wine"; }
  std::filesystem::path drive_c() const { return prefix() / "drive_c"; }
  // The second fixed drive, D: in the prefix.
  std::filesystem::path drive_d() const { return root() / "mnt" / "fixed"; }
  std::filesystem::path native_steam() const { return home() / ".local" / "share" / "Steam"; }
  std::filesystem::path wine_steam() const { return drive_c() / "Program Files (x86)" / "Steam"; }

  // The environment the machine is read with (HOME and nothing else).
  std::map<std::string, std::string> environment;
  std::shared_ptr<const DiscoveryMachine> machine() const;

  void write(const std::filesystem::path& path, std::string_view bytes) const { ridod::testing::write_bytes(path, bytes); }

private:
  ridod::testing::TempDir dir_;
};

}  // namespace ridod::discovery::testing
