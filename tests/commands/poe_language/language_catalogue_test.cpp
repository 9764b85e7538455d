// The language-pack catalogue client against the stand-in's catalogue:
// the body cap at its exact boundary, text after the answer, the choice of
// exactly one simplified-Chinese pack of the region, the version and
// address rules as tables, a sign-out between two requests, and a renewed
// token handed to the sign-in sessions.
#include <gtest/gtest.h>

#include "commands/poe_language/language_catalogue.hpp"
#include "core/async/spawn.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::poe_language::test {
namespace {

using testing::maker::MakerServices;

// Each test starts signed in and with one package published for the first game in region 5, which
// are also the defaults of `fetch`. A plain `fetch()` therefore succeeds until a test changes
// something.
class Catalogue : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{1001, "local-services-account"},
                                       sessions::SessionStamp{"login-1", 1}));
    maker_.language_packs().publish("poe1", 5, "1.2.0", "zip");
  }
  void TearDown() override { runtime_.shutdown(); }

  // The session generation is read at the moment of the call, so a fetch made after a new sign-in
  // belongs to that sign-in. Two results are unwrapped: the outer one tells whether the task ran
  // to its end, the inner one is the catalogue's own answer or error text.
  Result<CataloguePackage, std::string> fetch(Game game = Game::poe1, std::uint32_t region = 5) {
    CatalogueRequest request{game, region, sessions_, sessions_->identity().generation,
                             "https://" + testing::maker::built_service_hosts().api};
    auto answer = async::block_on(runtime_, fetch_language_package_metadata(std::move(request)));
    if (!answer) return fail(std::string("task failed"));
    return std::move(*answer);
  }
  void body(std::string what, std::optional<std::string> text) {
    maker_.language_packs().set_catalogue_body(std::move(what), std::move(text));
  }

  // Members are destroyed in reverse order, so the runtime goes first and the overrides go before
  // the services they were taken from. Keep `runtime_` last when adding members that its tasks may
  // use.
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
};

// A languages answer of exactly `size` bytes.
std::string languages_of_size(std::size_t size) {
  // The size counts UTF-8 bytes, in which the four Chinese characters take 12. The head is 48
  // bytes and the tail 2, so a size of 65,536 gets 65,486 filler letters. The size must be at
  // least 50, or the unsigned subtraction wraps round.
  const std::string head = R"({"data":[{"id":2,"name":"简体中文"}],"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(Catalogue, ThePublishedPackageIsChosen) {
  auto found = fetch();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->version, "1.2.0");
  EXPECT_TRUE(found->url.ends_with("/poe/language-packs/poe1/5.zip?sig=stand-in")) << found->url;
  const auto requests = maker_.language_packs().catalogue_requests();
  // The count and the order are both fixed: the languages, then the packs of the region, then the
  // latest version. The first game is fetched without a request for the server regions.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "/games/poe1/localization/languages");
  EXPECT_EQ(requests[1], "/games/poe1/localization/languagePacks?serverRegionId=5");
  EXPECT_EQ(requests[2], "/games/poe1/localization/languagePacks/versions/latest?serverRegionId=5");
}

