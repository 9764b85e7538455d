// A filter for GTA6 save and mod walks that holds back entries while an
// operation (a launch, a runtime repair) runs on the installation.
#pragma once

#include <filesystem>
#include <functional>

namespace ridod::fs {

using EntryFilter = std::function<bool(const std::filesystem::path& entry)>;

// Passes an entry when `inner` passes it (an empty `inner` passes every
// entry) and the GTA6 operation of `install_root` can be started at once;
// the operation is ended again immediately.
EntryFilter gta6_root_not_busy(EntryFilter inner, std::filesystem::path install_root);

}  // namespace ridod::fs
