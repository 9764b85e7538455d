// Save profiles and their cloud origins on real profile folders: which
// profile is the cloud's, the origins of local and chosen-profile launches,
// the way back from an origin under each sign-in state, a record's chosen
// profile and a request's token.
#include "blocks/saves/auto_backup/cloud_origin.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
namespace local = saves_local;
using testing::TempDir;

struct OriginHome {
  TempDir dir;
  stdfs::path data = dir / "local";
  stdfs::path runtime = dir / "slot" / "Vantle";
  std::string key = local::gta6_store_key(runtime);
  local::Gta6ProfilePlace place = *local::derive_gta6_profile_place(data, key);
  std::string second = std::string(32, 'b');

  payload::Scope scope(std::uint64_t account = 7) const {
    payload::Scope s;
    s.account = account;
    s.game = "gta6";
    s.install = "inst-1";
    return s;
  }
  static OriginSession session() {
    OriginSession s;
    s.generation = std::string(32, 'e');
    s.account_id = 7;
    s.account_generation = 3;
    s.current = true;
    s.settled = true;
    s.launch_login = payload::LaunchLogin{"host-a", 3};
    return s;
  }
  // Stores a ledger with a second profile of `kind`, `active` active.
  void store(const std::string& active, payload::ProfileKind kind = payload::ProfileKind::local) {
    saves::ProfilesLedger next = saves::default_profiles_ledger(place.default_scope);
    next.profiles.push_back({second, "第二个", kind});
    next.active = active;
    if (kind == payload::ProfileKind::library && active == second) next.return_to = place.default_scope;
    saves::SaveProfileState state(place.state_folder, place.default_scope);
    auto current = state.load();
    ASSERT_TRUE(current);
    std::optional<saves::ProfilesLedger> expected;
    if (current->revision != 0) {
      expected = *current;
      next.revision = current->revision;
    }
    stdfs::create_directories(place.state_folder);
    auto written = saves::write_save_profiles_ledger(state, expected, next, std::string(32, 'c'));
    ASSERT_TRUE(written) << written.error().detail;
  }
  // The identity token as the compact array text, written out by hand.
  std::string token(std::uint64_t revision, std::string_view login = "host-a", std::uint64_t generation = 3) const {
    const std::string text = "[\"inst-1\",[7," + std::to_string(generation) + "],\"" + std::string(login) + "\",\"" +
                             place.default_scope + "\"," + std::to_string(revision) + "]";
    return crypto::sha256_hex(text);
  }
};

// The session context of each sign-in state: the generation text is the
// machine's current one, current only while it is the signed-in
// account's, settled only while also recovery stands; the launch login is
// the given text at the sign-in's generation.
TEST(SessionContext, IsCurrentAndSettledOnlyUnderTheSignedInAccountsGeneration) {
  const std::string generation(32, 'e');
  const auto seen = [&](bool signed_in, std::uint64_t account, std::optional<std::uint64_t> generation_of,
                        bool revoked) {
    SignInSeen s;
    s.signed_in = signed_in;
    s.account_id = account;
    s.account_generation = 3;
    if (generation_of) s.cloud_account = CloudAccountSeen{*generation_of, generation};
    s.recovery_revoked = revoked;
    return s;
  };
  struct Case {
    const char* name;
    SignInSeen seen;
    bool present;
    bool current;
    bool settled;
  };
  const Case cases[] = {
      {"signed in under the account's generation", seen(true, 7, 7, false), true, true, true},
      {"signed out", seen(false, 7, 7, false), false, false, false},
      {"account 0", seen(true, 0, 0, false), false, false, false},
      {"no generation current", seen(true, 7, std::nullopt, false), false, false, false},
      {"the generation another account's", seen(true, 7, 8, false), true, false, false},
      {"recovery revoked", seen(true, 7, 7, true), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = save_session_context_of(c.seen, "host-a");
    ASSERT_EQ(session.has_value(), c.present);
    if (!session) continue;
    EXPECT_EQ(session->generation, generation);
    EXPECT_EQ(session->account_id, 7u);
    EXPECT_EQ(session->account_generation, 3u);
    EXPECT_EQ(session->current, c.current);
    EXPECT_EQ(session->settled, c.settled);
    EXPECT_EQ(session->launch_login, (payload::LaunchLogin{"host-a", 3}));
  }
  // A session that is neither current nor settled builds no local origin.
  OriginHome home;
  EXPECT_TRUE(build_local_cloud_origin(home.data, home.scope(), home.key,
                                       save_session_context_of(seen(true, 7, 7, false), "host-a")));
  EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), home.key,
                                        save_session_context_of(seen(true, 7, 8, false), "host-a")));
  EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), home.key,
                                        save_session_context_of(seen(true, 7, 7, true), "host-a")));
}