TEST_F(Catalogue, TheBodyIsHeldToItsCapExactly) {
  body("localization/languages", languages_of_size(65'536));
  EXPECT_TRUE(fetch()) << "65,536 bytes are allowed";
  // One byte more than the allowed body, and otherwise the same valid JSON, so only the size can
  // be the reason for the refusal.
  body("localization/languages", languages_of_size(65'537));
  auto over = fetch();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "下载数据失败: package metadata exceeds limit");
  // The object is complete before the stray letter. A parser that stopped at the closing brace
  // would accept it, so this shows that the whole body has to be one JSON value.
  body("localization/languages", R"({"data":[]} x)");
  auto trailing = fetch();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "下载数据失败: invalid package metadata");
  body("localization/languages", R"({"items":[]})");
  auto no_data = fetch();
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error(), "下载数据失败: invalid package metadata");
}

TEST_F(Catalogue, ExactlyOneSimplifiedPackOfTheRegionWithAVersionAndAnAddress) {
  const std::string ok_url = "https://dl.example.test/p.zip";
  // Builds a packs answer with one entry for each address, all sharing the region and the
  // language. The address "null" is written as a JSON null and not as a string. Addresses go in
  // unescaped, so they must not contain quotes or backslashes.
  const auto packs = [](std::vector<std::string> urls, std::uint32_t region = 5, std::uint64_t language = 2) {
    std::string text = R"({"data":[)";
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (i != 0) text += ",";
      text += R"({"serverRegionId":)" + std::to_string(region) + R"(,"languageId":)" + std::to_string(language) +
              R"(,"downloadURL":)" + (urls[i] == "null" ? std::string("null") : "\"" + urls[i] + "\"") + "}";
    }
    return text + "]}";
  };
  // The text goes into the JSON as it stands, which lets a case pass an escape: "1\\t0" in the
  // source is a backslash and a t in the body, and becomes a real tab only when the JSON is
  // parsed.
  const auto version = [](std::string v, std::uint32_t region = 5) {
    return R"({"data":{"version":")" + v + R"(","serverRegionId":)" + std::to_string(region) + "}}";
  };
  struct Case {
    std::string name;
    std::string packs;
    std::string version;
    std::string error;  // empty: found
  };
  // Each case departs from the accepted one in a single respect, so the expected error belongs to
  // that rule alone. Control characters in the version are refused, U+0085 among them, while other
  // text beyond ASCII is allowed. The suffix rule looks at the path: a query after ".zip" passes,
  // but a slash after it does not.
  const std::vector<Case> cases = {
      {"one pack", packs({ok_url}), version("1.0"), ""},
      {"query allowed", packs({ok_url + "?a=b"}), version("1.0"), ""},
      {"two packs", packs({ok_url, ok_url}), version("1.0"), "新版简中包未到: ambiguous backend CN package"},
      {"other region only", packs({ok_url}, 2), version("1.0"), "新版简中包未到: no backend CN package"},
      {"traditional only", packs({ok_url}, 5, 1), version("1.0"), "新版简中包未到: no backend CN package"},
      {"unknown language", packs({ok_url}, 5, 9), version("1.0"), "新版简中包未到: no backend CN package"},
      {"no version", packs({ok_url}), R"({"data":null})", "新版简中包未到: no backend package version"},
      {"version of another region", packs({ok_url}), version("1.0", 2), "新版简中包未到: no backend package version"},
      {"128-byte version", packs({ok_url}), version(std::string(128, '1')), ""},
      {"129-byte version", packs({ok_url}), version(std::string(129, '1')), "新版简中包未到: no backend package version"},
      {"tab in version", packs({ok_url}), version("1\\t0"), "新版简中包未到: no backend package version"},
      {"U+0085 in version", packs({ok_url}), version("1\\u00850"), "新版简中包未到: no backend package version"},
      {"Chinese version", packs({ok_url}), version("1.2版"), ""},
      {"null address", packs({"null"}), version("1.0"), "新版简中包未到: no authenticated package address"},
      {"http", packs({"http://dl.example.test/p.zip"}), version("1.0"), "新版简中包未到: invalid backend package address"},
      {"user", packs({"https://u@dl.example.test/p.zip"}), version("1.0"),
       "新版简中包未到: invalid backend package address"},
      {"password", packs({"https://u:p@dl.example.test/p.zip"}), version("1.0"),
       "新版简中包未到: invalid backend package address"},
      {"fragment", packs({ok_url + "#f"}), version("1.0"), "新版简中包未到: invalid backend package address"},
      {"upper-case suffix", packs({"https://dl.example.test/p.ZIP"}), version("1.0"),
       "新版简中包未到: invalid backend package address"},
      {"slash after the suffix", packs({"https://dl.example.test/p.zip/"}), version("1.0"),
       "新版简中包未到: invalid backend package address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bodies are set again for every case, so nothing is carried over from the case before.
    body("localization/languagePacks", c.packs);
    body("localization/languagePacks/versions/latest", c.version);
    auto found = fetch();
    if (c.error.empty()) {
      EXPECT_TRUE(found) << found.error();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which a
      // successful answer does not have. It ends the whole table at the first package that was
      // wrongly accepted.
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
    }
  }
}

TEST_F(Catalogue, TheSecondGameNeedsExactlyOneSteamRegion) {
  const auto regions = [&](std::string list) { body("servers/regions", R"({"data":[)" + list + "]}"); };
  struct Case {
    std::string name;
    std::string list;
    bool passes;
  };
  // The key counts only when the code is null: "wegame" with the key "steam" is refused. The
  // comparison is case-sensitive, and the same region listed twice is refused as well, even though
  // both entries agree.
  const std::vector<Case> cases = {
      {"steam code", R"({"id":7,"code":"steam"})", true},
      {"null code, steam key", R"({"id":7,"code":null,"key":"steam"})", true},
      {"other code, steam key", R"({"id":7,"code":"wegame","key":"steam"})", false},
      {"capital Steam", R"({"id":7,"code":"Steam"})", false},
      {"twice", R"({"id":7,"code":"steam"},{"id":7,"code":"steam"})", false},
  };
  // Published so that the passing cases can go on to find a package. Without it they would fail
  // after the region check and hide its result.
  maker_.language_packs().publish("poe2", 7, "2.0", "zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    regions(c.list);
    auto found = fetch(Game::poe2, 7);
    if (c.passes) {
      EXPECT_TRUE(found) << found.error();
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "新版简中包未到: PoE2 requires a Steam region");
    }
  }
}

TEST_F(Catalogue, ASignOutEndsTheFetchAndARenewedTokenIsKept) {
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
  auto signed_out = fetch();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "登录状态不可用");
  // The missing session is noticed before anything is sent, so a signed-out fetch leaves no trace
  // at the service.
  EXPECT_TRUE(maker_.language_packs().catalogue_requests().empty());

  ASSERT_TRUE(sessions_->set_session(sessions::Session{1001, "local-services-account"},
                                     sessions::SessionStamp{"login-2", 1}));
  body("localization/languages", R"({"data":[{"id":2,"name":"简体中文"}]})");
  maker_.language_packs().set_renewed_token("Bearer renewed-token");
  ASSERT_TRUE(fetch());
  const auto snapshot = sessions_->snapshot();
  // The rotation is asked for with the revision and account of a snapshot taken after the fetch.
  // The renewed token comes back whole, with its "Bearer " prefix.
  EXPECT_EQ(sessions_->take_rotation(snapshot.revision, snapshot.account_id, sessions::RotationCaller::main_window),
            "Bearer renewed-token");
}

}  // namespace
}  // namespace ridod::poe_language::test
