#include "support/ready_wine_prefix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace ridod::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr int ready_prefix_attempts = 3;

// The installed Wine's version line, reduced to a folder name.
std::string ready_prefix_wine_key() {
  std::string line;
  if (FILE* out = ::popen("wine --version 2>/dev/null", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) line += buffer;
    ::pclose(out);
  }
  std::string key;
  for (const char c : line) {
    if (c == '\n') break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    key += plain ? c : '_';
  }
  return key.empty() ? std::string("unknown-wine") : key;
}

std::string ready_prefix_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// A Wine command run with `home` and `prefix`, no Mono or Gecko prompt
// and no diagnostics, its output appended to `log`; whether it ended well.
bool ready_prefix_wine_command(const stdfs::path& home, const stdfs::path& prefix, const std::string& command,
                               const stdfs::path& log) {
  const std::string line = "HOME=" + ready_prefix_quoted(home.string()) +
                           " WINEPREFIX=" + ready_prefix_quoted(prefix.string()) +
                           " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command + " </dev/null >>" +
                           ready_prefix_quoted(log.string()) + " 2>&1";
  return std::system(line.c_str()) == 0;
}

// The last lines of a making's log, for the failure's text.
std::string ready_prefix_log_tail(const stdfs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t shown = 2000;
  return text.size() > shown ? text.substr(text.size() - shown) : text;
}

// One making of a ready prefix in `making`: `wineboot --init`, the server
// waited for (it writes the registry when it ends), and the prefix found
// complete. Empty on success, else what went wrong; a failed making's
// server is ended so that a next one starts clean.
std::string ready_prefix_make_once(const stdfs::path& making) {
  const stdfs::path home = making / "home";
  const stdfs::path prefix = home / ".wine";
  const stdfs::path log = making / "wine.log";
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return "cannot make " + home.string() + ": " + ec.message();
  std::string failed;
  if (!ready_prefix_wine_command(home, prefix, "wineboot --init", log)) {
    failed = "wineboot --init failed";
  } else if (!ready_prefix_wine_command(home, prefix, "wineserver -w", log)) {
    failed = "the prefix's server did not end";
  } else if (!stdfs::exists(prefix / "user.reg") || !stdfs::exists(prefix / "dosdevices" / "c:")) {
    failed = "wineboot left no complete prefix";
  }
  if (failed.empty()) return {};
  (void)ready_prefix_wine_command(home, prefix, "wineserver -k", log);
  return failed + ": " + ready_prefix_log_tail(log);
}

// Whether `path` is `root` or lies below it; the part below, if so.
bool ready_prefix_below(const stdfs::path& path, const stdfs::path& root, stdfs::path& rest) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  rest.clear();
  for (; p != path.end(); ++p) rest /= *p;
  return true;
}

// Holds the cache's lock file for the life of the object.
class ReadyPrefixLock {
public:
  explicit ReadyPrefixLock(const stdfs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadyPrefixLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadyPrefixLock(const ReadyPrefixLock&) = delete;
  ReadyPrefixLock& operator=(const ReadyPrefixLock&) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

// The ready entry of the cache, made if it is missing: the folder that
// holds `home/.wine` and, in `origin`, the home it was made in.
std::string ready_prefix_entry(const stdfs::path& cache, stdfs::path& entry) {
  std::error_code ec;
  stdfs::create_directories(cache, ec);
  if (ec) return "cannot make " + cache.string() + ": " + ec.message();
  const std::string key = ready_prefix_wine_key();
  entry = cache / key;
  ReadyPrefixLock lock(cache / "lock");
  if (!lock.held()) return "cannot lock " + (cache / "lock").string();
  if (stdfs::exists(entry / "origin") && stdfs::exists(entry / "home" / ".wine" / "user.reg")) return {};

  // Alone under the lock: what is left of a making that died, and the
  // prefixes of another Wine, go.
  for (const auto& old : stdfs::directory_iterator(cache, ec)) {
    if (old.path().filename() != "lock") stdfs::remove_all(old.path(), ec);
  }
  // A machine under the load of a whole test run can fail a making that
  // an idle one completes (wineboot gives up on a service that starts too
  // slowly): each attempt starts again in a clean folder of its own.
  stdfs::path making;
  std::string failed;
  for (int attempt = 1; attempt <= ready_prefix_attempts; ++attempt) {
    making = cache / ("making-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
    stdfs::remove_all(making, ec);
    failed = ready_prefix_make_once(making);
    if (failed.empty()) break;
    stdfs::remove_all(making, ec);
  }
  if (!failed.empty()) {
    return "no ready prefix in " + std::to_string(ready_prefix_attempts) + " attempts, the last: " + failed;
  }
  const stdfs::path home = making / "home";
  {
    std::ofstream origin(making / "origin", std::ios::binary | std::ios::trunc);
    origin << home.string();
    if (!origin.flush()) return "cannot write the prefix's origin";
  }
  stdfs::rename(making, entry, ec);
  if (ec) return "cannot put the ready prefix in place: " + ec.message();
  return {};
}

}  // namespace

std::string copy_ready_wine_prefix(const stdfs::path& home, const stdfs::path& prefix) {
  return copy_ready_wine_prefix(home, prefix, RIDOD_READY_WINE_PREFIX_CACHE);
}

std::string copy_ready_wine_prefix(const stdfs::path& home, const stdfs::path& prefix, const stdfs::path& cache) {
  stdfs::path entry;
  if (auto failed = ready_prefix_entry(cache, entry); !failed.empty()) return failed;
  std::ifstream origin_file(entry / "origin", std::ios::binary);
  std::stringstream origin_text;
  origin_text << origin_file.rdbuf();
  const stdfs::path origin_home = origin_text.str();
  const stdfs::path origin_prefix = origin_home / ".wine";

  std::error_code ec;
  if (prefix.has_parent_path()) stdfs::create_directories(prefix.parent_path(), ec);
  stdfs::copy(entry / "home" / ".wine", prefix, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks,
              ec);
  if (ec) return "cannot copy the ready prefix to " + prefix.string() + ": " + ec.message();

  // Links into the making home or prefix point at the caller's.
  for (auto it = stdfs::recursive_directory_iterator(prefix, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const stdfs::path target = stdfs::read_symlink(it->path(), ec);
    if (ec) return "cannot read the link " + it->path().string() + ": " + ec.message();
    stdfs::path rest;
    stdfs::path moved;
    if (ready_prefix_below(target, origin_prefix, rest)) moved = prefix / rest;
    else if (ready_prefix_below(target, origin_home, rest)) moved = home / rest;
    else continue;
    if (!moved.empty() && moved.filename().empty()) moved = moved.parent_path();
    stdfs::remove(it->path(), ec);
    if (!ec) stdfs::create_symlink(moved.lexically_normal(), it->path(), ec);
    if (ec) return "cannot point " + it->path().string() + " at " + moved.string() + ": " + ec.message();
  }
  if (ec) return "cannot walk the copied prefix: " + ec.message();
  return {};
}

}  // namespace ridod::testing
