// The switches of the tools catalogue the program holds, read by every
// feature that opens or closes with one of them (feedback, the account
// link).
//
// The switches live in the catalogue the external tools hold: the held
// catalogue when one was loaded, else the one the data folder keeps
// (`ext_tools::current_feature_flags`). The tools' state and services are
// set by the tools' feature after some readers are made, so the reader
// looks them up in the context at each call and answers "none" while they
// are not set yet; each reader decides what none means for its feature. A
// catalogue that cannot be read is an error with the tools' own text.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "program/context/context.hpp"

namespace ridod::signed_sources {
struct ToolFeatureFlags;
}

namespace ridod::program {

// None before the tools' state and services are set.
Result<std::optional<signed_sources::ToolFeatureFlags>, std::string> read_held_feature_flags(
    const ProgramContext& ctx);

}  // namespace ridod::program
