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
// and no diagnostics; whether it ended well.
bool ready_prefix_wine_command(const stdfs::path& home, const stdfs::path& prefix, const std::string& command) {
  const std::string line = "HOME=" + ready_prefix_quoted(home.string()) +
                           " WINEPREFIX=" + ready_prefix_quoted(prefix.string()) +
                           " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command + " </dev/null >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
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
std::string ready_prefix_entry(stdfs::path& entry) {
  const stdfs::path cache = RIDOD_READY_WINE_PREFIX_CACHE;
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
  const stdfs::path making = cache / ("making-" + std::to_string(::getpid()));
  const stdfs::path home = making / "home";
  const stdfs::path prefix = home / ".wine";
  stdfs::create_directories(home, ec);
  if (ec) return "cannot make " + home.string() + ": " + ec.message();
  if (!ready_prefix_wine_command(home, prefix, "wineboot --init")) return "wineboot --init failed";
  // The server writes the registry when it ends.
  if (!ready_prefix_wine_command(home, prefix, "wineserver -w")) return "the prefix's server did not end";
  if (!stdfs::exists(prefix / "user.reg") || !stdfs::exists(prefix / "dosdevices" / "c:"))
    return "wineboot left no complete prefix";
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
  stdfs::path entry;
  if (auto failed = ready_prefix_entry(entry); !failed.empty()) return failed;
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
