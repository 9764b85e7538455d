// The community-mods catalogue in the real program against the maker
// services' stand-in: the main window loads it by itself at start
// ("startup"), which fetches the signed catalogue from the download
// service; a picture is answered as a data address. Started again with
// the stand-in gone, the start's load falls back to the copy on disk
// (stale), "cache" answers it from disk and "page" answers it stale. From
// a block page's frame both commands are refused before anything runs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>

#include "stand_in_run.hpp"
#include "support/maker_services/mods_catalogue.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class ModsCatalogRun : public StandInRun {
protected:
  void SetUp() override {
    if (std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty()) {
      GTEST_SKIP() << "the program does not trust the stand-in's signed sources (RIDOD_SIGNED_SOURCE_KEY_FIRST)";
    }
    StandInRun::SetUp();
  }

  void wait_for_bridge() {
    ASSERT_TRUE(session_.has_value()) << "the program did not start; its log:\n" << program_log();
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        30s));
  }

  // The view the command answers as its JSON text.
  json::Value load(const std::string& trigger) {
    const json::Value text = ok_value(invoke("mods_catalog_load", R"({"game":"pbz","trigger":")" + trigger + R"("})"));
    if (!text.is_string()) {
      ADD_FAILURE() << "not a text: " << json::to_text(text) << "\n" << program_log();
      return json::Value();
    }
    auto view = json::from_text<json::Value>(text.as_string());
    EXPECT_TRUE(view) << text.as_string();
    return view ? std::move(*view) : json::Value();
  }

  // Waits for the accepted copy the window's own start-up load writes.
  bool wait_for_startup_copy() {
    return wait_until(
        [&] {
          std::error_code ec;
          for (std::filesystem::recursive_directory_iterator it(local() / "signed-content" / "catalog", ec), end;
               !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) return true;
          return false;
        },
        30s);
  }

  // Every file of the catalogue's copy on disk with its bytes.
  std::map<std::string, std::string> catalogue_files() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(local() / "signed-content" / "catalog", ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.emplace(it->path().string(), read_file_text(it->path()));
    return out;
  }

  std::vector<std::string> ids(const json::Value& view) {
    std::vector<std::string> out;
    const json::Value* catalog = view.is_object() ? view.as_object().find("catalog") : nullptr;
    if (catalog == nullptr || !catalog->is_object()) return out;
    for (const auto& mod : catalog->as_object().find("mods")->as_array()) out.push_back(string_member(mod, "id"));
    return out;
  }
};

TEST_F(ModsCatalogRun, StartupFromTheServiceThenCacheAndStalePageWithoutIt) {
  wait_for_bridge();
  if (HasFatalFailure()) return;
  // Nothing was on disk: the window's start fetched the catalogue from
  // the download service, so a second "startup" load of the run does not
  // refresh and answers what that one brought.
  ASSERT_TRUE(wait_for_startup_copy()) << program_log();
  const json::Value fresh = load("startup");
  EXPECT_EQ(string_member(fresh, "source"), "cache") << program_log();
  ASSERT_NE(fresh.as_object().find("stale"), nullptr);
  EXPECT_EQ(*fresh.as_object().find("stale"), json::Value(false));
  const auto served = ids(fresh);
  EXPECT_NE(std::find(served.begin(), served.end(), "lantern-lights"), served.end()) << json::to_text(fresh);

  // The catalogue read is the second series', which states every picture
  // as webp: the JPEG's bytes come typed as it states them.
  const json::Value picture =
      ok_value(invoke("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":1})"));
  EXPECT_EQ(picture, json::Value("data:image/webp;base64," + base64(testing::maker::lantern_jpg_bytes())));

  // The download service goes away; the program starts again.
  stop_process(stand_in_);
  stand_in_ = -1;
  ASSERT_NO_FATAL_FAILURE(restart());
  wait_for_bridge();
  if (HasFatalFailure()) return;
  // The start's own load tried the service and fell back to the copy on
  // disk.
  ASSERT_TRUE(wait_until([&] { return program_log().find("mods catalog pbz: refresh unavailable; using cache") !=
                                      std::string::npos; },
                         30s))
      << program_log();
  const json::Value cached = load("cache");
  EXPECT_EQ(string_member(cached, "source"), "cache");
  EXPECT_EQ(*cached.as_object().find("stale"), json::Value(true));
  EXPECT_EQ(ids(cached), served);
  const json::Value stale = load("page");
  EXPECT_EQ(string_member(stale, "source"), "cache");
  EXPECT_EQ(*stale.as_object().find("stale"), json::Value(true));
  EXPECT_EQ(ids(stale), served);
  // The picture already served comes from the cache.
  EXPECT_EQ(ok_value(invoke("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":1})")), picture);
}

TEST_F(ModsCatalogRun, ABlockFrameIsRefusedBeforeAnythingRuns) {
  wait_for_bridge();
  if (HasFatalFailure()) return;
  // The window's own start-up load is done before the frame asks.
  ASSERT_TRUE(wait_for_startup_copy()) << program_log();
  (void)load("cache");
  const auto before = catalogue_files();
  const json::Value allowed = offer_and_mount_page("gta6", 7);
  ASSERT_EQ(string_member(allowed, "kind"), "allowed");
  ASSERT_EQ(session_->run_async("const done = arguments[arguments.length - 1];"
                                "const frame = document.createElement('iframe');"
                                "frame.id = 'e2e-block'; frame.setAttribute('sandbox', 'allow-scripts');"
                                "frame.onload = () => done('loaded');"
                                "frame.src = 'ridod-block://localhost/gta6/7/index.html';"
                                "document.body.appendChild(frame);")
                .value_or(json::Value()),
            json::Value("loaded"));
  auto frame = session_->run("return document.getElementById('e2e-block');");
  ASSERT_TRUE(frame && frame->is_object());
  ASSERT_TRUE(session_->post("frame", json::Value(json::Object{{"id", *frame}})));
  for (const std::string call : {"mods_catalog_load", "mods_catalog_image"}) {
    auto direct = session_->run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('ridod://localhost/__ipc/" + call + "', {method: 'POST',"
        " body: JSON.stringify({game: 'pbz', trigger: 'startup', modId: 'lantern-lights', index: 0})})"
        ".then(r => r.text()).then(t => done('answered ' + t), e => done('refused'));"
        "setTimeout(() => done('no answer'), 5000);");
    ASSERT_TRUE(direct && direct->is_string()) << call;
    EXPECT_EQ(direct->as_string().find("catalog"), std::string::npos) << call << ": " << direct->as_string();
    EXPECT_EQ(direct->as_string().find("data:image"), std::string::npos) << call << ": " << direct->as_string();
  }
  ASSERT_TRUE(session_->post("frame/parent", json::Value(json::Object{})));
  // Nothing of the catalogue was fetched or written, no picture fetched.
  EXPECT_EQ(catalogue_files(), before) << program_log();
  EXPECT_FALSE(std::filesystem::exists(local() / "mods" / "images"));
  EXPECT_EQ(program_log().find("kind=catalog"), std::string::npos);
}

}  // namespace
}  // namespace ridod::e2e
