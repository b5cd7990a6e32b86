// The child-process runner against a real helper program (process_helper.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::proc {
namespace {

// The helper program these tests run (process_helper.cpp beside this file).
const std::string kProcessHelper = agent::testing::binaryPath(PROCESS_HELPER);

using std::chrono::milliseconds;

Options helper(std::vector<std::string> steps) {
  Options o;
  o.argv = {kProcessHelper};
  o.argv.insert(o.argv.end(), steps.begin(), steps.end());
  return o;
}

// Gone, or a zombie left for some other parent: it runs no more.
bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
}

// A process's exit completes shortly after it closes its descriptors.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 400 && !processGone(pid); ++i) std::this_thread::sleep_for(milliseconds(5));
  return processGone(pid);
}

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, ExitStatusesAndSignalsReadAsGoPrintsThem) {
  struct Case {
    std::vector<std::string> steps;
    int exit_code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {{"out=fine"}, 0, 0, "exit status 0"},
      {{"err=boom", "exit=3"}, 3, 0, "exit status 3"},
      {{"err=boom", "raise=9"}, -1, SIGKILL, "signal: killed"},
      {{"err=boom", "raise=15"}, -1, SIGTERM, "signal: terminated"},
      {{"err=boom", "raise=10"}, -1, SIGUSR1, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = run_checked(helper(c.steps));
    if (c.text == "exit status 0") {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->out, "fine\n");
      EXPECT_TRUE(result->success());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_TRUE(result.error().is(kExitError));
    const auto* detail = result.error().find<ExitDetail>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->outcome.exit_code, c.exit_code);
    EXPECT_EQ(detail->outcome.signal, c.signal);
    EXPECT_EQ(detail->outcome.describe(), c.text);
    EXPECT_EQ(detail->outcome.err, "boom\n");
    EXPECT_FALSE(detail->outcome.timed_out);
  }
}

