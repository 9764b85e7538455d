// JSON forms of the signed-source records (kept out of the public header so
// that its users do not pull in the JSON layer).
#pragma once

#include "commands/signed_sources/signed_sources.hpp"
#include "core/json/json.hpp"

namespace ridod::signed_sources {

const json::EnumTable<ReleaseChannel>& json_enum(json::Tag<ReleaseChannel>);
const json::RecordForm<Signed>& json_record(json::Tag<Signed>);
const json::RecordForm<Head>& json_record(json::Tag<Head>);
const json::RecordForm<Migration>& json_record(json::Tag<Migration>);

}  // namespace ridod::signed_sources
