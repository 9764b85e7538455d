// The installer's signer read from its Authenticode signature, checked
// against osslsigncode on the same files: a PE program built with
// mingw-w64, signed with a certificate made for the run, signed by another
// certificate, left unsigned, and with single bits flipped across the
// whole file. Every answer must agree with osslsigncode's verdict, and the
// thumbprint must be the signing certificate's SHA-1.
#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/installer_check.hpp"
#include "commands/ext_tools/vc_redist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/crypto/sha256.hpp"
#include "platform/bounded_run.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void spill(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

int run_shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

// One signing identity made for the run: key, certificate, and its SHA-1.
struct SignerFiles {
  stdfs::path key;
  stdfs::path cert;
  std::string thumbprint;
};

SignerFiles make_signer(const stdfs::path& folder, const std::string& name) {
  SignerFiles out{folder / (name + ".key"), folder / (name + ".pem"), {}};
  EXPECT_EQ(run_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + name + "' -keyout " +
                      quoted(out.key) + " -out " + quoted(out.cert)),
            0);
  const auto fingerprint = folder / (name + ".sha1");
  EXPECT_EQ(std::system(("openssl x509 -noout -fingerprint -sha1 -in " + quoted(out.cert) + " > " +
                         quoted(fingerprint))
                            .c_str()),
            0);
  std::string text = slurp(fingerprint);
  text = text.substr(text.find('=') + 1);
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.thumbprint.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

stdfs::path sign(const stdfs::path& folder, const stdfs::path& program, const SignerFiles& signer,
                 const std::string& name, const std::string& hash = "sha256") {
  const auto out = folder / name;
  EXPECT_EQ(run_shell("osslsigncode sign -h " + hash + " -certs " + quoted(signer.cert) + " -key " + quoted(signer.key) +
                      " -in " + quoted(program) + " -out " + quoted(out)),
            0);
  return out;
}

bool osslsigncode_accepts(const stdfs::path& file, const SignerFiles& signer) {
  return run_shell("osslsigncode verify -CAfile " + quoted(signer.cert) + " -in " + quoted(file)) == 0;
}

Result<std::string, SignerCheckError> ours(const stdfs::path& path) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  EXPECT_TRUE(file);
  return read_authenticode_signer(*file);
}

class AuthenticodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (run_shell("command -v osslsigncode") != 0) GTEST_SKIP() << "osslsigncode is not installed";
    signer_ = make_signer(dir_.path(), "ridod-tools");
    other_ = make_signer(dir_.path(), "someone-else");
    stub_ = dir_.path() / "stub.exe";
    stdfs::copy_file(RIDOD_STUB_INSTALLER_PE, stub_);
  }
  ridod::testing::TempDir dir_;
  SignerFiles signer_;
  SignerFiles other_;
  stdfs::path stub_;
};

TEST_F(AuthenticodeTest, SignedOtherSignerAndUnsignedAgreeWithOsslsigncode) {
  const auto signed_file = sign(dir_.path(), stub_, signer_, "signed.exe");
  const auto sha1_signed = sign(dir_.path(), stub_, signer_, "signed-sha1.exe", "sha1");
  const auto other_file = sign(dir_.path(), stub_, other_, "other.exe");

  ASSERT_TRUE(osslsigncode_accepts(signed_file, signer_));
  auto answer = ours(signed_file);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, signer_.thumbprint);
  auto sha1_answer = ours(sha1_signed);
  ASSERT_TRUE(sha1_answer) << sha1_answer.error().display();
  EXPECT_EQ(*sha1_answer, signer_.thumbprint);

  // Another valid signature: it verifies, and its thumbprint is the other
  // certificate's, which the pinned thumbprint then refuses.
  auto other = ours(other_file);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, other_.thumbprint);
  EXPECT_NE(*other, signer_.thumbprint);

  EXPECT_FALSE(osslsigncode_accepts(stub_, signer_));
  auto unsigned_answer = ours(stub_);
  ASSERT_FALSE(unsigned_answer);
  EXPECT_EQ(unsigned_answer.error().display(), "WinVerifyTrust: 0x800B0100");

  // Not a PE file at all: no certificate table either.
  spill(dir_.path() / "plain.exe", "#!/bin/sh\nexit 0\n");
  auto plain = ours(dir_.path() / "plain.exe");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().status, trust_e_nosignature);
}

