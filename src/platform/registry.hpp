// The Windows registry as the program reads it on this system: the hive
// files of the configured Wine prefix ("user.reg" for the current user,
// "system.reg" for the machine) with the program's own hives (the folder
// "registry" of the local data folder) laid over them. The Windows programs
// installed in the prefix keep their real state there, so a Steam or
// launcher install that Wine knows is seen as the Windows system would see
// it.
//
// Reading only: keys and value names compare without regard to ASCII case,
// as the Windows registry compares them; string values (REG_SZ and
// REG_EXPAND_SZ, the latter unexpanded) are given as UTF-8. A hive file that
// is missing, over its size cap or not a regular file (a FIFO never blocks
// the read) contributes nothing; a damaged line is skipped, never fatal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::platform {

enum class RegistryRoot : std::uint8_t { current_user, local_machine };

// One key of a hive file: its path as written (backslash separated, below
// the hive's root) and its string values by name ("" is the default value).
struct RegistryKeyRecord {
  std::string path;
  std::vector<std::pair<std::string, std::string>> strings;
};

// The keys of a Wine registry file ("WINE REGISTRY Version 2" text), in file
// order. Values of other types (dword, hex, multi-string) are left out.
std::vector<RegistryKeyRecord> parse_wine_registry_text(std::string_view text);

// Hive files are read up to this size; a larger one is left out.
inline constexpr std::uint64_t registry_hive_cap = 64ull * 1024 * 1024;

class Registry {
public:
  // An empty registry: every read finds nothing.
  Registry() = default;

  // The hives of a Wine prefix and, above them, the program's own hives in
  // `own_hives` ("user.reg", "system.reg"); either folder may be absent.
  // A hive file whose identity, size and modification time are those of
  // its last reading in this process is not read or parsed again.
  static Registry load(const std::optional<std::filesystem::path>& wine_prefix,
                       const std::optional<std::filesystem::path>& own_hives);

  // Lays the keys of one hive file text over what is already held.
  void add_hive_text(RegistryRoot root, std::string_view text);
  // The same with the keys already parsed.
  void add_hive_records(RegistryRoot root, const std::vector<RegistryKeyRecord>& records);

  bool key_exists(RegistryRoot root, std::string_view subkey) const;
  // A string value; none when the key or value is missing or not a string.
  std::optional<std::string> read_string(RegistryRoot root, std::string_view subkey, std::string_view name) const;
  // The names of the direct subkeys of a key, in ascending order of their
  // lowercased names. A subkey that exists only as a parent of deeper keys
  // is listed too.
  std::vector<std::string> list_subkeys(RegistryRoot root, std::string_view subkey) const;

private:
  struct Key {
    std::string name;  // the last component as first written
    std::map<std::string, std::string> strings;  // lowercased name -> value
  };
  // Lowercased full path (with the root's tag in front) -> key.
  std::map<std::string, Key> keys_;
};

}  // namespace ridod::platform
