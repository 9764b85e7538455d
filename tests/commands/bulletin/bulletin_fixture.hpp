// Signed bulletin envelopes made by the test's own keys.
#pragma once

#include <string>

#include "commands/bulletin/bulletin_document.hpp"
#include "support/maker_services/documents.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::bulletin::testing_support {

// Builds the JSON of an event, puts events into a document and signs the document into an
// envelope, called in that order. Arguments are pasted in without any escaping, so a test can pass
// a JSON escape on purpose, but a bare quote would end the string early.
inline std::string event(std::string_view id, std::string_view date, std::string_view kind = "stage",
                         std::string_view title = "标题", std::string_view summary = "摘要 2.10",
                         std::string_view source = "Harborlog") {
  return R"({"id":")" + std::string(id) + R"(","date":")" + std::string(date) + R"(","kind":")" + std::string(kind) +
         R"(","source":")" + std::string(source) + R"(","title":")" + std::string(title) + R"(","summary":")" +
         std::string(summary) + R"("})";
}

// The caller joins several events with commas; an empty string gives an empty events array.
inline std::string document(const std::string& events, std::string_view checked_at = "2026-03-01T08:30:00+08:00") {
  return R"({"schema":1,"kind":"trellan-status","checkedAt":")" + std::string(checked_at) + R"(","events":[)" +
         events + "]}";
}

// The envelope as the maker services publish it.
inline std::string envelope(const ridod::testing::TestSigningKey& key, const std::string& doc) {
  return ridod::testing::make_bulletin_envelope(key, doc);
}

}  // namespace ridod::bulletin::testing_support