TEST(Process, OutputReturnsStdoutOrTheExitError) {
  EXPECT_EQ(output({kProcessHelper, "out=hi", "err=noise"}).value(), "hi\n");
  auto failed = output({kProcessHelper, "err=bad", "exit=1"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1");
  ASSERT_NE(failed.error().find<ExitDetail>(), nullptr);
  EXPECT_EQ(failed.error().find<ExitDetail>()->outcome.err, "bad\n");
}

TEST(Process, CaptureModes) {
  struct Case {
    Capture capture;
    std::string out, err;
  };
  const Case cases[] = {
      {Capture::Separate, "one\nthree\n", "two\n"},
      {Capture::Combined, "one\ntwo\nthree\n", ""},
      {Capture::Discard, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    std::vector<std::pair<Stream, std::string>> lines;
    Options o = helper({"out=one", "err=two", "out=three"});
    o.capture = c.capture;
    o.on_line = [&](Stream s, std::string_view l) { lines.emplace_back(s, std::string(l)); };
    auto r = run(std::move(o)).value();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(lines.size(), 3u);
    if (c.capture == Capture::Combined) {
      // One pipe for both: the exact order, all reported as standard output.
      std::vector<std::pair<Stream, std::string>> want = {
          {Stream::Out, "one"}, {Stream::Out, "two"}, {Stream::Out, "three"}};
      EXPECT_EQ(lines, want);
    }
  }
}

TEST(Process, LinesOfBothStreamsArriveInOrder) {
  std::vector<std::string> lines;
  Options o = helper({"pingpong=300"});
  o.on_line = [&](Stream s, std::string_view l) {
    lines.push_back((s == Stream::Out ? "O:" : "E:") + std::string(l));
  };
  auto r = run(std::move(o)).value();
  ASSERT_EQ(lines.size(), 300u);
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_EQ(lines[k], (k % 2 == 0 ? "O:out " : "E:err ") + std::to_string(k));
  }
  EXPECT_EQ(r.out.substr(0, 12), "out 0\nout 2\n");
  EXPECT_EQ(r.err.substr(0, 12), "err 1\nerr 3\n");
}

TEST(Process, LineSplitting) {
  const std::string x1000(1000, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    size_t max_line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"crlf, empty line, unterminated tail", {"raw=a\r\nb\n\nc"}, 0, {"a", "b", "", "c"}},
      {"exactly the limit", {"long=1000"}, 1000, {x1000}},
      {"twice the limit", {"long=2000"}, 1000, {x1000, x1000}},
      {"pieces", {"long=2500", "out=next"}, 1000, {x1000, x1000, std::string(500, 'x'), "next"}},
      {"default 1 MiB limit", {"long=1048586"}, 0, {std::string(1 << 20, 'x'), std::string(10, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    Options o = helper(c.steps);
    o.capture = Capture::Discard;
    o.max_line = c.max_line;
    o.on_line = [&](Stream, std::string_view l) { lines.emplace_back(l); };
    ASSERT_TRUE(run_checked(std::move(o)).has_value());
    EXPECT_EQ(lines, c.want);
  }
}

TEST(Process, HundredsOfMegabytesOnBothStreamsDoNotDeadlock) {
  // Streamed: 200 MB each way, counted, not kept.
  constexpr size_t kEach = 200'000'000;
  size_t bytes[2] = {0, 0}, lines[2] = {0, 0};
  Options o = helper({"spew=" + std::to_string(kEach)});
  o.capture = Capture::Discard;
  o.on_line = [&](Stream s, std::string_view l) {
    int i = s == Stream::Out ? 0 : 1;
    bytes[i] += l.size() + 1;
    ++lines[i];
  };
  ASSERT_TRUE(run_checked(std::move(o)).has_value());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bytes[i], kEach);
    EXPECT_EQ(lines[i], kEach / 1000);
  }
  // Captured: stderr is written first, so reading one pipe at a time would hang.
  auto r = run_checked(helper({"spew=20000000"})).value();
  EXPECT_EQ(r.out.size(), 20'000'000u);
  EXPECT_EQ(r.err.size(), 20'000'000u);
}

TEST(Process, CapturedOutputIsCappedAndTheRestCounted) {
  struct Case {
    Capture capture;
    size_t spew, cap, out_kept, err_kept;
  } cases[] = {
      {Capture::Separate, 4'000'000, 1 << 20, 1 << 20, 1 << 20},
      {Capture::Separate, 4'000'000, 64 << 20, 4'000'000, 4'000'000},
      {Capture::Combined, 4'000'000, 3'000'000, 3'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Options o = helper({fmt::format("spew={}", c.spew)});
    o.capture = c.capture;
    o.max_output = c.cap;
    size_t lines = 0;
    o.on_line = [&](Stream, std::string_view) { ++lines; };
    auto r = run(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->out.size(), c.out_kept);
    EXPECT_EQ(r->err.size(), c.err_kept);
    const size_t total = 2 * c.spew;
    EXPECT_EQ(r->out.size() + r->err.size() + r->out_cut + r->err_cut, total);
    // Every line still reaches the reader.
    EXPECT_EQ(lines, total / 1000);
  }
}

// Run as root, a program the search path gives from a directory others may
// write to is refused, naming it; the same program from a safe one runs.
TEST(Process, RootRefusesProgramsPlantedOnThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check applies to runs as root";
  auto dir = fs::TempDir::create("agent-path-");
  ASSERT_TRUE(dir);
  const std::string planted = dir->path() + "/planted", safe = dir->path() + "/safe";
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
  const std::string name = fmt::format("agent-tool-{}", ::getpid());
  for (const auto& d : {planted, safe}) ASSERT_TRUE(fs::write_file(d + "/" + name, "#!/bin/sh\necho ran\n", 0755));
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    std::string path;
    std::string error;  // empty: runs
  } cases[] = {
      {planted + ":" + saved,
       "exec: \"" + name + "\": refusing " + planted + "/" + name + " found in $PATH: " + planted +
           " is writable by others (mode 0777)"},
      {safe + ":" + planted + ":" + saved, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    auto r = run(Options::tool({name}, std::chrono::seconds(60)));
    EXPECT_FALSE(look_path(name).empty());  // presence is not refused
    ::setenv("PATH", saved.c_str(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->out, "ran\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(kUntrusted));
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Process, StandardInputFromMemory) {
  const std::string big(2 << 20, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::optional<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {"echoed, larger than the pipes", {"cat"}, big, big},
      // EPIPE on our side: neither a hang nor a SIGPIPE for the test process.
      {"child never reads", {"out=done"}, big, "done\n"},
      {"empty", {"cat"}, std::string(), ""},
      {"none reads /dev/null", {"cat"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = helper(c.steps);
    o.stdin_data = c.in;
    auto r = run_checked(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->out == c.out) << r->out.size();
  }
}

TEST(Process, MissingProgramsAndDirectories) {
  auto dir = fs::TempDir::create("proc-test-").value();
  std::string plain = dir.path() + "/not-executable";
  ASSERT_TRUE(fs::write_file(plain, "#!/bin/sh\n", 0644).has_value());
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {{"agent-no-such-program"}, "", std::string(kNotFound),
       R"(exec: "agent-no-such-program": executable file not found in $PATH)"},
      {{"/nonexistent/agent-prog"}, "", std::string(kNotFound),
       "fork/exec /nonexistent/agent-prog: no such file or directory"},
      {{plain}, "", std::string(kNotFound), "fork/exec " + plain + ": permission denied"},
      {{kProcessHelper}, "/nonexistent-dir", "", "chdir /nonexistent-dir: no such file or directory"},
      {{}, "", "", "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Options o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto r = run(std::move(o));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  std::string sh = look_path("sh");
  EXPECT_EQ(sh.front(), '/');
  EXPECT_TRUE(fs::is_executable(sh));
  EXPECT_EQ(look_path("agent-no-such-program"), "");
  EXPECT_EQ(look_path(plain), "");
  EXPECT_EQ(look_path(kProcessHelper), kProcessHelper);
}

TEST(Process, EnvironmentOverridesLastWins) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool clear;
    std::string want;  // AGENT_T, then PATH
  };
  const Case cases[] = {
      {"inherited", {}, false, std::string("<unset>\n") + path + "\n"},
      {"last wins", {{"AGENT_T", "1"}, {"AGENT_T", "2"}}, false, std::string("2\n") + path + "\n"},
      {"inherited overridden", {{"PATH", "/x"}, {"AGENT_T", "="}}, false, "=\n/x\n"},
      {"cleared", {{"AGENT_T", "only"}}, true, "only\n<unset>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = helper({"env=AGENT_T", "env=PATH"});
    o.env = c.env;
    o.clear_env = c.clear;
    EXPECT_EQ(run_checked(std::move(o)).value().out, c.want);
  }
}

TEST(Process, SecretsStayOutOfChildrenUnlessKept) {
  // Every name of the list is set in our environment for the test.
  for (std::string_view name : kSecretEnv) ::setenv(std::string(name).c_str(), ("s3cret-" + std::string(name)).c_str(), 1);
  struct Case {
    std::string name;
    std::vector<std::string_view> keep;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> visible;  // names whose inherited value the child sees
  };
  const Case cases[] = {
      {"default: none", {}, {}, {}},
      {"Hub child", {std::begin(kHubSecrets), std::end(kHubSecrets)}, {}, {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}},
      {"NGC child", {std::begin(kNGCSecrets), std::end(kNGCSecrets)}, {}, {"NGC_API_KEY", "NGC_CLI_API_KEY"}},
      {"given explicitly", {}, {{"HF_TOKEN", "passed"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    for (std::string_view name : kSecretEnv) steps.push_back("env=" + std::string(name));
    Options o = helper(steps);
    o.keep_secrets = c.keep;
    o.env = c.env;
    std::string want;
    for (std::string_view name : kSecretEnv) {
      std::string n(name);
      bool given = std::any_of(c.env.begin(), c.env.end(), [&](const auto& kv) { return kv.first == n; });
      bool kept = std::find(c.visible.begin(), c.visible.end(), n) != c.visible.end();
      want += given ? "passed\n" : kept ? "s3cret-" + n + "\n" : "<unset>\n";
    }
    EXPECT_EQ(run_checked(std::move(o)).value().out, want);
  }
  for (std::string_view name : kSecretEnv) ::unsetenv(std::string(name).c_str());
  EXPECT_TRUE(isSecretEnv("DEBUG_API_KEY"));
  EXPECT_FALSE(isSecretEnv("PATH"));
}

TEST(Process, WorkingDirectory) {
  auto dir = fs::TempDir::create("proc-cwd-").value();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  Options o = helper({"cwd", "env=PWD"});
  o.cwd = dir.path();
  EXPECT_EQ(run_checked(std::move(o)).value().out, std::string(real) + "\n" + dir.path() + "\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  // The child and a grandchild both ignore SIGTERM; the grandchild holds the
  // output pipes. Only with a group of its own does the grandchild die too;
  // without, the runner still returns once the child is dead.
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group);
    Options o = helper({"ignoreterm", "grandchild", "hang"});
    o.timeout = milliseconds(300);
    o.own_group = own_group;
    auto r = run_checked(std::move(o));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(kTimeout));
    EXPECT_EQ(r.error().message(), "signal: killed");
    const Outcome& outcome = r.error().find<ExitDetail>()->outcome;
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, SIGKILL);
    pid_t grandchild = std::stoi(outcome.out);
    ASSERT_GT(grandchild, 0);
    if (own_group) {
      EXPECT_TRUE(gone_soon(grandchild));
    } else {
      EXPECT_FALSE(processGone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(Process, SignalReachesTheChildAloneAndSignalGroupTheRest) {
  for (bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group);
    std::promise<pid_t> first_line;
    Options o = helper({"grandchild", "hang"});
    o.on_line = [&, sent = false](Stream, std::string_view l) mutable {
      if (!std::exchange(sent, true)) first_line.set_value(std::stoi(std::string(l)));
    };
    auto child = Child::start(std::move(o)).value();
    pid_t grandchild = first_line.get_future().get();

    if (whole_group) {
      ASSERT_TRUE(child->signal_group(SIGTERM).has_value());
    } else {
      ASSERT_TRUE(child->signal(SIGTERM).has_value());
    }
    // Finished once the child has exited, though the grandchild held the
    // pipes: the rest of the group ends with it.
    Outcome r = child->wait();
    EXPECT_EQ(r.describe(), "signal: terminated");
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(gone_soon(grandchild));
    EXPECT_EQ(child->signal(SIGTERM).error().message(), "os: process already finished");
    EXPECT_FALSE(child->signal_group(SIGTERM).has_value());
    int status;
    EXPECT_EQ(::waitpid(child->pid(), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Process, AChildIsFinishedWhenItExitsWhateverHoldsItsPipes) {
  // Both grandchildren hold the output pipes for ever; one has left the
  // group. The child's last output still arrives whole.
  Options o = helper({"grandchild", "detached", "spew=300000", "out=last", "exit=3"});
  o.timeout = std::chrono::minutes(2);  // a last resort: the grandchildren never end
  o.capture = Capture::Separate;
  auto r = run(std::move(o));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->timed_out) << "waited for the grandchildren";
  EXPECT_EQ(r->exit_code, 3);
  auto lines = strings::split(r->out, "\n");
  ASSERT_GE(lines.size(), 3u) << r->out.substr(0, 200);
  pid_t member = std::stoi(std::string(lines[0]));
  pid_t detached = std::stoi(std::string(lines[1]));
  EXPECT_EQ(r->out.size(), lines[0].size() + lines[1].size() + 2 + 300000 + 5) << "output lost";
  EXPECT_TRUE(r->out.ends_with("\nlast\n"));
  EXPECT_EQ(r->err.size(), 300000u);
  EXPECT_TRUE(gone_soon(member)) << "a member of the child's group outlived it";
  EXPECT_FALSE(processGone(detached));
  ::kill(detached, SIGKILL);
}

TEST(Process, ChildrenStartWithDefaultSignalsAndNoneBlocked) {
  // The agent ignores SIGPIPE and blocks its signals outside one thread; none
  // of that may reach a child (a child ignoring SIGPIPE would spin on EPIPE).
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto r = run(helper({"sigstate"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "SigBlk: 0000000000000000 SigIgn: 0000000000000000\n");
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  auto child = Child::start(helper({"hang"})).value();
  pid_t pid = child->pid();
  EXPECT_FALSE(child->wait_for(milliseconds(50)).has_value());
  EXPECT_FALSE(processGone(pid));
  child.reset();
  EXPECT_TRUE(processGone(pid));
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ParallelChildrenLeakNoDescriptorsAndNoZombies) {
  size_t before = open_fds();
  // A descriptor opened without O_CLOEXEC must not reach the children either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  std::mutex mu;
  std::vector<std::string> failures;
  auto worker = [&](int id) {
    for (int round = 0; round < 4; ++round) {
      auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        failures.push_back(fmt::format("worker {} round {}: {}", id, round, what));
      };
      auto fds = run(helper({"fds"}));
      if (!fds || fds->out != "0\n") note("child saw descriptors: " + (fds ? fds->out : fds.error().message()));
      auto exit2 = run(helper({"exit=2"}));
      if (!exit2 || exit2->exit_code != 2) note("exit=2");
      if (run(Options{.argv = {"agent-no-such-program"}}).has_value()) note("missing program ran");
      Options slow = helper({"hang"});
      slow.timeout = milliseconds(50);
      auto timed = run(std::move(slow));
      if (!timed || !timed->timed_out) note("no time out");
      Options cat = helper({"cat"});
      cat.stdin_data = std::string(100'000, 'c');
      auto echoed = run(std::move(cat));
      if (!echoed || echoed->out.size() != 100'000) note("cat");
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  ::close(stray);

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(open_fds(), before);
  EXPECT_TRUE(no_children_left());
}

// A process that keeps its memory private writes no core file, even with an
// unlimited core size and the kernel's plain "core" pattern.
TEST(Process, NoCoreFileOfAProcessThatKeepsItsMemoryPrivate) {
  auto dir = fs::TempDir::create("agent-core-");
  ASSERT_TRUE(dir);
  const std::string secret = fmt::format("secret-{}-in-memory", ::getpid());
  {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      volatile const char* held = secret.c_str();
      (void)held;
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &unlimited);
      if (::chdir(dir->path().c_str()) != 0) _exit(90);
      if (!keep_memory_private()) _exit(91);
      if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(92);
      rlimit now{};
      if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0) _exit(93);
      ::signal(SIGQUIT, SIG_DFL);
      ::raise(SIGQUIT);
      _exit(94);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
    auto text = fs::read_file(e.path().string()).value_or("");
    EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds the secret";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir->path())) << "a core file was written";
}

}  // namespace
}  // namespace agent::proc
