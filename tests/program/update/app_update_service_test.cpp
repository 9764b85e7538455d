// The update service against the maker's stand-in over HTTPS: the feed
// checked for newer, same and older releases, the package downloaded with
// its progress and resumed after a cut, and only a package signed by the
// update key installed over a copy of the program in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "program/update/app_update_service.hpp"
#include "shell/core/permissions.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/run_on_runtime.hpp"

namespace ridod::program {
using shell::command_granted;
namespace {

namespace stdfs = std::filesystem;
using testing::maker::MakerServices;
using testing::maker::UpdateRelease;

// The length matters to several tests: 10 bytes for the first line, 15 for the second and 300000
// of padding make 300025. It is odd, so its integer half is 150012, the offset where a cut
// download is expected to resume.
const std::string new_build = std::string("#!/bin/sh\necho new build\n") + std::string(300000, 'x');

// One published release together with the network overrides that lead to it, both in force for as
// long as the object lives. Tests declare it before the service that talks to it, so the service
// is destroyed first.
struct UpdateStandIn {
  explicit UpdateStandIn(UpdateRelease release) : services(options_with(std::move(release))) {}
  // Static because it runs inside the constructor's initializer list, before any member exists.
  // The release is moved on twice and never copied, which spares copying the 300 KB package.
  static MakerServices::Options options_with(UpdateRelease release) {
    MakerServices::Options options;
    options.update_release = std::move(release);
    return options;
  }
  MakerServices services;
  // Must stay declared after services: members are initialized in declaration order and this one
  // calls services.overrides(). Destruction runs the other way, so the overrides go while the
  // services behind them still exist.
  http::ScopedNetworkOverrides overrides{services.overrides()};
};

// The package bytes are the same whatever the version, so a test can compare the installed file
// with new_build for any release. The notes are Chinese so that the check also shows non-ASCII
// text coming through the feed unchanged.
UpdateRelease release_of(std::string version, UpdateRelease::Signature signature = UpdateRelease::Signature::maker) {
  UpdateRelease release;
  release.version = std::move(version);
  release.notes = "修复了一些问题";
  release.package = new_build;
  release.signature = signature;
  return release;
}

// GoogleTest builds a fresh fixture for each test, but the rounds of a loop inside one test share
// runtime_ and home_. Such loops must therefore reset the files they depend on at the start of
// each round.
class AppUpdateServiceTest : public ::testing::Test {
protected:
  // The copy it replaces is the one in the home, the user's own unless the
  // test places it otherwise (the program locates its running copy; the
  // composition's tests show that).
  AppUpdateService service_for(const UpdateStandIn& stand_in, ProgramLocator locate = {}) {
    AppUpdateSettings settings;
    settings.feed_url = update_feed_url(content_rules::download_host());
    // The accepted key comes from the very services the test talks to, so a release signed as
    // Signature::maker verifies and one signed with other_key does not.
    settings.keys = read_update_keys(stand_in.services.maker_key().public_key_base64());
    settings.download_folder = home_.path() / "updates";
    // The baseline for every version in these tests: 2.10.5 counts as newer, 2.10.4 as the same
    // and 2.9.9 as older.
    settings.running_version = "2.10.4";
    // A locator passed by the test wins; the empty default is replaced by one that reports the
    // user's own copy.
    settings.locate_program = locate ? std::move(locate) : copy_in(app_update::InstallPlace::user_owned);
    return AppUpdateService(std::move(settings));
  }
  ProgramLocator copy_in(app_update::InstallPlace place) {
    // The path and the place are captured by value, so the locator stays usable after this call.
    // It only names the path and never looks at the file, which lets a check or a download run
    // before program_copy() has created anything.
    return [file = home_.path() / "bin" / "ridod_tidewell", place]() -> Result<ProgramCopy, std::string> {
      return ProgramCopy{file, place};
    };
  }
  // Writes "old build" at the path that copy_in() reports, so install(), which is given the path,
  // and install_over_program(), which is not, act on the same file. Calling it again puts the old
  // content back after a round that installed the new build.
  stdfs::path program_copy() {
    const stdfs::path program = home_.path() / "bin" / "ridod_tidewell";
    stdfs::create_directories(program.parent_path());
    testing::write_bytes(program, "old build");
    return program;
  }
  std::size_t package_requests(const UpdateStandIn& stand_in) {
    std::size_t count = 0;
    // The comparison adds 1 or 0. Every request for the package counts, so a download that was cut
    // once and resumed would give 2, not 1.
    for (const auto& request : stand_in.services.requests()) count += request.path == testing::maker::update_package_path;
    return count;
  }
  std::vector<std::string> kept_in_updates() {
    std::vector<std::string> kept;
    const stdfs::path updates = home_.path() / "updates";
    // A missing folder and an empty one both give an empty list. Without this line the iterator's
    // constructor would throw for a folder that was never created.
    if (!stdfs::exists(updates)) return kept;
    for (const auto& entry : stdfs::recursive_directory_iterator(updates)) kept.push_back(entry.path().string());
    return kept;
  }
  async::Runtime runtime_;
  testing::TempDir home_;
};

TEST_F(AppUpdateServiceTest, OnlyANewerReleaseIsOffered) {
  struct Case {
    std::string version;
    bool offered;
  };
  // The versions are chosen to catch a comparison as plain text or one blind to pre-releases. As
  // text, 2.9.9 would sort above 2.10.4; by number, 9 is below 10. A beta of 2.11.0 is still newer
  // than 2.10.4, while 2.10.4-rc.1 comes before the 2.10.4 already running.
  for (const Case& c : {Case{"2.10.5", true}, Case{"2.11.0-beta.1", true}, Case{"2.10.4", false},
                        Case{"2.10.4-rc.1", false}, Case{"2.9.9", false}}) {
    UpdateStandIn stand_in(release_of(c.version));
    auto service = service_for(stand_in);
    auto answer = testing::run(runtime_, service.check(runtime_));
    ASSERT_TRUE(answer) << c.version << ": " << answer.error();
    // Having nothing to offer is a successful check whose answer is null, which differs from a
    // failed check; that is why success is asserted first and null is examined afterwards.
    EXPECT_EQ(!answer->is_null(), c.offered) << c.version;
    if (c.offered) {
      const auto& view = answer->as_object();
      EXPECT_EQ(view.find("version")->as_string(), c.version);
      EXPECT_EQ(view.find("currentVersion")->as_string(), "2.10.4");
      EXPECT_EQ(view.find("body")->as_string(), "修复了一些问题");
      EXPECT_TRUE(view.find("rawJson")->as_object().contains("platforms"));
    }
  }
}

TEST_F(AppUpdateServiceTest, ADownloadedReleaseReplacesTheProgramWithProgressOnTheWay) {
  UpdateStandIn stand_in(release_of("2.10.5"));
  auto service = service_for(stand_in);
  auto answer = testing::run(runtime_, service.check(runtime_));
  ASSERT_TRUE(answer && answer->is_object());
  // The rid in the offer is the handle that ties the three steps together: check() hands it out,
  // and download() and install() take it to find the release that was offered.
  const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
  std::vector<json::Value> events;
  auto downloaded = testing::run(runtime_, service.download(runtime_, rid, [&](json::Value e) { events.push_back(e); }));
  ASSERT_TRUE(downloaded) << downloaded.error();
  // The least a download may report is "Started", one "Progress" and "Finished". The exact number
  // of events is left open because it depends on how the bytes arrive.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().as_object().find("event")->as_string(), "Started");
  EXPECT_EQ(events.front().as_object().find("data")->as_object().find("contentLength")->as_unsigned(), new_build.size());
  EXPECT_EQ(events.back().as_object().find("event")->as_string(), "Finished");
  std::uint64_t chunks = 0;
  for (const auto& e : events) {
    if (e.as_object().find("event")->as_string() == "Progress") {
      chunks += e.as_object().find("data")->as_object().find("chunkLength")->as_unsigned();
    }
  }
  EXPECT_EQ(chunks, new_build.size());

  // The program file is created only now, after the check and the download have already succeeded
  // without it. Only the install needs a file to replace.
  const stdfs::path program = program_copy();
  auto installed = service.install(rid, program, app_update::InstallPlace::user_owned);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_bytes(program), new_build);
  // Content alone would not make the update usable: the replaced program must also be executable
  // by its owner.
  EXPECT_NE(stdfs::status(program).permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
}

// A download that pauses half-way reports its progress at least twice;
// each "Progress" carries the piece since the one before, never the count
// so far, so the pieces add up to the package's length exactly.
TEST_F(AppUpdateServiceTest, TheProgressPiecesOfADownloadAddUpToItsLength) {
  UpdateRelease release = release_of("2.10.5");
  release.pause_half_way = std::chrono::milliseconds(400);
  UpdateStandIn stand_in(std::move(release));
  auto service = service_for(stand_in);
  auto answer = testing::run(runtime_, service.check(runtime_));
  ASSERT_TRUE(answer && answer->is_object());
  const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
  std::vector<std::string> kinds;
  std::vector<std::uint64_t> pieces;
  // Captures both vectors by reference, which holds because testing::run() returns the download's
  // result, and so returns only once the download is over, while the vectors are still in scope.
  auto on_event = [&](json::Value e) {
    const auto& event = e.as_object();
    kinds.push_back(event.find("event")->as_string());
    if (kinds.back() == "Progress") pieces.push_back(event.find("data")->as_object().find("chunkLength")->as_unsigned());
  };
  ASSERT_TRUE(testing::run(runtime_, service.download(runtime_, rid, on_event)));
  ASSERT_GE(pieces.size(), 2u) << "the pause lets the download report before its end";
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  std::uint64_t sum = 0;
  for (const std::uint64_t piece : pieces) {
    // An empty piece would leave the sum unchanged and slip past the total below, so each one is
    // checked here. The total in turn exposes running counts: pieces of 150012 and 150013 add up
    // to 300025, whereas counts so far of 150012 and 300025 would add up to 450037.
    EXPECT_GT(piece, 0u);
    sum += piece;
  }
  EXPECT_EQ(sum, new_build.size());
}

// The refusal comes at the install, not earlier: a release with a wrong or absent signature is
// still offered and downloaded without error, and install() is the step that fails.
TEST_F(AppUpdateServiceTest, APackageNotSignedByTheUpdateKeyLeavesTheProgramAsItWas) {
  for (auto signature : {UpdateRelease::Signature::other_key, UpdateRelease::Signature::none}) {
    UpdateStandIn stand_in(release_of("2.10.5", signature));
    auto service = service_for(stand_in);
    auto answer = testing::run(runtime_, service.check(runtime_));
    ASSERT_TRUE(answer && answer->is_object());
    const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
    // The empty callback means nobody listens to the progress; the download must work without a
    // listener.
    ASSERT_TRUE(testing::run(runtime_, service.download(runtime_, rid, {})));
    const stdfs::path program = program_copy();
    auto installed = service.install(rid, program, app_update::InstallPlace::user_owned);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), app_update::build_signature_refused_text);
    EXPECT_EQ(testing::read_bytes(program), "old build");
  }
}

