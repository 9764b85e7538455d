// The item a retained copy's library proof vouches for, judged against a
// block list really accepted into a temporary home: proofs signed by test
// release keys, read as the retained ".proof" file holds them.
#include "blocks/managed/library/proven_library_item.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "library_items.hpp"
#include "library_proofs.hpp"

namespace ridod::managed {
namespace {

using payload::TaskError;
using testing::library_item;
using testing::ProofHome;

json::Value at_version(const std::string& id, const std::string& version) {
  return library_item(id, [&](json::Object& o) { o.insert_or_assign("version", json::Value(version)); });
}

struct ProvenFixture {
  ProofHome home;
  ridod::testing::TestSigningKey release_key = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestSigningKey gta6_key = ridod::testing::TestSigningKey::generate();
  // What the addon was installed from, and the library in force since.
  std::vector<json::Value> installed_from{library_item("base"), at_version("addon", "1.0.0")};
  std::optional<ArtifactLibrary> in_force =
      build_artifact_library("pbz", std::vector<json::Value>{library_item("base"), at_version("addon", "2.0.0")}, {});
  const Artifact installed{"addon-art", "1.0.0", testing::digest_of('a')};

  ProvenFixture() { home.accept_list({{&release_key, "pbz"}, {&gta6_key, "gta6"}}); }

  std::string proof_text() const { return bm_text(ProofHome::proof_of(release_key, "pbz", installed_from)); }
  static std::string bm_text(const block_manifest::LibraryProof& proof) { return block_manifest::write_library_proof(proof); }

  Result<std::optional<LibraryInstallView>, TaskError> resolve(std::string_view proof,
                                                               const Artifact& expected) const {
    return resolve_proven_library_item("pbz", ProofBlock{in_force, {}}, "addon", expected, proof,
                                       ProofAuthority{home.state.get(), home.now()});
  }
};

TEST(ManagedProvenLibraryItem, OnlyAProofTheAcceptedListBacksForTheExpectedArtifactGivesTheView) {
  ProvenFixture f;
  const std::string good = f.proof_text();
  const auto expected_view = build_library_install_view(
      build_artifact_library("pbz", f.installed_from, {}).items.at("addon"));
  ASSERT_EQ(expected_view.identity, f.installed);

  enum class Answer { view, none, failed };
  struct Case {
    std::string name;
    std::string proof;
    Artifact expected;
    Answer answer;
  };
  auto tampered = ProofHome::proof_of(f.release_key, "pbz", f.installed_from);
  tampered.raw.replace(tampered.raw.find("1.0.0"), 5, "1.0.1");
  auto preview = ProofHome::proof_of(f.release_key, "pbz", f.installed_from);
  preview.channel.value = block_manifest::ReleaseChannel::preview;
  auto other_seq = ProofHome::proof_of(f.release_key, "pbz", f.installed_from);
  other_seq.seq = 3;
  const Artifact& want = f.installed;
  const std::vector<Case> cases = {
      {"the proof as retained", good, want, Answer::view},
      {"followed by blanks, tabs and line ends", good + " \t\r\n", want, Answer::view},
      {"followed by one more byte", good + "x", want, Answer::none},
      {"followed by a second document", good + "{}", want, Answer::none},
      {"followed by a form feed", good + "\f", want, Answer::none},
      {"a proof of another game's library",
       ProvenFixture::bm_text(ProofHome::proof_of(f.gta6_key, "gta6", f.installed_from)), want, Answer::none},
      {"another game's library under this game's key",
       ProvenFixture::bm_text(ProofHome::proof_of(f.release_key, "gta6", f.installed_from)), want, Answer::none},
      {"another artifact digest", good, Artifact{"addon-art", "1.0.0", testing::digest_of('b')}, Answer::none},
      {"another version", good, Artifact{"addon-art", "2.0.0", testing::digest_of('a')}, Answer::none},
      {"another artifact id", good, Artifact{"addon-other", "1.0.0", testing::digest_of('a')}, Answer::none},
      {"a library document changed after signing", ProvenFixture::bm_text(tampered), want, Answer::none},
      {"the preview channel", ProvenFixture::bm_text(preview), want, Answer::none},
      {"another library sequence than signed", ProvenFixture::bm_text(other_seq), want, Answer::none},
      {"a proven library without the item",
       ProvenFixture::bm_text(ProofHome::proof_of(f.release_key, "pbz", {library_item("base")})), want, Answer::none},
      {"a signer the list does not know",
       ProvenFixture::bm_text(
           ProofHome::proof_of(ridod::testing::TestSigningKey::generate(), "pbz", f.installed_from)),
       want, Answer::none},
      {"no document at all", "", want, Answer::failed},
      {"a cut document", good.substr(0, good.size() - 1), want, Answer::failed},
      {"a document that is no proof", R"({"channel":"production","key_id":"x"})", want, Answer::failed},
      {"a proof with a key of its own", good.substr(0, good.size() - 1) + R"(,"more":1})", want, Answer::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = f.resolve(c.proof, c.expected);
    if (c.answer == Answer::failed) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), TaskError::failed);
      continue;
    }
    ASSERT_TRUE(resolved) << static_cast<int>(resolved.error());
    if (c.answer == Answer::none) {
      EXPECT_FALSE(resolved->has_value());
      continue;
    }
    ASSERT_TRUE(resolved->has_value());
    EXPECT_EQ(**resolved, expected_view);
  }
}

// The library in force must still list the item: a proof is no way back
// for an item the game no longer offers at all.
TEST(ManagedProvenLibraryItem, TheLibraryInForceMustStillListTheItem) {
  ProvenFixture f;
  const std::string good = f.proof_text();
  ASSERT_TRUE(f.resolve(good, f.installed));
  ASSERT_TRUE(f.resolve(good, f.installed)->has_value());
  f.in_force = build_artifact_library("pbz", std::vector<json::Value>{library_item("base")}, {});
  auto without_item = f.resolve(good, f.installed);
  ASSERT_TRUE(without_item);
  EXPECT_FALSE(without_item->has_value());
  f.in_force.reset();
  auto without_library = f.resolve(good, f.installed);
  ASSERT_TRUE(without_library);
  EXPECT_FALSE(without_library->has_value());
  // Judged before the document is read: even an unreadable proof is none.
  auto unread = f.resolve("{", f.installed);
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->has_value());
}

// A proof signed under a block list that has since replaced the game's
// library key is backed no more; one signed by the key in force is.
TEST(ManagedProvenLibraryItem, AProofOfAnOlderBlockListGenerationIsBackedNoMore) {
  ProvenFixture f;
  const std::string older = f.proof_text();
  ASSERT_TRUE(f.resolve(older, f.installed)->has_value());
  const auto next_key = ridod::testing::TestSigningKey::generate();
  f.home.accept_list(next_key, "pbz");
  auto refused = f.resolve(older, f.installed);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  const auto current = ProvenFixture::bm_text(ProofHome::proof_of(next_key, "pbz", f.installed_from));
  auto backed = f.resolve(current, f.installed);
  ASSERT_TRUE(backed);
  ASSERT_TRUE(backed->has_value());
  EXPECT_EQ((*backed)->identity, f.installed);
  // Without a block list state nothing backs any proof.
  auto stateless = resolve_proven_library_item("pbz", ProofBlock{f.in_force, {}}, "addon", f.installed, current,
                                               ProofAuthority{nullptr, f.home.now()});
  ASSERT_TRUE(stateless);
  EXPECT_FALSE(stateless->has_value());
}

}  // namespace
}  // namespace ridod::managed