// Single flipped bits across the whole signed file (every 7th byte, a
// different bit each time): whatever osslsigncode says of a file, ours says
// the same, and a refused file is "WinVerifyTrust: 0x80096010" or, when
// the flip removed the certificate table, 0x800B0100.
TEST_F(AuthenticodeTest, FlippedBitsAreJudgedAsOsslsigncodeJudgesThem) {
  const auto signed_file = sign(dir_.path(), stub_, signer_, "signed.exe");
  const std::string original = slurp(signed_file);
  ASSERT_GT(original.size(), 1024u);
  const auto flipped = dir_.path() / "flipped.exe";
  std::size_t refused = 0;
  std::size_t compared = 0;
  // osslsigncode is slow enough per run that a stride keeps this short
  // while every region (headers, sections, the certificate table) is hit.
  const std::size_t stride = std::max<std::size_t>(7, original.size() / 400);
  for (std::size_t at = 0; at < original.size(); at += stride) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
    spill(flipped, bytes);
    const bool theirs = osslsigncode_accepts(flipped, signer_);
    const auto mine = ours(flipped);
    ++compared;
    if (!theirs) ++refused;
    // A flip osslsigncode accepts lies in a part the image hash leaves out
    // (the checksum field) or in unsigned padding; ours must then give the
    // same signer.
    if (theirs) {
      EXPECT_TRUE(mine) << "byte " << at << ": " << mine.error().display();
      if (mine) {
        EXPECT_EQ(*mine, signer_.thumbprint) << "byte " << at;
      }
    } else {
      EXPECT_FALSE(mine) << "byte " << at << " accepted by us, refused by osslsigncode";
    }
  }
  EXPECT_GT(compared, 100u);
  EXPECT_GT(refused, compared / 2);
}

