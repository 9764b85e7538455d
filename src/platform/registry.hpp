// The Windows registry as the program reads it on this system: the hive
// files of the configured Wine prefix ("user.reg" for the current user,
// "system.reg" for the machine) with the program's own hives (the folder
// "registry" of the local data folder) laid over them. The Windows programs
// installed in the prefix keep their real state there, so a Steam or
// launcher install that Wine knows is seen as the Windows system would see
// it. While the prefix's Wine server runs (another Windows program keeps it
// alive) the registry lives in the server and reaches the hive files only
// when it saves; a load that asks for it takes the prefix's uninstall
// entries from the running server instead (platform/wine_live_registry.hpp).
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

#include "core/base/result.hpp"

namespace ridod::platform {

enum class RegistryRoot : std::uint8_t { current_user, local_machine };

// A value that is not a string, as a Wine hive writes it: "dword:" and
// eight hexadecimal digits (REG_DWORD), or "hex:" / "hex(<type>):" and
// comma-separated bytes (REG_DWORD_BIG_ENDIAN is type 5).
struct RegistryRawValue {
  std::uint32_t type = 0;
  std::string bytes;
  // The hex list went on to another line (a value too long for a DWORD).
  bool continued = false;
  friend bool operator==(const RegistryRawValue&, const RegistryRawValue&) = default;
};
inline constexpr std::uint32_t registry_type_dword = 4;
inline constexpr std::uint32_t registry_type_dword_big_endian = 5;

// One key of a hive file: its path as written (backslash separated, below
// the hive's root), its string values by name ("" is the default value) and
// its other values.
struct RegistryKeyRecord {
  std::string path;
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, RegistryRawValue>> others = {};
};

// Why a DWORD could not be read: the value has another type, or a DWORD
// type with other than four bytes.
enum class RegistryDwordError : std::uint8_t { wrong_type, invalid_data };

// The keys of a Wine registry file ("WINE REGISTRY Version 2" text), in file
// order. Multi-line hex values keep only their first line's bytes.
std::vector<RegistryKeyRecord> parse_wine_registry_text(std::string_view text);

// The keys as a Wine registry file: the version line, one "[path]" block
// per key with its string values ("name"="text", @ for the default value)
// and its other values ("dword:", "hex(N):"), each text escaped as Wine
// reads it back. `parse_wine_registry_text` of the result gives the same
// records (a continued hex list keeps what was read of it).
std::string write_wine_registry_text(const std::vector<RegistryKeyRecord>& records);

// Sets the string value `name` of the key `path` (compared without regard
// to ASCII case; the key is added at the end when missing), or removes the
// value of any type when `value` is none. A key left without values stays.
void set_registry_string(std::vector<RegistryKeyRecord>& records, std::string_view path, std::string_view name,
                         const std::optional<std::string>& value);

// The keys of a registry export as Wine's "reg export" writes it
// ("Windows Registry Editor Version 5.00", UTF-16 with its byte order mark,
// or the same text in UTF-8), with the root's name ("HKEY_CURRENT_USER\")
// taken off each key's path so the records read like a hive file's. A key
// below another root is left out.
std::vector<RegistryKeyRecord> parse_registry_export(std::string_view bytes, RegistryRoot root);

// Hive files are read up to this size; a larger one is left out.
inline constexpr std::uint64_t registry_hive_cap = 64ull * 1024 * 1024;

// Whether a load of a prefix's hives asks its running Wine server for the
// entries a Windows program may have just written.
enum class WineServerView : std::uint8_t { hive_files, live_uninstall_entries };

class Registry {
public:
  // An empty registry: every read finds nothing.
  Registry() = default;

  // The hives of a Wine prefix and, above them, the program's own hives in
  // `own_hives` ("user.reg", "system.reg"); either folder may be absent.
  // A hive file whose identity, size and modification time are those of
  // its last reading in this process is not read or parsed again.
  // With `live_uninstall_entries`, while the prefix's Wine server runs, the
  // per-user uninstall entries of the prefix are those the server holds
  // now (the shared view of `live_uninstall_records`) in place of its
  // hive's; the program's own hives still lie above them. Where no server
  // runs, or its view cannot be taken, the hive files alone are read.
  static Registry load(const std::optional<std::filesystem::path>& wine_prefix,
                       const std::optional<std::filesystem::path>& own_hives,
                       WineServerView server_view = WineServerView::hive_files);

  // Drops the key `subkey` of `root` and every key below it, then lays the
  // records (paths below the same root) over what is left.
  void replace_subtree(RegistryRoot root, std::string_view subkey, const std::vector<RegistryKeyRecord>& records);

  // Lays the keys of one hive file text over what is already held.
  void add_hive_text(RegistryRoot root, std::string_view text);
  // The same with the keys already parsed.
  void add_hive_records(RegistryRoot root, const std::vector<RegistryKeyRecord>& records);

  bool key_exists(RegistryRoot root, std::string_view subkey) const;
  // A string value; none when the key or value is missing or not a string.
  std::optional<std::string> read_string(RegistryRoot root, std::string_view subkey, std::string_view name) const;
  // A 32-bit value: a REG_DWORD of four bytes (little-endian), or a
  // REG_DWORD_BIG_ENDIAN of four bytes; none when the key or value is
  // missing. A string or any other type is the wrong type.
  Result<std::optional<std::uint32_t>, RegistryDwordError> read_dword(RegistryRoot root, std::string_view subkey,
                                                                     std::string_view name) const;
  // Whether the key holds a value of that name, of any type.
  bool value_exists(RegistryRoot root, std::string_view subkey, std::string_view name) const;
  // The names of the direct subkeys of a key, in ascending order of their
  // lowercased names. A subkey that exists only as a parent of deeper keys
  // is listed too.
  std::vector<std::string> list_subkeys(RegistryRoot root, std::string_view subkey) const;

private:
  struct Key {
    std::string name;  // the last component as first written
    std::map<std::string, std::string> strings;  // lowercased name -> value
    std::map<std::string, RegistryRawValue> others;  // lowercased name -> value
  };
  // Lowercased full path (with the root's tag in front) -> key.
  std::map<std::string, Key> keys_;
};

}  // namespace ridod::platform
