/*
 * Checks reading and writing of the save sync and licence records, with parsed values as the main
 * input and text as a second path for a full round trip. Successful reads are compared with whole
 * records, so a changed default shows up at once. Failed reads are compared with the complete
 * message, not just its beginning. Object and array forms are both covered, including which
 * trailing array elements may be left out.
 */
#include "games/save_sync_records.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;
using testing::read_failure;

TEST(VersionSaveSync, DefaultsAndRoundTrip) {
  // The three flags are false and the owner is empty when the JSON leaves them out; both reads
  // below must arrive at this record.
  const VersionSaveSync members_only{{SaveMember{"m", SaveRoot::data_root, "saves/a", std::nullopt}}, false, false, false};
  EXPECT_EQ(json::from_value<VersionSaveSync>(parse(R"({"members":[{"memberId":"m","rootId":"dataRoot","relativePath":"saves/a"}]})"))
                .value(),
            members_only);
  // The brackets nest as record, member list, member. The outer array stops after `members` and
  // the inner one after the path, so trailing fields with defaults may be omitted here too. The
  // root is given as a name mapped to null, which equals the plain string form.
  EXPECT_EQ(json::from_value<VersionSaveSync>(parse(R"([[["m",{"dataRoot":null},"saves/a"]]])")).value(), members_only);

  // A default SaveOwner is the `steamUser` form, and it is written as an object holding just its
  // `kind` tag.
  const VersionSaveSync full{{SaveMember{"m", SaveRoot::game_root, "x", SaveOwner{}}}, true, true, true};
  const auto text = json::to_json_text(full).value();
  EXPECT_EQ(text, R"({"members":[{"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":{"kind":"steamUser"}}],)"
                  R"("requireAllMembers":true,"snapshotBeforeModdedLaunch":true,"cloud":true})");
  EXPECT_EQ(json::from_text<VersionSaveSync>(text).value(), full);
  EXPECT_EQ(json::from_value<VersionSaveSync>(parse(text)).value(), full);
}

TEST(VersionSaveSync, Refusals) {
  // The length reported is the one found, 0, since `members` has no default; the 4 counts the
  // declared fields, though one element is enough.
  EXPECT_EQ(read_failure<VersionSaveSync>("[]"), "invalid length 0, expected struct VersionSaveSync with 4 elements");
  EXPECT_EQ(read_failure<VersionSaveSync>(R"({"members":[],"sync":true})"),
            "unknown field `sync`, expected one of `members`, `requireAllMembers`, `snapshotBeforeModdedLaunch`, `cloud`");
  // A flag may be absent but not null.
  EXPECT_EQ(read_failure<VersionSaveSync>(R"({"members":[],"cloud":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_failure<VersionSaveSync>(R"({"cloud":true})"), "missing field `members`");
}

TEST(SaveMember, OwnerForms) {
  // Leaving `owner` out gives an empty optional, yet an explicit null is refused, unlike the null
  // that UpstreamLicense accepts for `repackage`.
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":null})"),
            "invalid type: null, expected internally tagged enum SaveOwner");
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":"steamUser"})"),
            R"(invalid type: string "steamUser", expected internally tagged enum SaveOwner)");
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":{"kind":"steam"}})"),
            "unknown variant `steam`, expected `steamUser`");
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":{}})"),
            "missing field `kind`");
  // The tag is taken out before the remaining keys are checked, so `kind` passes while `id` has no
  // field to match.
  EXPECT_EQ(read_failure<SaveMember>(
                R"({"memberId":"m","rootId":"gameRoot","relativePath":"x","owner":{"kind":"steamUser","id":1}})"),
            "unknown field `id`, there are no fields");
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","rootId":"GameRoot","relativePath":"x"})"),
            "unknown variant `GameRoot`, expected `gameRoot` or `dataRoot`");
  EXPECT_EQ(read_failure<SaveMember>(R"({"memberId":"m","relativePath":"x"})"), "missing field `rootId`");
}

TEST(UpstreamLicense, DefaultsAndRoundTrip) {
  // Here null for `repackage` and its absence lead to the same record, and the component list
  // defaults to empty.
  const UpstreamLicense bare{"upstream", "https://e", "allowed", {}, std::nullopt};
  EXPECT_EQ(json::from_value<UpstreamLicense>(
                parse(R"({"source":"upstream","evidenceUrl":"https://e","redistribution":"allowed","repackage":null})"))
                .value(),
            bare);
  EXPECT_EQ(json::from_value<UpstreamLicense>(parse(R"(["upstream","https://e","allowed"])")).value(), bare);
  const UpstreamLicense full{"upstream", "https://e", "allowed", {ComponentLicense{"zlib", "1.3", "https://z", "ok"}}, "note"};
  EXPECT_EQ(json::from_value<UpstreamLicense>(parse(json::to_json_text(full).value())).value(), full);
  // Three elements are the least an array can have: two stop at index 2, where `redistribution`
  // has no default.
  EXPECT_EQ(read_failure<UpstreamLicense>(R"(["upstream","https://e"])"),
            "invalid length 2, expected struct UpstreamLicense with 5 elements");
  EXPECT_EQ(read_failure<UpstreamLicense>(R"({"source":"s","evidenceUrl":"e","redistribution":"r","bundledComponents":null})"),
            "invalid type: null, expected a sequence");
}

TEST(ComponentLicense, FirstMissingInDeclaredOrder) {
  // Both `version` and `evidenceUrl` are absent; the earlier declared one is named, so reordering
  // the fields changes the message.
  EXPECT_EQ(read_failure<ComponentLicense>(R"({"name":"zlib","redistribution":"ok"})"), "missing field `version`");
  EXPECT_EQ(read_failure<ComponentLicense>(R"({"name":"zlib","version":"1","evidenceUrl":"e","redistribution":"ok","x":0})"),
            "unknown field `x`, expected one of `name`, `version`, `evidenceUrl`, `redistribution`");
  const ComponentLicense c{"zlib", "1.3", "https://z", "ok"};
  EXPECT_EQ(json::from_value<ComponentLicense>(parse(R"(["zlib","1.3","https://z","ok"])")).value(), c);
}

}  // namespace
}  // namespace ridod::payload
