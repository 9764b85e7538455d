/*
 * Tests reading and verifying minisign keys and signatures from two sides: against files made by
 * the minisign command-line tool, and against those of TestSigner, which can also produce forms
 * that have to be refused. The fixture makes a fresh key pair and a signed page.zip for each of
 * its tests, so the tool has to be installed. The remaining tests cover key texts, Base64, wrapped
 * signatures and the file field of the trusted comment. The helpers that split and join lines let
 * tests damage one part of a signature and leave the rest as it was.
 */
#include "content_rules/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"
#include "test_signing.hpp"

namespace ridod::content_rules {
namespace {

using testing::base64_encode;
using testing::run_command;
using testing::shell_quote;
using testing::TestSigner;

// Splits on \n only, so a \r stays at the end of its line. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos; the huge count is cut down by substr to the
    // rest of the text.
    lines.push_back(text.substr(start, end - start));
    // Has to leave the loop here, because npos + 1 wraps to 0 and the scan would start over
    // without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Ends each line with a newline, so it restores a text split by lines_of if that text ended in
// one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Flips one bit of the bytes behind line `line` (Base64) at byte `offset`.
std::string flip_in_base64_line(const std::string& signature, std::size_t line, std::size_t offset) {
  auto lines = lines_of(signature);
  auto bytes = decode_base64_strict(lines[line]);
  EXPECT_TRUE(bytes.has_value());
  (*bytes)[offset] ^= 0x01;
  // Encoding the bytes again keeps the line valid Base64, so a refusal comes from the changed
  // content and not from failed decoding.
  lines[line] = base64_encode(*bytes);
  return join_lines(lines);
}

// A key pair and a signed file made by Debian's minisign tool.
class MinisignToolTest : public ::testing::Test {
protected:
  // Runs in order: make the keys, write the data, sign it, then read back what the tool wrote. The
  // option -W creates the secret key without a password, so no prompt can block the run. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    const auto dir = shell_quote(temp_.path().string());
    auto made = run_command("cd " + dir + " && minisign -G -W -p key.pub -s key.sec");
    ASSERT_EQ(made.code, 0) << made.output;
    ridod::testing::write_bytes(temp_ / "page.zip", data_);
    // Gives the trusted comment explicitly, so tests can compare it character by character. The
    // tab separates its fields.
    auto signed_run = run_command("cd " + dir + " && minisign -S -s key.sec -m page.zip -t " +
                                  shell_quote("timestamp:1760000000\tfile:page.zip"));
    ASSERT_EQ(signed_run.code, 0) << signed_run.output;
    public_key_text_ = ridod::testing::read_bytes(temp_ / "key.pub");
    signature_ = ridod::testing::read_bytes(temp_ / "page.zip.minisig");
    auto key = parse_minisign_public_key(public_key_text_);
    ASSERT_TRUE(key.has_value());
    key_ = *key;
  }

  ridod::testing::TempDir temp_;
  std::string data_ = "PK\x03\x04 page bytes signed by the tool";
  std::string public_key_text_;
  std::string signature_;
  MinisignPublicKey key_;
};

TEST_F(MinisignToolTest, ToolSignatureVerifiesAndNamesTheFile) {
  const auto sig = verify_minisign_text_with_keys(std::span(&key_, 1), as_bytes(data_), signature_);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->trusted_comment, "timestamp:1760000000\tfile:page.zip");
  // The same good signature gives two outcomes: the name is compared by exact case, and a
  // difference is reported as a mismatch, not as an invalid signature.
  EXPECT_EQ(verify_minisign_file_signature(key_, "page.zip", as_bytes(data_), signature_), FileSignatureOutcome::valid);
  EXPECT_EQ(verify_minisign_file_signature(key_, "Page.zip", as_bytes(data_), signature_),
            FileSignatureOutcome::file_name_mismatch);
}

// Signs without -t, so the comment is the one the tool writes by itself; its file field must
// satisfy the name check too.
TEST_F(MinisignToolTest, ToolDefaultTrustedCommentNamesTheFile) {
  const auto dir = shell_quote(temp_.path().string());
  ridod::testing::write_bytes(temp_ / "game.json", "{}");
  auto run = run_command("cd " + dir + " && minisign -S -s key.sec -m game.json");
  ASSERT_EQ(run.code, 0) << run.output;
  const auto signature = ridod::testing::read_bytes(temp_ / "game.json.minisig");
  EXPECT_EQ(verify_minisign_file_signature(key_, "game.json", as_bytes(std::string_view("{}")), signature),
            FileSignatureOutcome::valid);
}