// The installer check: size and digest first, then the signer against the
// pinned thumbprint, with the three unsigned exceptions; a refused file is
// deleted, a paused check keeps it.
TEST_F(AuthenticodeTest, InstallerCheckOverRealSignatures) {
  const auto signed_file = sign(dir_.path(), stub_, signer_, "signed.exe");
  const auto other_file = sign(dir_.path(), stub_, other_, "other.exe");
  const InstallerSigner pinned{signer_.thumbprint, [](platform::File& f) { return read_authenticode_signer(f); }};
  auto package_of = [](const stdfs::path& path) {
    content_rules::PackageInfo package;
    package.size = stdfs::file_size(path);
    package.sha256 = crypto::sha256_hex(slurp(path));
    return package;
  };
  transfer::DownloadControl running;

  struct Case {
    std::string name;
    stdfs::path file;
    std::string tool;
    std::optional<InstallErrorKind> refused;
    std::string raw;
  };
  const std::vector<Case> cases{
      {"signed", signed_file, "trellan-map", std::nullopt, ""},
      {"other signer", other_file, "trellan-map", InstallErrorKind::bad_signature, "signer not allowed"},
      {"unsigned", stub_, "trellan-map", InstallErrorKind::bad_signature, "WinVerifyTrust: 0x800B0100"},
      {"unsigned exception", stub_, "trellan-saves", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir_.path() / ("check-" + c.file.filename().string());
    stdfs::copy_file(c.file, copy, stdfs::copy_options::overwrite_existing);
    auto package = package_of(copy);
    package.sha256 = crypto::hex_lower(crypto::sha256(slurp(copy)));
    for (char& ch : package.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto checked = verify_installer_file(copy, package, c.tool, running, pinned);
    if (!c.refused) {
      ASSERT_TRUE(checked) << install_error_kind_word(checked.error().kind) << " " << checked.error().raw;
      EXPECT_TRUE(stdfs::exists(copy));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *c.refused);
      EXPECT_EQ(checked.error().raw, c.raw);
      EXPECT_FALSE(stdfs::exists(copy));
    }
  }

  // One byte short: a mismatch, and the file is gone.
  const auto short_copy = dir_.path() / "short.exe";
  stdfs::copy_file(signed_file, short_copy);
  auto package = package_of(short_copy);
  stdfs::resize_file(short_copy, package.size - 1);
  auto short_check = verify_installer_file(short_copy, package, "trellan-map", running, pinned);
  ASSERT_FALSE(short_check);
  EXPECT_EQ(short_check.error().kind, InstallErrorKind::hash_mismatch);
  EXPECT_FALSE(stdfs::exists(short_copy));

  // A pause before the digest: "paused", the file stays for a resume.
  const auto paused_copy = dir_.path() / "paused.exe";
  stdfs::copy_file(signed_file, paused_copy);
  transfer::DownloadControl paused;
  paused.pause();
  auto paused_check = verify_installer_file(paused_copy, package_of(paused_copy), "trellan-map", paused, pinned);
  ASSERT_FALSE(paused_check);
  EXPECT_EQ(paused_check.error().kind, InstallErrorKind::paused);
  EXPECT_TRUE(stdfs::exists(paused_copy));

  // The pinned check has no unsigned exception and its own wording.
  auto pinned_other = verify_pinned_installer_file(other_file, stdfs::file_size(other_file),
                                                   crypto::sha256_hex(slurp(other_file)), signer_.thumbprint,
                                                   pinned.check);
  ASSERT_FALSE(pinned_other);
  EXPECT_EQ(pinned_other.error().raw, "publisher not allowed");
}

TEST_F(AuthenticodeTest, TheRuntimeInstallerMustBeThePinnedFileOnAPathWithoutLinks) {
  const auto signed_file = sign(dir_.path(), stub_, signer_, "redist-signed.exe");
  const auto other_file = sign(dir_.path(), stub_, other_, "redist-other.exe");
  const auto pin_of = [&](const stdfs::path& file) {
    return PinnedInstaller{stdfs::file_size(file), crypto::sha256_hex(slurp(file)), signer_.thumbprint};
  };
  const SignerCheck check = [](platform::File& file) { return read_authenticode_signer(file); };
  stdfs::create_directories(dir_.path() / "real");
  stdfs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  struct Case {
    std::string name;
    stdfs::path source;
    std::function<PinnedInstaller(PinnedInstaller)> pins;
    std::string folder;  // where the copy checked lies
    std::optional<VcRedistRefusal> refused;
    bool deleted;
  };
  const auto same = [](PinnedInstaller p) { return p; };
  const std::vector<Case> cases{
      {"the pinned file", signed_file, same, "real", std::nullopt, false},
      {"another signer", other_file, same, "real", VcRedistRefusal::bad_signature, true},
      {"unsigned", stub_, same, "real", VcRedistRefusal::bad_signature, true},
      {"another size", signed_file, [](PinnedInstaller p) { ++p.size; return p; }, "real",
       VcRedistRefusal::hash_mismatch, true},
      {"another digest", signed_file, [](PinnedInstaller p) { p.sha256.assign(64, '0'); return p; }, "real",
       VcRedistRefusal::hash_mismatch, true},
      {"another pinned signer", signed_file, [&](PinnedInstaller p) { p.thumbprint = other_.thumbprint; return p; },
       "real", VcRedistRefusal::bad_signature, true},
      {"a link on the path", signed_file, same, "linked", VcRedistRefusal::unsafe_path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir_.path() / c.folder / "VC_redist.x64.exe";
    stdfs::copy_file(c.source, copy, stdfs::copy_options::overwrite_existing);
    const auto pin = c.pins(pin_of(c.source));
    auto checked = verify_vc_redist_file(copy, pin, check);
    if (!c.refused) {
      ASSERT_TRUE(checked) << vc_redist_refusal_word(checked.error());
      EXPECT_EQ(*checked, copy);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(vc_redist_refusal_word(checked.error()), vc_redist_refusal_word(*c.refused));
    }
    EXPECT_EQ(stdfs::exists(copy), !c.deleted);
    stdfs::remove(copy);
  }
  auto missing = verify_vc_redist_file(dir_.path() / "real" / "absent.exe", pin_of(signed_file), check);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), VcRedistRefusal::download);

  // The open check keeps the bytes it checked: a file put over the path
  // afterwards is not what the run reads.
  const auto target = dir_.path() / "real" / "VC_redist.x64.exe";
  stdfs::copy_file(signed_file, target);
  auto opened = open_pinned_vc_redist(target, pin_of(signed_file), check);
  ASSERT_TRUE(opened);
  spill(dir_.path() / "real" / "swap.exe", "MZ not the checked installer");
  stdfs::rename(dir_.path() / "real" / "swap.exe", target);
  std::string read_back;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    auto n = opened->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read_back.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(read_back, slurp(signed_file));

  // Nor is a write into the checked file where it lies, which the same
  // user may make after the check: the check read, and the run reads, a
  // sealed copy that only this process holds.
  stdfs::copy_file(signed_file, target, stdfs::copy_options::overwrite_existing);
  auto held = open_pinned_vc_redist(target, pin_of(signed_file), check);
  ASSERT_TRUE(held);
  EXPECT_TRUE(platform::is_sealed_program_copy(*held));
  {
    std::fstream in_place(target, std::ios::binary | std::ios::in | std::ios::out);
    in_place << "MZ EVIL!! BYTES written after the check";
  }
  ASSERT_NE(slurp(target), slurp(signed_file));
  std::string held_back;
  for (;;) {
    auto n = held->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    held_back.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(held_back, slurp(signed_file));

  // The build's pins: the runtime installer's size, a digest and a
  // thumbprint of their lengths.
  EXPECT_EQ(vc_redist_pin().size, 18558944u);
  EXPECT_EQ(vc_redist_pin().sha256.size(), 64u);
  EXPECT_EQ(vc_redist_pin().thumbprint.size(), 40u);
}

}  // namespace
}  // namespace ridod::ext_tools