TEST_F(AppUpdateServiceTest, ACutDownloadGoesOnFromWhereItStopped) {
  UpdateRelease release = release_of("2.10.5");
  release.cut_first_download = true;
  UpdateStandIn stand_in(std::move(release));
  auto service = service_for(stand_in);
  auto answer = testing::run(runtime_, service.check(runtime_));
  ASSERT_TRUE(answer && answer->is_object());
  const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
  // One call to download() has to survive the cut and fetch the rest by itself; the test never
  // calls it a second time.
  auto downloaded = testing::run(runtime_, service.download(runtime_, rid, {}));
  ASSERT_TRUE(downloaded) << downloaded.error();
  std::vector<std::string> ranges;
  for (const auto& request : stand_in.services.requests()) {
    if (request.path != testing::maker::update_package_path) continue;
    // Requests without a Range header are recorded as "-", so that a plain request and a resumed
    // one can be told apart by position in the list.
    ranges.push_back(request.header("Range").value_or("-"));
  }
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "-");
  // With 300025 bytes the second request must ask for "bytes=150012-". Offsets start at 0, so the
  // 150012 bytes already held are 0 to 150011 and the next one needed is 150012.
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(new_build.size() / 2) + "-");
  const stdfs::path program = program_copy();
  ASSERT_TRUE(service.install(rid, program, app_update::InstallPlace::user_owned));
  // Comparing all the bytes shows that the two halves were joined without a gap or an overlap,
  // which the request headers alone cannot show.
  EXPECT_EQ(testing::read_bytes(program), new_build);
}

