// Feeds arbitrary bytes to the INI reader of each configuration dialect.
// A file that reads must come back byte for byte when nothing is changed,
// both when its text is written back as it was and when a key that stands
// in it is set to the raw value it already holds; setting or removing a key
// must give bytes that read again. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "content_rules/game_description/configuration/ini/ini_document.hpp"

namespace {

using namespace ridod::content_rules;

void require(bool condition) {
  if (!condition) std::abort();
}

ConfigFile file_for(IniProfile profile) {
  ConfigFile file;
  file.configId = "fuzz";
  switch (profile) {
    case IniProfile::settings:
      file.rootId = ConfigRoot::dataRoot;
      file.relativePath = std::string(settings_file_path);
      break;
    case IniProfile::menuStyle:
      file.rootId = ConfigRoot::dataRoot;
      file.relativePath = std::string(menu_style_file_path);
      break;
    case IniProfile::controls:
      file.rootId = ConfigRoot::vantleRoot;
      file.relativePath = std::string(controls_file_path);
      break;
  }
  return file;
}

void exercise(IniProfile profile, std::string_view bytes) {
  const ConfigFile file = file_for(profile);
  auto document = parse_config_file(file, bytes);
  if (!document) return;
  require(encode_ini_text(*document, document->text) == bytes);

  for (const IniEntry& entry : document->entries) {
    require(entry.lineStart <= entry.valueStart && entry.valueStart <= entry.valueEnd &&
            entry.valueEnd <= entry.lineEnd && entry.lineEnd <= document->text.size());
    ConfigKey key;
    key.keyId = "k";
    key.section = entry.section;
    key.name = entry.name;
    auto raw = read_config_key_raw(*document, key);
    if (!raw || !*raw) continue;
    // Writing back what stands there changes nothing, when the value is
    // one the dialect lets a program write.
    auto same = write_config_key(*document, key, **raw);
    if (same) require(*same == bytes);

    auto set = write_config_key(*document, key, format_ini_value(*document, (*raw)->name, "fuzz value"));
    if (set) require(verify_written_key(file, *set, key, format_ini_value(*document, (*raw)->name, "fuzz value")) ==
                     IniVerification::ok);
    auto removed = write_config_key(*document, key, std::nullopt);
    if (removed) require(verify_written_key(file, *removed, key, std::nullopt) == IniVerification::ok);
    break;  // one key per input keeps each run quick
  }

  ConfigKey added;
  added.keyId = "added";
  added.section = profile == IniProfile::settings ? "FuzzSection" : "";
  added.name = "fuzz_added_key";
  auto inserted = write_config_key(*document, added, IniNameValue{"fuzz_added_key", "1"});
  if (inserted) {
    require(verify_written_key(file, *inserted, added, IniNameValue{"fuzz_added_key", "1"}) ==
            IniVerification::ok);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  exercise(IniProfile::settings, bytes);
  exercise(IniProfile::menuStyle, bytes);
  exercise(IniProfile::controls, bytes);
  (void)parse_ini_assignment(bytes);
  return 0;
}
