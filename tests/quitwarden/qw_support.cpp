#include "qw_support.hpp"

#include <stdexcept>

#include "platform/local_socket.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace ridod::testing {

std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& folder,
                                   const std::string& name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  return target;
}

void patch_version_note(const std::filesystem::path& program, const quitwarden::FileVersion& version) {
  // The note lies near the start of the file, before the code.
  std::string bytes(64 * 1024, '\0');
  {
    std::ifstream in(program, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  const std::string marker("\x06\0\0\0\x08\0\0\0\x01\0\0\0Ridod\0\0\0", 20);
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << "no version note in " << program;
  char desc[8];
  for (std::size_t i = 0; i < 4; ++i) {
    desc[2 * i] = static_cast<char>(version[i] & 0xff);
    desc[2 * i + 1] = static_cast<char>(version[i] >> 8);
  }
  std::fstream out(program, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at + 20));
  out.write(desc, sizeof desc);
  ASSERT_TRUE(out.good());
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment,
             const std::optional<std::filesystem::path>& output) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : environment) env[k] = v;
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Child::~Child() { kill(); }

std::optional<ExitStatus> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(status);
      s.code = s.exited ? WEXITSTATUS(status) : -1;
      s.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      status_ = s;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::running() { return pid_ >= 0 && !wait(std::chrono::milliseconds(0)); }

void Child::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  (void)wait(std::chrono::seconds(10));
}

PrivatePipeRoots::PrivatePipeRoots(const std::filesystem::path& under)
    : roots_(quitwarden::QuitPipeRoots{under / "user", under / "tmp", under / "earlier-tmp"}) {
  std::filesystem::create_directories(under / "tmp");
  if (!platform::ensure_private_folder(folder())) throw std::runtime_error("the pipe folder cannot be made");
}

std::filesystem::path PrivatePipeRoots::folder() const {
  return quitwarden::quit_pipe_folder(platform::current_user_id());
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ridod::testing