// The steps run in the order of a handle's life, and each refusal is provoked at the one stage
// where it applies: before any check, between check and download, after the download, and after
// close(). The program file is compared once at the end, so it covers all four refusals.
TEST_F(AppUpdateServiceTest, RefusalsChangeNothing) {
  UpdateStandIn stand_in(release_of("2.10.5"));
  auto service = service_for(stand_in);
  const stdfs::path program = program_copy();
  // An unknown handle, a release not downloaded yet, a copy of the system.
  EXPECT_EQ(service.install(7, program, app_update::InstallPlace::user_owned).error(), update_handle_unknown_text);
  auto answer = testing::run(runtime_, service.check(runtime_));
  ASSERT_TRUE(answer && answer->is_object());
  const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
  EXPECT_EQ(service.install(rid, program, app_update::InstallPlace::user_owned).error(), update_not_downloaded_text);
  ASSERT_TRUE(testing::run(runtime_, service.download(runtime_, rid, {})));
  // The package is downloaded and the locator reports a user's copy, so the place passed as an
  // argument is what causes this refusal.
  EXPECT_EQ(service.install(rid, program, app_update::InstallPlace::system).error(), app_update::system_copy_text);
  service.close(rid);
  // After close() the handle is treated like one that was never given out: the error is the same
  // as for the made-up 7 above.
  EXPECT_EQ(service.install(rid, program, app_update::InstallPlace::user_owned).error(), update_handle_unknown_text);
  EXPECT_EQ(testing::read_bytes(program), "old build");
}