TEST(CloudProfile, OnlyTheActiveDefaultProfileOfTheSignedInAccountsInstallIsTheClouds) {
  OriginHome home;
  const ProfileAccount account{7, 3};
  auto resolved = resolve_gta6_cloud_profile(home.place, home.scope(), account, "host-a");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->revision, 0u);
  EXPECT_EQ(resolved->identity, (CloudProfileIdentity{home.place.default_scope, home.token(0), home.key}));
  // Another login or sign-in generation is another identity.
  EXPECT_NE(resolve_gta6_cloud_profile(home.place, home.scope(), ProfileAccount{7, 4}, "host-a")->identity.token,
            resolved->identity.token);
  EXPECT_NE(resolve_gta6_cloud_profile(home.place, home.scope(), account, "host-b")->identity.token,
            resolved->identity.token);

  payload::Scope other_game = home.scope();
  other_game.game = "pbz";
  payload::Scope no_install = home.scope();
  no_install.install.reset();
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, other_game, account, "host-a"));
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, no_install, account, "host-a"));
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, home.scope(8), account, "host-a"));
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, home.scope(), std::nullopt, "host-a"));

  // A stored ledger with the default profile active: its revision counts.
  home.store(home.place.default_scope);
  resolved = resolve_gta6_cloud_profile(home.place, home.scope(), account, "host-a");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->revision, 1u);
  EXPECT_EQ(resolved->identity.token, home.token(1));
  // A local or library profile active is never the cloud's.
  home.store(home.second);
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, home.scope(), account, "host-a"));
  // A damaged ledger is no profile.
  testing::write_bytes(home.place.state_folder / "active.json", "{\"active\":");
  EXPECT_FALSE(resolve_gta6_cloud_profile(home.place, home.scope(), account, "host-a"));
}

TEST(CloudOrigin, ALocalLaunchGetsAnOriginOnlyUnderACurrentSettledSessionAtRevisionZero) {
  OriginHome home;
  auto origin = build_local_cloud_origin(home.data, home.scope(), home.key, OriginHome::session());
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scope, home.scope());
  EXPECT_EQ(origin->store_key, home.key);
  EXPECT_EQ(origin->durable_revision, 0u);
  EXPECT_EQ(origin->launch_login, (payload::LaunchLogin{"host-a", 3}));
  EXPECT_EQ(origin->account_generation, std::string(32, 'e'));

  struct Case {
    const char* name;
    std::function<void(OriginSession&)> change;
  } cases[] = {{"not current", [](OriginSession& s) { s.current = false; }},
               {"not settled", [](OriginSession& s) { s.settled = false; }},
               {"other account", [](OriginSession& s) { s.account_id = 8; }}};
  for (const auto& c : cases) {
    auto session = OriginHome::session();
    c.change(session);
    EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), home.key, session)) << c.name;
  }
  EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), home.key, std::nullopt));
  EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), "A" + home.key.substr(1), OriginHome::session()));
  EXPECT_FALSE(build_local_cloud_origin(stdfs::path(), home.scope(), home.key, OriginHome::session()));
  home.store(home.place.default_scope);
  EXPECT_FALSE(build_local_cloud_origin(home.data, home.scope(), home.key, OriginHome::session()));
}

