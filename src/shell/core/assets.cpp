/*
 * Answers requests for the front end out of a Brotli-compressed pack. serve_asset turns the
 * request path into candidate keys, takes the first one AssetTable can decompress, and for HTML
 * puts nonces into the text and the same nonces into a copy of the policy. The content type is
 * chosen last, from the final bytes. The table holds only pointers and views into the pack, so the
 * pack must outlive it, and each request works on its own decompressed copy.
 */
#include "shell/core/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "platform/system.hpp"
#include "core/text/unicode.hpp"

namespace ridod::shell {

AssetTable::AssetTable(const AssetPack& pack) : pack_(&pack) {
  for (const PackedAsset& asset : pack.assets) {
    // Entries without data are left out, so they count as absent. emplace keeps the first entry
    // when a path occurs twice.
    if (asset.data != nullptr) index_.emplace(asset.path, &asset);
  }
}

bool AssetTable::contains(std::string_view key) const { return index_.contains(key); }

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 65536> buffer{};
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass drains up to 64 KiB of output, and the loop goes on only while the decoder has more
  // to give. All input is supplied up front, so a request for more input means a truncated stream
  // and ends the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also count as damage, so data must hold exactly one
  // stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress({it->second->data, it->second->size});
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view) const {
  // Our documents carry no inline scripts, so only the script hashes apply.
  std::vector<std::string> out;
  // The key is ignored: every HTML document gets the hashes of all scripts in the pack. An empty
  // hash would only add a stray blank to the rendered policy.
  for (std::string_view h : pack_->script_hashes) {
    if (!h.empty()) out.emplace_back(h);
  }
  return out;
}

std::string render_csp(const CspPolicy& policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t n = 0;
  if (platform::fill_random(bytes)) {
    // Folds the bytes in with the first one highest; six zero bytes followed by 1 and 2 give 1 *
    // 256 + 2 = 258.
    for (std::uint8_t b : bytes) n = (n << 8) | b;
  } else {
    // The system generator failing is not expected; a clock-derived value
    // still differs per response.
    n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  }
  return std::to_string(n);
}

namespace {

// Calls make once per occurrence, so two placeholders in one document get two nonces, and made
// collects each of them for the policy.
std::size_t replace_all(std::string& text, std::string_view from, const std::function<std::string()>& make,
                        std::vector<std::string>& made) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    std::string value = make();
    text.replace(pos, from.size(), value);
    // Skips past the inserted value so that it is never searched itself; the loop ends even if a
    // value contained the placeholder.
    pos += value.size();
    made.push_back(std::move(value));
    ++count;
  }
  return count;
}

void extend_directive(CspPolicy& policy, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  // With nothing to add the directive stays exactly as the policy declares it, so a document
  // without style placeholders keeps its style-src.
  if (nonces.empty() && hashes.empty()) return;
  CspDirective* dir = nullptr;
  for (CspDirective& d : policy) {
    if (d.name == name) dir = &d;
  }
  if (dir == nullptr) {
    policy.push_back({std::string(name), {}});
    // The pointer is taken after push_back, which may move the vector's elements; nothing is added
    // to policy after this.
    dir = &policy.back();
  }
  if (std::find(dir->sources.begin(), dir->sources.end(), "'self'") == dir->sources.end()) {
    dir->sources.emplace_back("'self'");
  }
  for (const std::string& n : nonces) dir->sources.push_back("'nonce-" + n + "'");
  for (const std::string& h : hashes) dir->sources.push_back(h);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::string_view data, std::string_view sig, std::size_t offset = 0) {
  return data.size() >= offset + sig.size() && data.substr(offset, sig.size()) == sig;
}

// The signatures use sv literals because some contain zero bytes, which would cut a plain C string
// short. The checks run in order and the first match wins.
std::optional<std::string_view> sniff(std::string_view d) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(d, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(d, "GIF87a"sv) || starts_with_bytes(d, "GIF89a"sv)) return "image/gif";
  // A RIFF file names its format at offset 8, after a four-byte size, so both places have to
  // match.
  if (starts_with_bytes(d, "RIFF"sv) && starts_with_bytes(d, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(d, "BM"sv) && d.size() > 14) return "image/bmp";
  if (starts_with_bytes(d, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(d, "wOFF"sv)) return "application/font-woff";
  if (starts_with_bytes(d, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(d, "%PDF"sv)) return "application/pdf";
  // The literal is split because \x takes as many hex digits as follow, and the "a" of "asm" would
  // become part of the escape.
  if (starts_with_bytes(d, "\x00" "asm"sv)) return "application/wasm";
  return std::nullopt;
}

std::string_view by_extension(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  // A key without a dot is compared whole. Whatever matches nothing below is served as text/html.
  const std::string_view ext = dot == std::string_view::npos ? key : key.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { len = 1; cp = c; }
    else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    // A byte that cannot start a sequence leaves len at 0, and a sequence cut off by the end of
    // the input fails here before any byte past it is read.
    bool valid = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 to 0xD800, so both are invalid.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      text::append_utf8(out, 0xFFFD);
      // Only one byte is skipped, so the next may still start a valid character. E2 82 41 gives
      // two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two more characters after the percent sign; "%4" at the end or "%zz" is kept as it
    // stands. "%41" gives 4 * 16 + 1 = 65, "A". Decoding happens once, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  return utf8_lossy(raw);
}

std::string asset_content_type(std::string_view key, std::string_view data) {
  // SVG is text without a signature in sniff, so its extension decides before the data is looked
  // at.
  if (ends_with(key, ".svg")) return std::string(by_extension(key));
  if (auto sniffed = sniff(data)) return std::string(*sniffed);
  return std::string(by_extension(key));
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, const CspPolicy& policy, std::string_view request_path,
                                       const std::function<std::string()>& nonce) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  // Drops the first character, taken to be the leading slash, so request_path must start with one.
  // "/" is already empty at this point and becomes index.html.
  std::string rel = decoded.empty() ? std::string("index.html") : decoded.substr(1);

  // "/docs/" tries /docs, /docs.html, /docs/index.html and then /index.html. The last one lets an
  // unknown path still receive the main document. An entry that fails to decompress is passed over
  // like a missing one.
  const std::string candidates[] = {"/" + rel, "/" + rel + ".html", "/" + rel + "/index.html", "/index.html"};
  ServedAsset served;
  bool found = false;
  for (const std::string& key : candidates) {
    if (auto bytes = table.get(key)) {
      served.key = key;
      served.bytes = std::move(*bytes);
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;

  if (ends_with(served.key, ".html")) {
    std::string text = utf8_lossy(served.bytes);
    // Works on a copy, so the nonces of one response never enter the caller's policy or a later
    // response.
    CspPolicy directives = policy;
    std::vector<std::string> script_nonces;
    std::vector<std::string> style_nonces;
    replace_all(text, script_nonce_placeholder, nonce, script_nonces);
    replace_all(text, style_nonce_placeholder, nonce, style_nonces);
    extend_directive(directives, "script-src", script_nonces, table.csp_hashes(served.key));
    extend_directive(directives, "style-src", style_nonces, {});
    served.csp = render_csp(directives);
    served.bytes = std::move(text);
  }
  served.content_type = asset_content_type(served.key, served.bytes);
  return served;
}

}  // namespace ridod::shell