// Where the copy stands is known before the player is asked: the offer
// says it, and a copy the update can never replace (the system's, or one
// that cannot be located) fetches nothing and keeps nothing, not even a
// package an earlier release fetched for it; installing then says why, as
// before.
TEST_F(AppUpdateServiceTest, TheOfferSaysWhereTheCopyStandsAndASystemCopyFetchesNothing) {
  const auto unlocatable = []() -> Result<ProgramCopy, std::string> { return fail(std::string("no /proc/self/exe")); };
  struct Case {
    std::string name;
    ProgramLocator locate;
    std::string place;
  };
  const std::vector<Case> cases{{"the user's own copy", copy_in(app_update::InstallPlace::user_owned), "userOwned"},
                                {"a copy of the system", copy_in(app_update::InstallPlace::system), "system"},
                                {"a copy not located", unlocatable, "system"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rounds share home_, so the package downloaded in the user-owned round would otherwise
    // still be there when a later round expects an empty folder.
    stdfs::remove_all(home_.path() / "updates");
    // What an earlier release fetched and kept before its install was refused.
    const stdfs::path earlier = home_.path() / "updates" / "ridod_tidewell-2.10.3";
    stdfs::create_directories(earlier.parent_path());
    testing::write_bytes(earlier, "an earlier package");
    UpdateStandIn stand_in(release_of("2.10.5"));
    auto service = service_for(stand_in, c.locate);
    const stdfs::path program = program_copy();
    auto answer = testing::run(runtime_, service.check(runtime_));
    ASSERT_TRUE(answer && answer->is_object());
    const auto* place = answer->as_object().find("installPlace");
    ASSERT_NE(place, nullptr) << "the offer does not say where the copy stands";
    EXPECT_EQ(place->as_string(), c.place);
    const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
    std::vector<json::Value> events;
    auto downloaded = testing::run(runtime_, service.download(runtime_, rid, [&](json::Value e) { events.push_back(e); }));
    if (c.place == "userOwned") {
      ASSERT_TRUE(downloaded) << downloaded.error();
      EXPECT_EQ(package_requests(stand_in), 1u);
      // Unlike install(), this takes neither path nor place and relies on the locator in the
      // settings, so the outcome follows the case's own locator.
      ASSERT_TRUE(service.install_over_program(rid));
      EXPECT_EQ(testing::read_bytes(program), new_build);
      EXPECT_TRUE(stdfs::exists(earlier)) << "the user's own copy keeps its downloads";
      continue;
    }
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), app_update::system_copy_text);
    // The refusal comes before any event, even "Started", so a listener never sees a download
    // begin that cannot be used.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(package_requests(stand_in), 0u);
    EXPECT_EQ(kept_in_updates(), std::vector<std::string>{});
    EXPECT_FALSE(service.install_over_program(rid));
    EXPECT_EQ(testing::read_bytes(program), "old build");
  }
}