TEST_F(MinisignToolTest, KeyIdTextMatchesTheToolsOwn) {
  const auto info = describe_minisign_public_key(public_key_text_);
  ASSERT_TRUE(info.has_value());
  // The tool writes "minisign public key <ID>" in the key file's comment,
  // as a hexadecimal number without leading zeros.
  const std::string comment = lines_of(public_key_text_)[0];
  // The id is the last word of the comment line, after the last blank.
  const std::string tool_id = comment.substr(comment.rfind(' ') + 1);
  // Compared as numbers because the tool drops leading zeros, while our text is padded to 16
  // digits.
  EXPECT_EQ(std::stoull(tool_id, nullptr, 16), std::stoull(info->key_id, nullptr, 16)) << public_key_text_;
  EXPECT_EQ(info->key_id.size(), 16u);
  EXPECT_EQ(info->key_id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The fingerprint covers the key bytes alone, without the algorithm letters or the key id.
  EXPECT_EQ(info->fingerprint, "sha256:" + crypto::sha256_hex(std::span<const std::uint8_t>(key_.key)));
}

TEST_F(MinisignToolTest, AnyFlippedBitIsRefused) {
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
  };
  auto comment_changed = lines_of(signature_);
  // Alters the last character whatever it is; here "page.zip" becomes "page.ziq".
  comment_changed[2].back() = comment_changed[2].back() == 'p' ? 'q' : 'p';
  std::string flipped_data = data_;
  flipped_data[5] ^= 0x01;
  const std::vector<Case> cases = {
      {"data", flipped_data, signature_},
      {"signature", data_, flip_in_base64_line(signature_, 1, 40)},
      {"trusted comment", data_, join_lines(comment_changed)},
      {"key id", data_, flip_in_base64_line(signature_, 1, 3)},
      {"global signature", data_, flip_in_base64_line(signature_, 3, 10)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_minisign_text(std::span(&key_, 1), as_bytes(c.data), c.signature)) << c.what;
    // The changed comment also names another file, yet the outcome must be invalid: a file name
    // counts only once the signature over it holds.
    EXPECT_EQ(verify_minisign_file_signature(key_, "page.zip", as_bytes(c.data), c.signature),
              FileSignatureOutcome::invalid)
        << c.what;
  }
}

TEST_F(MinisignToolTest, LegacySignatureIsRefusedEvenWithTheRightKey) {
  const auto dir = shell_quote(temp_.path().string());
  auto run = run_command("cd " + dir + " && minisign -S -l -s key.sec -m page.zip -x legacy.minisig");
  ASSERT_EQ(run.code, 0) << run.output;
  const auto legacy = ridod::testing::read_bytes(temp_ / "legacy.minisig");
  // Shows that the legacy text decodes, so the refusal below comes from verification and not from
  // a parse error.
  ASSERT_TRUE(decode_minisign_signature(legacy).has_value());
  EXPECT_FALSE(verify_minisign_text(std::span(&key_, 1), as_bytes(data_), legacy));
}

TEST_F(MinisignToolTest, ToolAcceptsOurTestSignatures) {
  TestSigner signer;
  const std::string data = "signed by the test signer";
  ridod::testing::write_bytes(temp_ / "own.bin", data);
  // The tool looks for the signature beside the data file under the name plus .minisig, so this
  // name has to match.
  ridod::testing::write_bytes(temp_ / "own.bin.minisig", signer.sign_file(data, "own.bin"));
  auto run = run_command("minisign -V -q -P " + shell_quote(signer.bare_key_line()) + " -m " +
                         shell_quote((temp_ / "own.bin").string()));
  EXPECT_EQ(run.code, 0) << run.output;
  // And the reverse check holds for the same text.
  EXPECT_EQ(verify_minisign_file_signature(signer.info().key, "own.bin", as_bytes(data),
                                           ridod::testing::read_bytes(temp_ / "own.bin.minisig")),
            FileSignatureOutcome::valid);
}

