// Block-host requests read from JSON objects: the object form of the
// cloud-save, local-saves and download requests (handed to the host's own
// envelope reader), and the `args` of the managed host's requests that
// carry no fields.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"

namespace ridod::payload {

// The entries of an object, offered one at a time in ascending key order.
class ObjectEntries {
public:
  explicit ObjectEntries(json::Object& object) : object_(object), next_(object.begin()) {}

  // The next entry, or null when all were taken.
  json::Object::Member* next() { return next_ == object_.end() ? nullptr : &*next_++; }
  std::size_t size() const { return object_.size(); }
  std::size_t remaining() const { return static_cast<std::size_t>(object_.end() - next_); }

private:
  json::Object& object_;
  json::Object::iterator next_;
};

// Runs a host's envelope reader over the object's entries. When it gives a
// request but left entries unread, the reading fails with the wrong-length
// message, the object's entry count and "fewer elements in map".
template <class Request>
Result<Request, std::string> read_host_request_object(
    json::Object& object, const std::function<Result<Request, std::string>(ObjectEntries&)>& envelope_reader) {
  ObjectEntries entries(object);
  auto request = envelope_reader(entries);
  if (!request) return request;
  if (entries.remaining() != 0) {
    return fail(json::invalid_length(entries.size(), json::expected::fewer_in_map).display());
  }
  return request;
}

// The managed host's requests whose variant carries no fields.
enum class FieldlessManagedCall { registration_needed, prepare_registration, open_backups };

// "struct variant Call::RegistrationNeeded" and so on.
std::string fieldless_managed_call_description(FieldlessManagedCall call);

// The `args` of such a request: only the empty object is accepted. A key
// fails with the unknown-field message in its no-fields form (the first key
// in ascending order); an array or any other kind fails with the wrong-kind
// message and the variant's description.
Result<void, std::string> read_fieldless_managed_call_object(const json::Value& args, FieldlessManagedCall call);

}  // namespace ridod::payload
