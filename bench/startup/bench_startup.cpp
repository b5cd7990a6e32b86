// Start-up cost of the agent: median wall time and peak memory of
// `agent --help` and `agent -license`, beside /bin/true in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double ms;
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
  return {std::chrono::duration<double, std::milli>(end - start).count(), ru.ru_maxrss};
}

Sample median(const std::vector<std::string>& argv, int runs) {
  std::vector<double> ms;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    Sample s = run_once(argv);
    ms.push_back(s.ms);
    rss = std::max(rss, s.max_rss_kb);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], rss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to agent> [runs]\n", argv[0]);
    return 2;
  }
  std::string agent = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  Sample base = median({"/bin/true"}, runs);
  Sample help = median({agent, "--help"}, runs);
  Sample lic = median({agent, "-license"}, runs);
  std::printf("%-18s %10s %12s %10s\n", "command", "median ms", "peak RSS MB", "x /bin/true");
  auto row = [&](const char* name, const Sample& s) {
    std::printf("%-18s %10.2f %12.1f %10.1f\n", name, s.ms, s.max_rss_kb / 1024.0, s.ms / base.ms);
  };
  row("/bin/true", base);
  row("agent --help", help);
  row("agent -license", lic);
  bool ok = help.ms < 10 && lic.ms < 10 && help.max_rss_kb < 12 * 1024 && lic.max_rss_kb < 12 * 1024;
  std::printf("goal (under 10 ms and 12 MB): %s\n", ok ? "met" : "NOT met");
  return 0;
}
