/*
 * Checks the signature embedded in a PE file and returns the SHA-1 thumbprint of the signer's
 * certificate as upper-case hex. `read_authenticode_signer` drives the steps: locate the
 * certificate table through the headers, decode the PKCS#7 data, take the signed digest out of it,
 * hash the image with the algorithm named there, compare, and verify the signature. Both checks
 * are needed: the comparison ties the file to the digest, and the verification ties the digest to
 * the signer's key. The thumbprint identifies a certificate without saying that a known authority
 * issued it.
 */
#include "commands/ext_tools/authenticode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace ridod::ext_tools {
namespace {

// The headers have to lie within this first part of the file; a PE header that starts beyond it is
// treated as absent.
constexpr std::size_t head_bytes = 65536;
constexpr std::size_t hash_piece = 65536;
constexpr std::uint16_t win_cert_type_pkcs_signed_data = 0x0002;
constexpr std::string_view spc_indirect_data_oid = "1.3.6.1.4.1.311.2.1.4";

// Lowest byte first, so the bytes 0B 02 give 0x020B. The caller must have made sure that `at +
// width` lies within `bytes`, and `width` can be at most 4.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

SignerCheckError bad_digest() { return SignerCheckError::of_status(trust_e_bad_digest); }

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};

Result<std::vector<std::uint8_t>, SignerCheckError> read_range(platform::File& file, std::uint64_t offset,
                                                                std::uint64_t size) {
  std::vector<std::uint8_t> bytes(size);
  if (!file.seek(offset)) return fail(bad_digest());
  auto n = file.read_full(std::as_writable_bytes(std::span(bytes)));
  // A short read is a failure too, so on success the vector holds exactly `size` bytes from the
  // file.
  if (!n || *n != size) return fail(bad_digest());
  return bytes;
}

// The image hash: every byte before the certificate table except the
// checksum field and the security directory entry.
Result<std::vector<std::uint8_t>, SignerCheckError> hash_pe_image(platform::File& file,
                                                                  const PeSignatureLayout& layout, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(bad_digest());
  // Half-open ranges whose gaps are the 4-byte checksum and the 8-byte directory entry. Both
  // fields change when a signature is attached, so hashing them would make the digest depend on
  // the signature. For a PE32+ file whose optional header starts at 152, the ranges are 0 to 216,
  // 220 to 296, and 304 to the table.
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 3> ranges{{
      {0, layout.checksum_offset},
      {layout.checksum_offset + 4, layout.security_entry_offset},
      {layout.security_entry_offset + 8, layout.table_offset},
  }};
  std::vector<std::uint8_t> buffer(hash_piece);
  for (const auto& [from, to] : ranges) {
    if (!file.seek(from)) return fail(bad_digest());
    std::uint64_t left = to - from;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto n = file.read_full(std::as_writable_bytes(std::span(buffer.data(), want)));
      if (!n || *n != want) return fail(bad_digest());
      EVP_DigestUpdate(ctx.get(), buffer.data(), want);
      left -= want;
    }
  }
  std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return fail(bad_digest());
  return digest;
}

// The contents of the SpcIndirectDataContent (its DER value without the
// outer tag and length, which is what the signature covers) and the
// DigestInfo inside it.
struct IndirectData {
  // Points into memory owned by the PKCS7 object, so this record must not be used after that
  // object is freed.
  const std::uint8_t* contents = nullptr;
  long length = 0;
  const EVP_MD* md = nullptr;
  std::vector<std::uint8_t> digest;
};

