#include "core/payload/json_record_file.hpp"

namespace ridod::payload {

std::string record_serialize_failure(const json::Error& error) {
  return std::string(record_serialize_failed_prefix) + error.display();
}

}  // namespace ridod::payload
