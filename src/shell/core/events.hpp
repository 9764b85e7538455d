// Event listeners of the pages and the deliveries of an emit. The shell
// pushes each delivery into the listening view's top frame as a bridge
// callback.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::shell {

// Which emits a listener hears: every emit of its event, or only emits
// addressed to one label.
struct EventTarget {
  enum class Kind { any, any_label } kind = Kind::any;
  std::string label;
};

struct EventDelivery {
  std::string view_label;  // where the script runs
  std::string script;      // the bridge callback
};

class EventHub {
public:
  // Registers a listener of the view `view_label`; answers the event id.
  std::uint64_t listen(std::string_view view_label, std::string_view event, EventTarget target,
                       std::uint64_t handler);
  // Removes the listener `id` of `event` registered by `view_label`.
  void unlisten(std::string_view view_label, std::string_view event, std::uint64_t id);
  // Forgets every listener of a view (its page was reloaded).
  void forget_view(std::string_view view_label);

  // Deliveries of an emit to everyone (to_label empty) or to one label.
  std::vector<EventDelivery> deliveries(std::string_view event, const json::Value& payload,
                                        std::optional<std::string_view> to_label = std::nullopt) const;

  std::size_t listener_count() const;

private:
  struct Listener {
    std::uint64_t id;
    std::string view_label;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<Listener> listeners_;
};

// Reads {"kind": "Any"} or {"kind": "AnyLabel", "label": l}.
Result<EventTarget, std::string> read_event_target(const json::Value& value);

// Event names: letters, digits, "-", "/", ":", "_" only, not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace ridod::shell
