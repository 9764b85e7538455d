// Feeds arbitrary text to the URL parser, alone and against bases of every
// kind (special, file, non-special with a host, without one, opaque) and,
// when the text holds a line break, with its first line as the base. Every
// parse must end in an address or a refusal, and an address must read back
// as itself: what the parser writes is what it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/url.hpp"

namespace {

using ridod::http::parse_url;
using ridod::http::Url;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const std::optional<Url>& url) {
  if (!url) return;
  const std::string written = url->serialize();
  const auto again = parse_url(written);
  check(again.has_value());
  check(again->serialize() == written);
  check(again->host == url->host && again->path == url->path && again->query == url->query);
  if (url->special()) check(!url->host.empty() || url->scheme == "file");
  const auto relative_again = parse_url(written, *url);
  check(relative_again.has_value() && relative_again->serialize() == written);
}

const std::optional<Url>& base(int which) {
  static const std::optional<Url> bases[] = {
      parse_url("https://user:pw@dl.example.test:8443/dir/file?q=1#f"),
      parse_url("file:///C:/dir/file"),
      parse_url("foo://host/a/b"),
      parse_url("foo:/a/b"),
      parse_url("mailto:someone@example.test"),
  };
  return bases[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(parse_url(text));
  for (int i = 0; i < 5; ++i) {
    check(base(i).has_value());
    check_round_trip(parse_url(text, *base(i)));
  }
  if (const auto line = text.find('\n'); line != std::string_view::npos) {
    const auto first = parse_url(text.substr(0, line));
    if (first) check_round_trip(parse_url(text.substr(line + 1), *first));
  }
  return 0;
}
