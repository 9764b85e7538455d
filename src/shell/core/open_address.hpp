// What `shell:open` hands to the system's handler: only web, mail and phone
// addresses (https, http, mailto, tel) with something after the scheme and
// no control character anywhere. A page must never be able to make the
// system open a file, a program or another scheme's handler.
#pragma once

#include <string_view>

namespace ridod::shell {

bool is_openable_address(std::string_view address);

}  // namespace ridod::shell