Result<IndirectData, SignerCheckError> read_indirect_data(PKCS7* p7) {
  if (PKCS7_type_is_signed(p7) == 0 || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
    return fail(bad_digest());
  PKCS7* inner = p7->d.sign->contents;
  std::array<char, 64> oid{};
  // The final 1 asks for the dotted number even where a name is known, which is the form the
  // constant has.
  if (inner->type == nullptr || OBJ_obj2txt(oid.data(), oid.size(), inner->type, 1) <= 0 ||
      std::string_view(oid.data()) != spc_indirect_data_oid)
    return fail(bad_digest());
  if (inner->d.other == nullptr || inner->d.other->type != V_ASN1_SEQUENCE || inner->d.other->value.sequence == nullptr)
    return fail(bad_digest());
  const ASN1_STRING* sequence = inner->d.other->value.sequence;
  const unsigned char* p = sequence->data;
  long length = 0;
  int tag = 0;
  int cls = 0;
  // ASN1_get_object moves `p` past the tag and length and sets bit 0x80 of its result on error.
  // Afterwards `p` and `length` cover the contents alone.
  if (ASN1_get_object(&p, &length, &tag, &cls, sequence->length) & 0x80 || tag != V_ASN1_SEQUENCE)
    return fail(bad_digest());
  IndirectData out;
  out.contents = p;
  out.length = length;
  // The first element (the SpcAttributeTypeAndOptionalValue) is skipped.
  const unsigned char* q = p;
  long first = 0;
  if (ASN1_get_object(&q, &first, &tag, &cls, length) & 0x80) return fail(bad_digest());
  // `q` stood at the start of the first element's contents, so adding their length brings it to
  // the DigestInfo.
  q += first;
  const long rest = length - static_cast<long>(q - p);
  if (rest <= 0) return fail(bad_digest());
  // X509_SIG has the same structure as DigestInfo, an algorithm followed by an octet string, so
  // its decoder serves here.
  std::unique_ptr<X509_SIG, SigFree> info(d2i_X509_SIG(nullptr, &q, rest));
  if (!info) return fail(bad_digest());
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(info.get(), &algorithm, &digest);
  if (algorithm == nullptr || digest == nullptr) return fail(bad_digest());
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(object);
  // Any algorithm outside these four, MD5 for instance, ends as a bad digest before the image is
  // hashed.
  if (nid != NID_sha1 && nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) return fail(bad_digest());
  out.md = EVP_get_digestbynid(nid);
  if (out.md == nullptr) return fail(bad_digest());
  // Copied because `info` frees its octet string when this function returns.
  out.digest.assign(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
  return out;
}

}  // namespace

std::string SignerCheckError::display() const {
  if (!status) return text;
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string out = "WinVerifyTrust: 0x";
  // The unsigned cast prints a negative status as its 32-bit pattern, so -1 would give FFFFFFFF.
  // Shifts from 28 down to 0 give eight digits, leading zeros included.
  const auto value = static_cast<std::uint32_t>(*status);
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
  return out;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// There are four outcomes. No value means the headers are not a readable PE; an offset of 0 means
// no certificate table; an offset of `file_size + 1` means an entry that points outside its
// allowed range; anything else is a table lying within the file.
std::optional<PeSignatureLayout> read_pe_signature_layout(std::span<const std::uint8_t> head,
                                                          std::uint64_t file_size) {
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  // Held in 64 bits so that the sum in the next check cannot wrap for an offset near 4 GiB.
  const std::uint64_t pe = read_le(head, 0x3C, 4);
  // 24 is the 4-byte signature plus the 20-byte file header, and the 2 more are the optional
  // header's magic read below.
  if (pe + 24 + 2 > head.size()) return std::nullopt;
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return std::nullopt;
  const std::uint64_t optional_size = read_le(head, pe + 20, 2);
  const std::uint64_t opt = pe + 24;
  const std::uint32_t magic = read_le(head, opt, 2);
  std::uint64_t count_at = 0;
  std::uint64_t dirs_at = 0;
  // 0x10b is PE32 and 0x20b is PE32+, whose wider fields put the directories 16 bytes further on.
  if (magic == 0x10b) {
    count_at = opt + 92;
    dirs_at = opt + 96;
  } else if (magic == 0x20b) {
    count_at = opt + 108;
    dirs_at = opt + 112;
  } else {
    return std::nullopt;
  }
  if (count_at + 4 > head.size()) return std::nullopt;
  PeSignatureLayout layout;
  layout.checksum_offset = opt + 64;
  // The security directory is entry 4 of the 8-byte entries, counting from 0. The checks below
  // make sure it exists before it is read.
  layout.security_entry_offset = dirs_at + 4 * 8;
  const std::uint64_t count = read_le(head, count_at, 4);
  if (count < 5 || layout.security_entry_offset + 8 > opt + optional_size ||
      layout.security_entry_offset + 8 > head.size())
    return layout;
  const std::uint64_t table = read_le(head, layout.security_entry_offset, 4);
  const std::uint64_t size = read_le(head, layout.security_entry_offset + 4, 4);
  // A table that does not lie inside the file, after the headers, is none.
  if (table == 0 || size == 0) return layout;
  // `table > file_size` is tested first so that the subtraction cannot go below zero. In a file of
  // 1000 bytes, a table at 900 with size 200 is broken, since only 100 bytes remain.
  if (table < layout.security_entry_offset + 8 || table > file_size || size > file_size - table) {
    // No real table can start past the end, so `read_authenticode_signer` can answer bad digest
    // here and keep "no signature" for a file without a table.
    layout.table_offset = file_size + 1;  // marks a broken entry
    return layout;
  }
  layout.table_offset = table;
  layout.table_size = size;
  return layout;
}

Result<std::string, SignerCheckError> read_authenticode_signer(platform::File& file) {
  // The destructor puts the file back to its start on the early returns as well as on success.
  struct Rewind {
    platform::File& file;
    ~Rewind() { (void)file.seek(0); }
  } rewind{file};
  auto status = file.metadata();
  if (!status) return fail(bad_digest());
  const std::uint64_t size = status->size;
  auto head = read_range(file, 0, std::min<std::uint64_t>(size, head_bytes));
  if (!head) return fail(SignerCheckError::of_status(trust_e_nosignature));
  const auto layout = read_pe_signature_layout(*head, size);
  if (!layout || layout->table_offset == 0) return fail(SignerCheckError::of_status(trust_e_nosignature));
  if (layout->table_offset > size || layout->table_size < 8) return fail(bad_digest());

  // WIN_CERTIFICATE: length, revision, type, then the PKCS#7 bytes.
  auto table = RIDOD_TRY(read_range(file, layout->table_offset, layout->table_size));
  const std::uint32_t length = read_le(table, 0, 4);
  const std::uint32_t type = read_le(table, 6, 2);
  // `length` counts its own 8-byte header and may be smaller than the table, which can end in
  // padding. A length of 1008 leaves 1000 bytes of PKCS#7 data.
  if (length < 8 || length > table.size() || type != win_cert_type_pkcs_signed_data) return fail(bad_digest());
  const unsigned char* der = table.data() + 8;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7) return fail(bad_digest());

  auto indirect = RIDOD_TRY(read_indirect_data(p7.get()));
  auto image_digest = RIDOD_TRY(hash_pe_image(file, *layout, indirect.md));
  if (image_digest != indirect.digest) return fail(bad_digest());

  // The BIO reads the buffer inside `p7` without copying it, so `p7` has to stay alive until the
  // verification is done.
  std::unique_ptr<BIO, BioFree> content(BIO_new_mem_buf(indirect.contents, static_cast<int>(indirect.length)));
  if (!content) return fail(bad_digest());
  // The signer's certificate is taken from the signature itself; no chain.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    return fail(bad_digest());
  // The returned stack has to be freed here, but the certificates in it still belong to `p7`, so
  // sk_X509_free releases the stack alone. With several signers, the first one is reported.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr) return fail(SignerCheckError::of_text("missing verified signer"));
  X509* signer = sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (signer == nullptr) {
    sk_X509_free(signers);
    return fail(SignerCheckError::of_text("missing signer certificate"));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> thumb{};
  unsigned int thumb_length = 0;
  const bool read = X509_digest(signer, EVP_sha1(), thumb.data(), &thumb_length) == 1 && thumb_length == 20;
  sk_X509_free(signers);
  if (!read) return fail(SignerCheckError::of_text("cannot read signer thumbprint"));
  return hex_upper(std::span(thumb.data(), 20));
}

}  // namespace ridod::ext_tools
