/*
 * Copies a request body and pairs it with a random identifier, made into a UUID by overwriting two
 * of its digits.
 */
#include "blocks/cloud_saves/transfer/upload_request_body.hpp"

#include "core/crypto/random_id.hpp"

namespace ridod::cloud_transfer {
namespace {

int upload_id_digit_value(char c) {
  // Uppercase digits give -1 too, so an id holding one comes back unstamped.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string stamp_uuid_v4_hex(std::string hex32) {
  if (hex32.size() != 32) return hex32;
  for (char c : hex32) {
    if (upload_id_digit_value(c) < 0) return hex32;
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  hex32[12] = '4';
  // For example 'f' gives 8 | 3 = 11, so 'b', and '4' gives 8 | 0, so '8'.
  hex32[16] = digits[static_cast<std::size_t>(0x8 | (upload_id_digit_value(hex32[16]) & 0x3))];
  return hex32;
}

Result<UploadRequestBody, std::string> new_upload_request_body(std::string_view body) {
  auto id = crypto::random_hex_id();
  if (!id) return fail(std::move(id).error());
  UploadRequestBody out;
  out.bytes = std::string(body);
  out.request_id = stamp_uuid_v4_hex(std::move(*id));
  return out;
}

}  // namespace ridod::cloud_transfer
