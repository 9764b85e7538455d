// Facts about the running system that reports, feedback and block pages
// describe: the distribution's version, and whether the machine has a way
// out to a network at all.
//
// The version comes from os-release, the file every current distribution
// ships: the first of the candidate files that can be read is the system's
// (a later one is never consulted, so a stale copy cannot override it).
//
// "Online" means that a default route exists on an interface other than
// loopback, for IPv4 or IPv6. That is the question the uploads ask before
// they spend a batch: with no default route a request cannot leave the
// machine, and a queue's hourly budget must not be spent on it. A default
// route does not prove the maker's service answers; the upload finds that
// out for itself.
//
// The logical processors are those this process may run on (its affinity),
// not all the machine has: a program pinned to one processor that started a
// thread per processor of the machine would only have them wait on each
// other.
#pragma once

#include <cstddef>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::platform {

// KEY=value lines of an os-release text; blanks around keys and values
// trimmed, one pair of matching quotes around a value removed, comment
// lines and lines without "=" skipped. The first of a repeated key wins.
std::map<std::string, std::string> parse_os_release(std::string_view text);

std::vector<std::filesystem::path> default_os_release_paths();

// VERSION_ID of the first readable candidate; none when that file has no
// VERSION_ID or an empty one, or when no candidate can be read.
std::optional<std::string> read_os_version(const std::vector<std::filesystem::path>& candidates);

// The version text reports carry: `read_os_version` of the system's files,
// or "unknown".
std::string os_version_text();

enum class NetworkState : std::uint8_t { online, offline };

// From the texts of /proc/net/route and /proc/net/ipv6_route: online when
// either holds an up (RTF_UP) default route whose interface is not "lo".
NetworkState network_state_from_routes(std::string_view ipv4_routes, std::string_view ipv6_routes);

// The system's routing tables read now; unreadable tables count as empty.
NetworkState read_network_state();

// The logical processors the calling thread may run on (its affinity mask,
// which a process's threads inherit), at least one; the machine's count
// when the mask cannot be read.
std::size_t usable_processor_count();

}  // namespace ridod::platform