TEST(CloudOrigin, AChosenProfileLaunchGetsAnOriginOnlyForTheIdentityItExpects) {
  OriginHome home;
  home.store(home.place.default_scope);
  const CloudProfileIdentity expected{home.place.default_scope, home.token(1), home.key};
  LaunchProfile profile{home.place, expected, LaunchProfileUse::cloud_allowed};
  auto origin = build_launch_cloud_origin(home.scope(), profile, OriginHome::session());
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->durable_revision, 1u);
  EXPECT_EQ(origin->store_key, home.key);
  EXPECT_EQ(origin->account_generation, std::string(32, 'e'));

  profile.use = LaunchProfileUse::local_only;
  EXPECT_FALSE(build_launch_cloud_origin(home.scope(), profile, OriginHome::session()));
  profile.use = LaunchProfileUse::cloud_allowed;
  EXPECT_FALSE(build_launch_cloud_origin(home.scope(), profile, std::nullopt));
  for (auto change : {&CloudProfileIdentity::profile_id, &CloudProfileIdentity::token, &CloudProfileIdentity::key}) {
    LaunchProfile other = profile;
    other.expected.*change += "0";
    EXPECT_FALSE(build_launch_cloud_origin(home.scope(), other, OriginHome::session()));
  }
  // The ledger moved on since the launch was planned.
  home.store(home.place.default_scope);
  EXPECT_FALSE(build_launch_cloud_origin(home.scope(), profile, OriginHome::session()));
}

TEST(CloudOrigin, AnOriginResolvesBackOnlyUnderTheSignInItWasMadeFor) {
  OriginHome home;
  const auto made = *build_local_cloud_origin(home.data, home.scope(), home.key, OriginHome::session());
  auto back = resolve_save_profile_for_cloud(made, home.data, OriginHome::session());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origin, made);
  EXPECT_EQ(back->identity, (CloudProfileIdentity{home.place.default_scope, home.token(0), home.key}));
  EXPECT_EQ(back->session, OriginHome::session());

  struct Case {
    const char* name;
    std::function<void(payload::CloudOrigin&)> origin;
    std::function<void(OriginSession&)> session;
    bool resolves;
  } cases[] = {
      {"as made", nullptr, nullptr, true},
      {"another generation", [](payload::CloudOrigin& o) { o.account_generation = std::string(32, 'f'); }, nullptr,
       false},
      {"no generation, settled", [](payload::CloudOrigin& o) { o.account_generation.reset(); }, nullptr, true},
      {"no generation, unsettled", [](payload::CloudOrigin& o) { o.account_generation.reset(); },
       [](OriginSession& s) { s.settled = false; }, false},
      {"same login, other number", [](payload::CloudOrigin& o) { o.launch_login->login_revision = 4; }, nullptr,
       false},
      {"same login, not current", nullptr, [](OriginSession& s) { s.current = false; }, true},
      {"other login, current", [](payload::CloudOrigin& o) { o.launch_login->host_instance = "host-b"; }, nullptr,
       true},
      {"other login, not current", [](payload::CloudOrigin& o) { o.launch_login->host_instance = "host-b"; },
       [](OriginSession& s) { s.current = false; }, false},
      {"no login, not current", [](payload::CloudOrigin& o) { o.launch_login.reset(); },
       [](OriginSession& s) { s.current = false; }, false},
      {"other revision", [](payload::CloudOrigin& o) { o.durable_revision = 1; }, nullptr, false},
      {"bad key", [](payload::CloudOrigin& o) { o.store_key[0] = 'G'; }, nullptr, false},
      {"other account's scope", [](payload::CloudOrigin& o) { o.scope.account = 8; }, nullptr, false},
  };
  for (const auto& c : cases) {
    auto origin = made;
    auto session = OriginHome::session();
    if (c.origin) c.origin(origin);
    if (c.session) c.session(session);
    EXPECT_EQ(resolve_save_profile_for_cloud(origin, home.data, session).has_value(), c.resolves) << c.name;
  }
  EXPECT_FALSE(resolve_save_profile_for_cloud(made, home.data, std::nullopt));
  // A profile switch since the origin was made.
  home.store(home.second);
  EXPECT_FALSE(resolve_save_profile_for_cloud(made, home.data, OriginHome::session()));
}