TEST(MinisignKeyText, AcceptedForms) {
  TestSigner signer;
  const std::string line = signer.bare_key_line();
  // A wrapped key is the Base64 of the whole key file, comment line included.
  const std::string wrapped = base64_encode(signer.public_key_file());
  std::string wrapped_spread;
  // Breaks the text into pieces of 20 with blanks and newlines between them, which must be dropped
  // before decoding.
  for (std::size_t i = 0; i < wrapped.size(); i += 20) wrapped_spread += wrapped.substr(i, 20) + " \n ";

  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // A decoded key has 42 bytes: two for the algorithm, eight for the id and 32 for the key. The
  // short key has 10; the one with the wrong algorithm has the full 42, so its letters alone cause
  // the refusal.
  const std::vector<Case> cases = {
      {"key file", signer.public_key_file(), true},
      {"key file with CRLF", "untrusted comment: k\r\n" + line + "\r\n", true},
      {"empty comment after the colon", "untrusted comment:\n" + line, true},
      {"comment prefix alone", "untrusted comment:", false},
      {"bare line with blanks around", "\n\n   " + line + "  \n", true},
      {"wrapped key file over lines", wrapped_spread, true},
      {"wrapped text without the comment prefix", base64_encode("comment: k\n" + line + "\n"), false},
      {"key file without a key line", "untrusted comment: k\n", false},
      {"short key", base64_encode(std::string("Ed") + "12345678"), false},
      {"wrong algorithm", base64_encode("Xd" + std::string(40, 'a')), false},
      {"missing padding", line.substr(0, line.size() - 1), false},
  };
  for (const auto& c : cases) {
    const auto key = parse_minisign_public_key(c.text);
    EXPECT_EQ(key.has_value(), c.accepted) << c.what;
    if (key && c.accepted) {
      EXPECT_EQ(key->key_id, signer.key_id()) << c.what;
    }
  }
}

// A carriage return is not a Base64 character, so it has to be removed from the key line before
// decoding.
TEST(MinisignKeyText, CrlfKeyLineLosesItsCarriageReturnInTheDescription) {
  TestSigner signer;
  const auto info = describe_minisign_public_key("untrusted comment: k\r\n" + signer.bare_key_line() + "\r\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->key_id, minisign_key_id_text(signer.key_id()));
}

// The bytes are printed in reverse, so the last one, 0xAB, comes first.
TEST(MinisignKeyText, KeyIdTextIsLittleEndianUppercase) {
  const std::array<std::uint8_t, 8> id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB};
  EXPECT_EQ(minisign_key_id_text(id), "AB07060504030201");
}

// Byte 1 is the second algorithm letter, turning "Ed" into "ED". Parsing takes that spelling but
// describing does not, so a key that parses may still have no description.
TEST(MinisignKeyText, UppercaseAlgorithmParsesButDoesNotDescribe) {
  TestSigner signer;
  auto bytes = decode_base64_strict(signer.bare_key_line());
  (*bytes)[1] = 'D';
  const std::string key_file = "untrusted comment: k\n" + base64_encode(*bytes) + "\n";
  EXPECT_TRUE(parse_minisign_public_key(key_file).has_value());
  EXPECT_FALSE(describe_minisign_public_key(key_file).has_value());
}

