/*
 * Builds the random save files that the benchmarks time and runs the shell commands around them.
 * The fixture's sizes decide what is written, and the digest list is then made by a shell script
 * over those files. The shell runner waits for its child before returning, which is also what lets
 * the child's processor time show up in the finished-children total.
 */
#include "save_bench_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <span>

#include "bench_support/bench_main.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace ridod::bench {

SaveFixture take_save_fixture(int& argc, char** argv) {
  SaveFixture fixture;
  fixture.total_size = take_bench_count(argc, argv, "bench_mib", 1024) << 20;
  fixture.file_count = take_bench_count(argc, argv, "bench_files", 5000);
  // More files than 8-byte words would leave each file empty, so the count drops to one word per
  // file: 1 MiB in 200,000 files becomes 131,072 files of 8 bytes.
  if (fixture.file_size() == 0) fixture.file_count = fixture.total_size / 8;
  return fixture;
}

bool make_save_files(const std::filesystem::path& root, const SaveFixture& fixture) {
  constexpr std::uint64_t files_per_folder = 100;
  // The fixed seed gives the same bytes on every run, so runs with equal sizes work on equal data.
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(fixture.file_size() / sizeof(std::uint64_t));
  for (std::uint64_t made = 0; made < fixture.file_count; ++made) {
    // File 250 becomes slot2/save50.dat.
    const std::filesystem::path folder = root / ("slot" + std::to_string(made / files_per_folder));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    for (auto& word : block) word = random();
    auto file = platform::File::open(folder / ("save" + std::to_string(made % files_per_folder) + ".dat"),
                                     {.mode = platform::OpenMode::write_truncate});
    if (!file || !file->write_all(std::as_bytes(std::span(block))) || !file->close()) return false;
  }
  return true;
}

std::string take_save_tool_option(int& argc, char** argv) {
  constexpr std::string_view option = "--tool=";
  std::string tool;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i > 0 && arg.starts_with(option)) {
      tool = std::string(arg.substr(option.size()));
    } else {
      // Kept arguments move down in place; argv[0] always stays, and the last of several tool
      // options wins.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return tool;
}

std::optional<std::filesystem::path> make_bench_work_folder(const std::filesystem::path& base,
                                                            const std::string& prefix) {
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(pattern, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool make_save_files_with_digests(const std::filesystem::path& root, const SaveFixture& fixture,
                                  const std::filesystem::path& digest_list, const std::string& then) {
  if (!make_save_files(root, fixture)) return false;
  // The redirection opens $2 after the cd, so the list path must be absolute, and it must lie
  // outside root or find could list it too.
  std::string script = "cd \"$1\" && find . -type f -print0 | xargs -0 sha256sum > \"$2\"";
  if (!then.empty()) script += " && " + then;
  return run_shell_script(script, {root.string(), digest_list.string(), digest_list.parent_path().string()});
}

double finished_children_cpu_seconds() {
  struct rusage usage {};
  // Counts only children already waited for; a failed call reads as 0 seconds.
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool run_shell_script(const std::string& script, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // "bench" fills $0, so the caller's arguments start at $1.
  std::vector<std::string> words{"sh", "-c", script, "bench"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not change until the spawn is done.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A shell ended by a signal counts as failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ridod::bench
