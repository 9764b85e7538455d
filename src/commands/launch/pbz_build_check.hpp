// The VevidovORO build check behind the "compatibility" entry of its game
// page: is the installed Steam build one the runtime package lists, and are
// the package's runtime files in place under the installation.
//
// The runtime package, its status for a build and the runtime record kept
// under the installation belong to the runtime management; they come in
// through `PbzRuntimeFacts`, so the rule is the same whoever answers them.
// The runtime files are looked at on disk, without following links: a
// folder or a link where a file belongs, or an unreadable entry, makes the
// state "unknown"; a missing file makes the runtime "missing".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::launch {

enum class RuntimeStateView : std::uint8_t { ready, missing, blocked, unknown };

struct PbzBuildCheck {
  std::optional<std::string> build;
  RuntimeStateView state = RuntimeStateView::unknown;
  std::optional<std::string> reason;
  friend bool operator==(const PbzBuildCheck&, const PbzBuildCheck&) = default;
};

struct RuntimeFile {
  std::string folder;  // relative, "/"-separated; may be empty
  std::string name;
};

struct PbzRuntimePackage {
  std::optional<std::vector<std::string>> builds;  // none: the package declares no build list
  std::vector<RuntimeFile> files;
  std::optional<RuntimeFile> extra_file;
};

struct PbzRuntimeStatus {
  std::uint8_t state = 0;
  std::uint8_t detail = 0;
};

struct PbzRuntimeFacts {
  // The Steam build id of the installation (its app manifest), when known.
  std::function<std::optional<std::string>(std::string_view root)> read_build_id;
  std::function<std::optional<PbzRuntimePackage>()> find_package;
  // The runtime status of the installation for the build; none when it
  // cannot be read.
  std::function<std::optional<PbzRuntimeStatus>(std::string_view root, std::string_view build)> runtime_status;
  // Whether the runtime record under the root names this package with its
  // flag set.
  std::function<bool(std::string_view root)> record_names_package;
};

PbzBuildCheck check_pbz_build(const PbzRuntimeFacts& facts, const std::optional<std::string>& root);

// {"build": {"current": text or null}, "runtime": {"state", "reason": text or null}}
json::Value pbz_build_check_view(const PbzBuildCheck& check);

}  // namespace ridod::launch