// In "YR==" the R carries 010001; the first two bits complete the byte, and the remaining 0001
// must be zero. Q carries 010000 and passes. Padding inside the text and the URL alphabet's hyphen
// are refused as well.
TEST(MinisignBase64, StrictDecoding) {
  EXPECT_EQ(decode_base64_strict("YWJj"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(decode_base64_strict("YQ=="), (std::vector<std::uint8_t>{'a'}));
  EXPECT_FALSE(decode_base64_strict("YR==").has_value());  // stray bits
  EXPECT_FALSE(decode_base64_strict("YQ").has_value());    // no padding
  EXPECT_FALSE(decode_base64_strict("Y===").has_value());
  EXPECT_FALSE(decode_base64_strict("YQ==YWJj").has_value());
  EXPECT_FALSE(decode_base64_strict("YW-j").has_value());
}

// A signature file may be wrapped in Base64 like a key file, and here it is also spread over lines
// of 30 characters.
TEST(MinisignSignatureText, WrappedSignatureVerifies) {
  TestSigner signer;
  const std::string data = "wrapped";
  const std::string wrapped = base64_encode(signer.sign_file(data, "x.json"));
  std::string spread;
  for (std::size_t i = 0; i < wrapped.size(); i += 30) spread += wrapped.substr(i, 30) + "\n";
  EXPECT_EQ(verify_minisign_file_signature(signer.info().key, "x.json", as_bytes(data), spread),
            FileSignatureOutcome::valid);
}

TEST(MinisignSignatureText, SecondKeyVerifiesWhenTheFirstDiffers) {
  TestSigner first;
  TestSigner second;
  const std::string data = "two keys";
  const std::vector<MinisignPublicKey> keys = {first.info().key, second.info().key};
  const auto sig = verify_minisign_text_with_keys(keys, as_bytes(data), second.sign(data, "c"));
  ASSERT_TRUE(sig.has_value());
  // The returned key id tells the caller which key of the list matched.
  EXPECT_EQ(sig->key_id, second.key_id());
  EXPECT_FALSE(verify_minisign_text(std::span(keys).first(1), as_bytes(data), second.sign(data, "c")));
}

// The same data, comment and key are used twice; the last argument of sign() alone turns the
// accepted form into the refused one.
TEST(MinisignSignatureText, LegacyFormFromTheTestSignerIsRefused) {
  TestSigner signer;
  const std::string data = "legacy";
  const auto key = signer.info().key;
  EXPECT_FALSE(verify_minisign_text(std::span(&key, 1), as_bytes(data), signer.sign(data, "c", false)));
  EXPECT_TRUE(verify_minisign_text(std::span(&key, 1), as_bytes(data), signer.sign(data, "c", true)));
}

TEST(MinisignSignatureText, FileFieldRule) {
  TestSigner signer;
  const std::string data = "file field";
  const auto key = signer.info().key;
  struct Case {
    std::string comment;
    std::string file_name;
    FileSignatureOutcome outcome;
  };
  using O = FileSignatureOutcome;
  const std::vector<Case> cases = {
      {"timestamp:1\tfile:page.zip", "page.zip", O::valid},
      {"file:page.zip", "page.zip", O::valid},
      {"timestamp:1\tfile:page.zip\thashed", "page.zip", O::valid},
      {"file:page.zip\ttimestamp:1", "page.zip", O::valid},
      {"timestamp:1\tfile:page.zip\tfile:page.zip", "page.zip", O::file_name_mismatch},
      {"timestamp:1\tfile:Page.zip", "page.zip", O::file_name_mismatch},
      {"timestamp:1\tfile: page.zip", "page.zip", O::file_name_mismatch},
      {"file:page.zip timestamp:1", "page.zip", O::file_name_mismatch},
      {"timestamp:1\tFILE:page.zip", "page.zip", O::file_name_mismatch},
      {"timestamp:1\t file:page.zip", "page.zip", O::file_name_mismatch},
      {"timestamp:1", "page.zip", O::file_name_mismatch},
      {"timestamp:1\tfile:", "", O::valid},
      {"timestamp:1\tfile:", "page.zip", O::file_name_mismatch},
  };
  for (const auto& c : cases) {
    // Signs anew for each comment, so the signature is good in each row and the file field alone
    // decides the outcome.
    EXPECT_EQ(verify_minisign_file_signature(key, c.file_name, as_bytes(data), signer.sign(data, c.comment)), c.outcome)
        << c.comment;
  }
}

TEST(MinisignSignatureText, MalformedTextsDecodeToNothing) {
  TestSigner signer;
  const std::string good = signer.sign("x", "c");
  auto lines = lines_of(good);
  // Damages one part at a time, including decoded lengths one byte short: 73 for the signature
  // line, which needs 74, and 63 for the global signature, which needs 64.
  const std::vector<std::string> bad = {
      "",
      "untrusted comment: only one line",
      join_lines({lines[0], lines[1], "trusted comment:c", lines[3]}),  // no space after the colon
      join_lines({lines[0], lines[1], lines[2]}),
      join_lines({lines[0], base64_encode(std::string(73, 'E')), lines[2], lines[3]}),
      join_lines({lines[0], lines[1], lines[2], base64_encode(std::string(63, 'x'))}),
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_minisign_signature(text).has_value()) << text;
  // Newlines around the undamaged text are tolerated, and its success shows that the rows above
  // fail because of their damage.
  EXPECT_TRUE(decode_minisign_signature("\r\n" + good + "\n\n").has_value());
}

}  // namespace
}  // namespace ridod::content_rules
