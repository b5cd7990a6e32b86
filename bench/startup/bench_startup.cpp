// Start-up cost of the agent: CPU time (user + system of the child), wall time
// and peak memory of `agent --help`, `agent -license` and `agent fingerprint`,
// beside a minimal C++ program (bench_startup_peer, next to this benchmark)
// printing a usage text and deriving a machine id the same way, in the same
// run. The commands take turns, run after run, so that each meets the same
// machine; medians of the runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double cpu_ms;
  double wall_ms;
  long max_rss_kb;
};

Sample run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
    std::exit(1);
  }
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms(ru.ru_utime) + ms(ru.ru_stime), std::chrono::duration<double, std::milli>(end - start).count(),
          ru.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to agent> [runs]\n", argv[0]);
    return 2;
  }
  const std::string agent = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const std::string peer =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_startup_peer").string();
  struct Command {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> cpu, wall;
    long rss = 0;
  };
  std::vector<Command> cmds = {
      {"peer --help", {peer, "--help"}},
      {"agent --help", {agent, "--help"}},
      {"agent -license", {agent, "-license"}},
      {"peer fingerprint", {peer, "fingerprint"}},
      {"agent fingerprint", {agent, "fingerprint"}},
  };
  for (int i = 0; i < runs; ++i) {
    for (auto& c : cmds) {
      Sample s = run_once(c.argv);
      c.cpu.push_back(s.cpu_ms);
      c.wall.push_back(s.wall_ms);
      c.rss = std::max(c.rss, s.max_rss_kb);
    }
  }
  std::printf("start-up, median of %d interleaved runs (CPU = user + system of the child)\n", runs);
  std::printf("  %-18s %9s %9s %12s %10s\n", "command", "CPU ms", "wall ms", "peak RSS MB", "CPU x peer");
  auto row = [](const Command& c, const Command& base) {
    std::printf("  %-18s %9.2f %9.2f %12.1f %10.1f\n", c.name, median(c.cpu), median(c.wall), c.rss / 1024.0,
                median(c.cpu) / std::max(median(base.cpu), 0.01));
  };
  row(cmds[0], cmds[0]);
  row(cmds[1], cmds[0]);
  row(cmds[2], cmds[0]);
  row(cmds[3], cmds[3]);
  row(cmds[4], cmds[3]);
  bool ok = true;
  for (size_t i : {1u, 2u}) ok = ok && median(cmds[i].wall) < 10 && cmds[i].rss < 12 * 1024;
  std::printf("goal (--help and -license under 10 ms and 12 MB): %s\n", ok ? "met" : "NOT met");
  return 0;
}
