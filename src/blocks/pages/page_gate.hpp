// The admission of one call a mounted block page makes to a host of its
// own kind (hardware, tools and hosts like them): the small gate the block
// hosts share. Checked in this order, each refusal a task error code:
//
//   1. block page state registered                          unavailable
//   2. mount lock sound                                      failed
//   3. a page mounted under the call's generation, its permit current,
//      and the call's page digest that of the permit          unavailable
//   4. a signed page whose permit holds the host's grant     not_permitted
//   5. the page's declared host API version exactly 1.2.0    unavailable
//
// A call of a page that is not mounted, or of a stale generation, is thus
// refused before anything of the host runs. Hosts run the gate again
// before answering, so a page replaced while they worked gets nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "blocks/permit/permit.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

Result<BlockMount, payload::TaskError> gate_page_host_call(const BlockApp& app, std::uint32_t generation,
                                                          std::string_view page_sha256, std::string_view grant,
                                                          Instant now);

}  // namespace ridod::blocks