// The new build takes the mode of the copy it replaces, so that whoever
// could run the old copy runs the new one; set-id bits are never carried
// over to a downloaded build.
TEST_F(AppUpdateServiceTest, AnInstallKeepsTheModeOfTheProgramItReplaces) {
  using stdfs::perms;
  struct Case {
    perms before;
    perms after;
  };
  // Two rows change. 0644 becomes 0744: the owner gains the right to execute, while group and
  // others gain nothing. 04755 becomes 0755: the set-user-id bit is dropped and the rest is kept.
  for (const Case& c : {Case{perms(0755), perms(0755)}, Case{perms(0700), perms(0700)},
                        Case{perms(0750), perms(0750)}, Case{perms(0644), perms(0744)},
                        Case{perms(04755), perms(0755)}}) {
    // The trace prints the mode in decimal, so a failure for 0755 is labelled 493.
    SCOPED_TRACE(static_cast<int>(c.before));
    UpdateStandIn stand_in(release_of("2.10.5"));
    auto service = service_for(stand_in);
    const stdfs::path program = program_copy();
    // Has to follow program_copy(), which creates the file. The replace option sets exactly these
    // bits, so nothing is left over from the mode of the previous round.
    stdfs::permissions(program, c.before, stdfs::perm_options::replace);
    auto answer = testing::run(runtime_, service.check(runtime_));
    ASSERT_TRUE(answer && answer->is_object());
    const auto rid = static_cast<std::uint32_t>(answer->as_object().find("rid")->as_unsigned());
    ASSERT_TRUE(testing::run(runtime_, service.download(runtime_, rid, {})));
    ASSERT_TRUE(service.install_over_program(rid));
    EXPECT_EQ(testing::read_bytes(program), new_build);
    // perms::all covers only the nine read, write and execute bits, so the set-id bits are added
    // to the mask; without them a set-user-id bit that survived would go unnoticed.
    EXPECT_EQ(stdfs::status(program).permissions() & (perms::all | perms::set_uid | perms::set_gid), c.after);
  }
}

