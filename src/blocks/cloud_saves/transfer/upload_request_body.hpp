// The body record of an object-store upload request, started fresh: the
// bytes to send under a request identifier of their own, with nothing of
// the upload's own progress in it yet.
//
// What the unit promises:
// - `bytes` is a copy of the body given; the caller's buffer is not kept.
// - `request_id` is a random version-4 UUID written as 32 lowercase
//   hexadecimal digits without hyphens: the program's one random source
//   (`crypto::random_hex_id`) with the version digit set to 4 and the
//   variant digit to one of 8, 9, a or b, so 122 of its bits are random
//   and two bodies do not share one.
// - The further parts the upload fills later start empty: no bytes, no
//   part, a zero counter.
// - When the random source fails nothing is made; the failure text is the
//   random source's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::cloud_transfer {

struct UploadRequestBody {
  std::string bytes;
  std::string request_id;
  // Filled by the upload as it goes; empty in a fresh body.
  std::string filled_bytes;
  std::optional<std::string> current_part;
  std::uint64_t parts_filled = 0;
};

// 32 hexadecimal digits stamped as a version-4 UUID: digit 12 becomes "4",
// digit 16 keeps its low two bits under the variant bits "10". Any other
// text is handed back as it came.
std::string stamp_uuid_v4_hex(std::string hex32);

Result<UploadRequestBody, std::string> new_upload_request_body(std::string_view body);

}  // namespace ridod::cloud_transfer
