#include "core/payload/host_request_objects.hpp"

#include <gtest/gtest.h>

#include "core/json/block_requests.hpp"
#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

TEST(FieldlessManagedCall, OnlyTheEmptyObject) {
  struct Case {
    const char* args;
    FieldlessManagedCall call;
    const char* failure;  // null: accepted
  };
  const Case cases[] = {
      {"{}", FieldlessManagedCall::prepare_registration, nullptr},
      {"{}", FieldlessManagedCall::registration_needed, nullptr},
      {"[]", FieldlessManagedCall::prepare_registration,
       "invalid type: sequence, expected struct variant Call::PrepareRegistration"},
      {R"({"planId":"p","a":1})", FieldlessManagedCall::prepare_registration,
       "unknown field `a`, there are no fields"},
      {R"({"planId":"p"})", FieldlessManagedCall::prepare_registration, "unknown field `planId`, there are no fields"},
      {"null", FieldlessManagedCall::open_backups, "invalid type: null, expected struct variant Call::OpenBackups"},
      {"true", FieldlessManagedCall::registration_needed,
       "invalid type: boolean `true`, expected struct variant Call::RegistrationNeeded"},
      {R"("x")", FieldlessManagedCall::open_backups, R"(invalid type: string "x", expected struct variant Call::OpenBackups)"},
      {"3", FieldlessManagedCall::open_backups, "invalid type: integer `3`, expected struct variant Call::OpenBackups"},
  };
  for (const auto& c : cases) {
    auto r = read_fieldless_managed_call_object(parse(c.args), c.call);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.args;
    } else {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error(), c.failure);
    }
  }
}

// An envelope reader in the manner of the hosts': takes "args" and "name"
// (ascending key order) and reads the cache host's request from them.
Result<CacheCall, std::string> cache_envelope(ObjectEntries& entries, bool stop_early) {
  json::Object envelope;
  while (auto* entry = entries.next()) {
    envelope.insert_or_assign(entry->first, std::move(entry->second));
    if (stop_early && envelope.size() == 2) break;
  }
  auto call = json::from_value<CacheCall>(json::Value(std::move(envelope)));
  if (!call) return fail(call.error().display());
  return std::move(*call);
}

TEST(HostRequestObject, ObjectFormReadsTheSameAsArrayForm) {
  auto object = parse(R"({"name":"cache.read","args":{"installId":"i"}})");
  const std::function<Result<CacheCall, std::string>(ObjectEntries&)> reader = [](ObjectEntries& e) {
    return cache_envelope(e, false);
  };
  const auto from_object = read_host_request_object<CacheCall>(object.as_object(), reader).value();
  const auto from_array = json::from_value<CacheCall>(parse(R"(["cache.read",["i"]])")).value();
  EXPECT_EQ(from_object, from_array);

  auto bad = parse(R"({"name":"cache.read","args":{}})");
  auto refused = read_host_request_object<CacheCall>(bad.as_object(), reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing field `installId`");
}

TEST(HostRequestObject, EntriesLeftUnreadFailTheReading) {
  auto object = parse(R"({"name":"cache.read","args":{"installId":"i"},"zzz":1})");
  const std::function<Result<CacheCall, std::string>(ObjectEntries&)> reader = [](ObjectEntries& e) {
    return cache_envelope(e, true);
  };
  auto r = read_host_request_object<CacheCall>(object.as_object(), reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid length 3, expected fewer elements in map");
}

}  // namespace
}  // namespace ridod::payload