TEST(ProfileToken, ARecordsChosenProfileStandsOnlyAsALocalOrLibraryProfileAtItsOwnFolder) {
  OriginHome home;
  home.store(home.place.default_scope);
  const auto root = home.place.state_folder / "p" / home.second;
  struct Case {
    const char* name;
    stdfs::path root;
    std::string scope;
    std::string key;
    bool stands;
  } cases[] = {
      {"the profile", root, home.second, home.key, true},
      {"trailing separator", root.string() + "/", home.second, home.key, true},
      {"the default id", home.place.state_folder / "p" / home.place.default_scope, home.place.default_scope, home.key,
       false},
      {"short id", home.place.state_folder / "p" / std::string(31, 'b'), std::string(31, 'b'), home.key, false},
      {"uppercase id", home.place.state_folder / "p" / (std::string(31, 'b') + "B"), std::string(31, 'b') + "B",
       home.key, false},
      {"unlisted id", home.place.state_folder / "p" / std::string(32, 'd'), std::string(32, 'd'), home.key, false},
      {"other root", home.dir / "elsewhere" / home.second, home.second, home.key, false},
      {"bad key", root, home.second, "A" + home.key.substr(1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_profile_token(home.data, c.root, ProfileToken{c.scope, "1", c.key}), c.stands) << c.name;
  // A library profile stands as well; a damaged ledger never.
  home.store(home.place.default_scope, payload::ProfileKind::library);
  EXPECT_TRUE(check_profile_token(home.data, root, ProfileToken{home.second, "2", home.key}));
  testing::write_bytes(home.place.state_folder / "active.json", "[]");
  EXPECT_FALSE(check_profile_token(home.data, root, ProfileToken{home.second, "2", home.key}));
}

TEST(ProfileToken, ARequestsTokenNamesTheCurrentCloudProfileOnlyWhileNothingMoved) {
  OriginHome home;
  const ProfileToken token{home.place.default_scope, home.token(0), home.key};
  EXPECT_TRUE(current_cloud_save_profile(home.data, home.scope(), token, OriginHome::session()));
  // The token does not ask for a current or settled session.
  auto unsettled = OriginHome::session();
  unsettled.current = unsettled.settled = false;
  EXPECT_TRUE(current_cloud_save_profile(home.data, home.scope(), token, unsettled));

  auto relogged = OriginHome::session();
  relogged.launch_login.host_instance = "host-b";
  EXPECT_FALSE(current_cloud_save_profile(home.data, home.scope(), token, relogged));
  EXPECT_FALSE(current_cloud_save_profile(home.data, home.scope(), token, std::nullopt));
  for (auto change : {&ProfileToken::scope, &ProfileToken::revision}) {
    ProfileToken other = token;
    other.*change += "0";
    EXPECT_FALSE(current_cloud_save_profile(home.data, home.scope(), other, OriginHome::session()));
  }
  home.store(home.place.default_scope);
  EXPECT_FALSE(current_cloud_save_profile(home.data, home.scope(), token, OriginHome::session()));
  EXPECT_TRUE(current_cloud_save_profile(home.data, home.scope(),
                                         ProfileToken{home.place.default_scope, home.token(1), home.key},
                                         OriginHome::session()));
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
