// Two small questions about the machine.
#pragma once

namespace ridod::shell {

// True when the packet-capture library is present, or when the system
// folder variable is not set.
bool probe_packet_capture_driver();

// Whether the connection costs money. This system offers no such hint to
// the program, so the answer is the one given when the facility is missing.
bool is_network_metered();

}  // namespace ridod::shell