// Once the updated copy runs, its first check removes the package it was
// installed from, with any partial download of it and its checkpoint,
// whatever the feed answers (a newer release, nothing newer, no feed at
// all); the packages of other releases and files not the program's stay.
// The data folder's name has a space and Chinese in it, as a player's may.
TEST_F(AppUpdateServiceTest, TheRunningReleasesOwnPackageGoesAtItsFirstCheck) {
  struct Case {
    std::string name;
    std::optional<std::string> published;  // none: the feed publishes nothing
    bool answered;
  };
  const std::vector<Case> cases{{"a newer release offered", "2.10.5", true},
                                {"nothing newer", "2.10.4", true},
                                {"no feed", std::nullopt, false}};
  const std::vector<std::string> installed = {"ridod_tidewell-2.10.4", "ridod_tidewell-2.10.4.part",
                                              "ridod_tidewell-2.10.4.part.json",
                                              "ridod_tidewell-2.10.4.part.json.tmp"};
  // "ridod_tidewell-2.10.40" begins with the running release's whole file name, so removing by
  // prefix would wrongly take it. The 2.10.5 files belong to the release offered in the first case
  // and must outlive that check too.
  const std::vector<std::string> others = {"ridod_tidewell-2.10.3", "ridod_tidewell-2.10.5",
                                           "ridod_tidewell-2.10.5.part", "ridod_tidewell-2.10.5.part.json",
                                           "ridod_tidewell-2.10.40", "notes.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path updates = home_.path() / "本地 数据" / "updates";
    stdfs::remove_all(updates);
    for (const auto& name : installed) testing::write_bytes(updates / name, "the package this copy came from");
    for (const auto& name : others) testing::write_bytes(updates / name, "another release's");
    // One side is filled in each round: published brings its own overrides, while unpublished
    // needs the separate ones below, declared after it so that they are destroyed first. Being
    // local to the loop, they are gone before the next round sets up its own.
    std::optional<UpdateStandIn> published;
    std::optional<MakerServices> unpublished;
    std::optional<http::ScopedNetworkOverrides> unpublished_overrides;
    if (c.published) {
      published.emplace(release_of(*c.published));
    } else {
      unpublished.emplace();
      unpublished_overrides.emplace(unpublished->overrides());
    }
    AppUpdateSettings settings;
    settings.feed_url = update_feed_url(content_rules::download_host());
    // Both branches are existing MakerServices objects, so the conditional yields a reference to
    // the one in use and copies nothing.
    settings.keys = read_update_keys((published ? published->services : *unpublished).maker_key().public_key_base64());
    settings.download_folder = updates;
    settings.running_version = "2.10.4";
    settings.locate_program = copy_in(app_update::InstallPlace::user_owned);
    AppUpdateService service(std::move(settings));
    auto answer = testing::run(runtime_, service.check(runtime_));
    // In the "no feed" round the check itself fails, yet the assertions after it still expect the
    // cleanup to have been done.
    EXPECT_EQ(answer.has_value(), c.answered);
    for (const auto& name : installed) EXPECT_FALSE(stdfs::exists(updates / name)) << name;
    for (const auto& name : others) EXPECT_EQ(testing::read_bytes(updates / name), "another release's") << name;
  }
}

TEST_F(AppUpdateServiceTest, NoFeedOrNoKeyIsAFailedCheck) {
  MakerServices services;  // publishes no feed
  http::ScopedNetworkOverrides overrides{services.overrides()};
  AppUpdateSettings settings;
  settings.feed_url = update_feed_url(content_rules::download_host());
  settings.keys = read_update_keys(services.maker_key().public_key_base64());
  settings.download_folder = home_.path() / "updates";
  settings.running_version = "2.10.4";
  // The settings are copied here, not moved, because the keyless service below reuses them with
  // only the keys removed.
  AppUpdateService unpublished(settings);
  auto answer = testing::run(runtime_, unpublished.check(runtime_));
  ASSERT_FALSE(answer);
  settings.keys.clear();
  AppUpdateService keyless(settings);
  // Missing keys have an error text of their own, so a build that was never set up for updates can
  // be told from a feed that did not answer.
  EXPECT_EQ(testing::run(runtime_, keyless.check(runtime_)).error(), update_not_configured_text);
}

// Checks the permission table alone, so it needs no fixture, network or files. Each of the four
// commands is tried both ways, because a grant to "main" says nothing about whether another window
// is refused.
TEST(AppUpdateGrants, OnlyTheMainWindowReachesTheUpdater) {
  for (std::string_view command : {"shell:update_check", "shell:update_download", "shell:update_install",
                                   "shell:update_close"}) {
    EXPECT_TRUE(command_granted(command, "main")) << command;
    EXPECT_FALSE(command_granted(command, "runtime-notice")) << command;
  }
}

}  // namespace
}  // namespace ridod::program
