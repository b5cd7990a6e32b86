// The client against a real engine: Podman's Docker-compatible service on a
// socket of its own, a local registry behind a proxy that can stall
// downloads, and a proxy that records what the client asked the engine for.

#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_engine.h"
#include "agent/testing/run_labels.h"
#include "containers/containers.h"
#include "util/cleanup.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::containers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using agent::testing::TestEngine;

constexpr const char* kBase = "localhost/agent-test/base:1";

// One engine for the whole run, started before the first test.
TestEngine* g_engine = nullptr;
std::string g_skip;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto e = TestEngine::Start({.registry = true, .recorder = true}, &g_skip);
    if (!e) {
      if (g_skip.empty()) g_skip_error = e.error().message();
      return;
    }
    engine_ = std::move(*e);
    engine_->Export();
    if (auto s = testing::BuildImage(*engine_, kBase); !s) {
      g_skip_error = "building the base image: " + s.error().message();
      return;
    }
    g_engine = engine_.get();
  }
  void TearDown() override {
    g_engine = nullptr;
    engine_.reset();
  }
  static inline std::string g_skip_error;

 private:
  std::unique_ptr<TestEngine> engine_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NE(g_engine, nullptr) << "the test engine did not start: " << EngineEnvironment::g_skip_error;
  }
  TestEngine& engine() { return *g_engine; }

  std::unique_ptr<ContainerAPI> client(const std::string& kind = "docker", bool via_recorder = false,
                                       bool read_log_files = true) {
    EngineOptions o;
    o.read_log_files = read_log_files;
    o.retry_pause = std::chrono::milliseconds(100);
    o.progress = [this](std::string_view t) {
      std::lock_guard lock(mu_);
      progress_ += t;
    };
    auto a = ContainerAPI::Create(via_recorder ? engine().recorder_url() : engine().url(), kind, std::move(o));
    EXPECT_TRUE(a);
    return std::move(*a);
  }
  std::string progress() {
    std::lock_guard lock(mu_);
    return std::exchange(progress_, {});
  }

  // Waits for the container to stop (generous: the machine is shared).
  ExitCode wait_exit(ContainerAPI& api, const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      auto c = api.GetContainerExitCode(id);
      if (!c) ADD_FAILURE() << c.error().message();
      if (!c || c->Exited) return c.value_or(ExitCode{});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "container " << id << " did not stop";
    return {};
  }

  Json inspect(const std::string& name) {
    auto out = engine().PodmanOK({"container", "inspect", name});
    EXPECT_TRUE(out) << out.error().message();
    auto j = json::parse(out ? *out : "[]");
    return j && j->is_array() && !j->empty() ? (*j)[0] : Json::object();
  }

  std::mutex mu_;
  std::string progress_;
};

// Pushes `layers` layers of 1 MB on the base to the registry and drops every
// local copy, so that a pull really downloads them.
std::string publish(TestEngine& e, const std::string& name, int layers) {
  std::string local = "localhost/agent-test/" + name + ":1";
  std::string remote = e.registry() + "/agent-test/" + name + ":1";
  auto built = testing::BuildLayeredImage(e, local, kBase, layers, 1 << 20);
  EXPECT_TRUE(built) << built.error().message();
  auto pushed = e.PodmanOK({"push", "-q", local, remote});
  EXPECT_TRUE(pushed) << pushed.error().message();
  (void)e.PodmanOK({"rmi", "-f", local});
  return remote;
}

bool image_exists(TestEngine& e, const std::string& ref) {
  auto r = e.Podman({"image", "exists", ref});
  return r && r->success();
}

TEST_F(RealEngine, PullCountsLayersAndSeesThemOnTheSecondPull) {
  const std::string ref = publish(engine(), "layered", 2);
  auto api = client();
  auto s = api->PullImageWithRetry(ref, std::chrono::seconds(120), 3);
  ASSERT_TRUE(s) << s.error().message();
  // Podman reports fresh layers as "Download complete"; only the base was present.
  std::string first = progress();
  EXPECT_THAT(first, HasSubstr("Pulling image " + ref + " (attempt 1/3)...\n"));
  EXPECT_THAT(first, HasSubstr(": Already exists (1 done)\n"));
  EXPECT_THAT(first, HasSubstr("Image pull completed (1 layers)\n"));
  EXPECT_TRUE(image_exists(engine(), ref));

  ASSERT_TRUE(api->PullImageWithRetry(ref, std::chrono::seconds(120), 3));
  std::string second = progress();
  EXPECT_THAT(second, HasSubstr(": Already exists (3 done)\n"));
  EXPECT_THAT(second, HasSubstr("Image pull completed (3 layers)\n"));

  // The plain pull: the same image again, and after removal.
  ASSERT_TRUE(engine().PodmanOK({"rmi", "-f", ref}));
  auto plain = api->PullImage(ref);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(image_exists(engine(), ref));
}

TEST_F(RealEngine, StalledDownloadIsRetriedThenReported) {
  const std::string ref = publish(engine(), "stalling", 1);
  auto api = client();

  // Every attempt stalls: three attempts, two retry notices, then the stall error.
  ASSERT_TRUE(engine().StallBlobs(3, 100000));
  auto s = api->PullImageWithRetry(ref, std::chrono::seconds(4), 3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kImagePullStalled));
  EXPECT_EQ(s.error().message(), "image pull failed after 3 attempts: image pull stalled: no progress from stream");
  std::string p = progress();
  EXPECT_THAT(p, HasSubstr("Image pull stalled, retrying (attempt 2/3)...\nPulling image " + ref + " (attempt 2/3)...\n"));
  EXPECT_THAT(p, HasSubstr("Image pull stalled, retrying (attempt 3/3)...\nPulling image " + ref + " (attempt 3/3)...\n"));
  EXPECT_THAT(p, Not(HasSubstr("Image pull completed")));
  EXPECT_FALSE(image_exists(engine(), ref));

  // One stall: the retry gets the image.
  ASSERT_TRUE(engine().StallBlobs(1, 100000));
  auto again = api->PullImageWithRetry(ref, std::chrono::seconds(20), 3);
  ASSERT_TRUE(again) << again.error().message();
  p = progress();
  EXPECT_THAT(p, HasSubstr("Image pull stalled, retrying (attempt 2/3)...\n"));
  EXPECT_THAT(p, HasSubstr("Image pull completed"));
  EXPECT_TRUE(image_exists(engine(), ref));
}

TEST_F(RealEngine, RegistryErrorFailsAtOnce) {
  auto api = client();
  const std::string ref = engine().registry() + "/agent-test/never-pushed:1";
  auto s = api->PullImageWithRetry(ref, std::chrono::seconds(60), 3);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(kImagePullStalled));
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("image pull failed: pull error: "));
  EXPECT_THAT(s.error().message(), HasSubstr("manifest unknown"));
  EXPECT_EQ(progress(), "Pulling image " + ref + " (attempt 1/3)...\n");

  auto plain = api->PullImage(ref);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), ::testing::StartsWith("pull error: "));
}

std::string big_text(char c, size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::string(60, c) + std::to_string(i) + "\n";
  return s;
}

TEST_F(RealEngine, StartBothRoutesLogsExitCodesAndRemoval) {
  // A script in the image writes known texts on both streams; the expected
  // logs come from the same texts.
  const std::string out_text = "first line\n" + big_text('o', 200000) + "last out\n";
  const std::string err_text = "error: something\n" + big_text('e', 50000);
  const std::string image = "localhost/agent-test/speaker:1";
  testing::RootfsSpec spec;
  spec.files = {{"/out.txt", out_text}, {"/err.txt", err_text}};
  ASSERT_TRUE(testing::BuildImage(engine(), image, spec));

  for (const char* kind : {"docker", "podman"}) {
    SCOPED_TRACE(kind);
    auto api = client(kind);
    const std::string base = std::string("speaker-") + kind;
    ContainerOptions o{.Image = image,
                       .Cmd = {"-c", "cat /out.txt; cat /err.txt >&2; exit 3"},
                       .Name = base + "-3",
                       .Network = "none",
                       .Entrypoint = {"/bin/sh"}};
    auto id = api->StartContainer(o);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 64u) << *id;
    ExitCode code = wait_exit(*api, *id);
    EXPECT_EQ(code.Code, 3);
    EXPECT_TRUE(code.Exited);
    auto logs = api->GetContainerLogs(o.Name);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_TRUE(logs->Stdout == out_text) << "stdout differs, " << logs->Stdout.size() << " bytes";
    EXPECT_TRUE(logs->Stderr == err_text) << "stderr differs, " << logs->Stderr.size() << " bytes";

    o.Name = base + "-0";
    o.Cmd = {"-c", "echo fine"};
    auto ok = api->StartContainer(o);
    ASSERT_TRUE(ok) << ok.error().message();
    code = wait_exit(*api, o.Name);
    EXPECT_EQ(code.Code, 0);
    EXPECT_TRUE(code.Exited);

    o.Name = base + "-sleeper";
    o.Cmd = {"-c", "sleep 600"};
    ASSERT_TRUE(api->StartContainer(o));
    auto running = api->IsContainerRunning(o.Name);
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_TRUE(*running);
    auto still = api->GetContainerExitCode(o.Name);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->Code, 0);
    EXPECT_FALSE(still->Exited);

    // Forced removal of a running, a stopped and a missing container.
    api->RemoveContainers({o.Name, base + "-0", "no-such-container", base + "-3"});
    for (const auto& gone : {o.Name, base + "-0", base + "-3"}) {
      auto r = api->IsContainerRunning(gone);
      ASSERT_FALSE(r) << gone;
      EXPECT_THAT(r.error().message(), HasSubstr("no such container"));
    }
  }
}

// A one-off run on both start routes: the exit code and both streams come
// back and the container is gone afterwards, also when its time ran out.
// The working directory, /dev/shm size and automatic removal reach the engine.
TEST_F(RealEngine, OneOffRunsGiveTheirOutputAndLeaveNothing) {
  for (std::string kind : {"docker", "podman"}) {
    SCOPED_TRACE(kind);
    auto api = client(kind);
    ContainerOptions o{.Image = kBase,
                       .Cmd = {"-c", "pwd; echo oops >&2; exit 4"},
                       .Name = "once-" + kind,
                       .Network = "none",
                       .Entrypoint = {"/bin/sh"},
                       .WorkingDir = "/tmp"};
    auto run = api->RunOnce(o, std::chrono::minutes(5));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->ExitCode, 4);
    EXPECT_EQ(run->Stdout, "/tmp\n");
    EXPECT_EQ(run->Stderr, "oops\n");
    auto gone = api->IsContainerRunning(o.Name);
    ASSERT_FALSE(gone) << "the container was left";
    EXPECT_THAT(gone.error().message(), HasSubstr("no such container"));

    o.Cmd = {"-c", "sleep 600"};
    const auto begin = std::chrono::steady_clock::now();
    auto late = api->RunOnce(o, std::chrono::seconds(2));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(proc::kTimeout)) << late.error().message();
    EXPECT_THAT(late.error().message(), HasSubstr("container did not end within 2s"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(1));
    EXPECT_FALSE(api->IsContainerRunning(o.Name)) << "the container was left";

    // A command the image lacks: the engine makes the container but cannot
    // start it; the unnamed run leaves nothing either.
    auto names = [&] {
      auto ps = engine().PodmanOK({"ps", "-a", "--format", "{{.Names}}"});
      EXPECT_TRUE(ps) << ps.error().message();
      return ps ? std::string(*ps) : std::string();
    };
    const std::string before = names();
    auto missing = api->RunOnce({.Image = kBase, .Cmd = {"no-such-program"}, .Network = "none"},
                                std::chrono::minutes(5));
    ASSERT_FALSE(missing);
    EXPECT_EQ(names(), before) << "a container that never started was left";

    // Asked for by both routes and kept by the engine.
    ContainerOptions sized{.Image = kBase,
                           .Cmd = {"-c", "sleep 600"},
                           .Name = "shm-" + kind,
                           .Network = "none",
                           .Entrypoint = {"/bin/sh"},
                           .ShmSize = int64_t(96) << 20};
    ASSERT_TRUE(api->StartContainer(sized));
    EXPECT_EQ(inspect(sized.Name)["HostConfig"]["ShmSize"], int64_t(96) << 20);
    api->RemoveContainers({sized.Name});
    ContainerOptions removed{.Image = kBase, .Cmd = {"-c", "true"}, .Name = "autorm-" + kind, .Network = "none",
                             .Entrypoint = {"/bin/sh"}, .AutoRemove = true};
    ASSERT_TRUE(api->StartContainer(removed));
    bool left = true;
    for (int i = 0; i < 600 && left; ++i) {
      left = static_cast<bool>(api->IsContainerRunning(removed.Name));
      if (left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(left) << "the engine kept a container it was to remove";
  }
}

// Docker releases the client meets, each answering with its own API range in
// front of the real engine: the client speaks the highest version both know,
// and pulls, starts, reads and removes through it. An engine whose oldest
// version is newer than the client's newest is a clear error, not a pull
// refused halfway through a benchmark.
TEST_F(RealEngine, DockerReleasesNegotiateTheirVersion) {
  const std::string ref = publish(engine(), "versioned", 1);
  struct Case {
    const char* release;
    const char* max_api;
    const char* min_api;
    const char* want;  // the version spoken; null: refused
  } cases[] = {
      {"24.0.7", "1.43", "1.12", "1.43"},
      {"27.5.1", "1.47", "1.24", "1.47"},
      {"29.0.0", "1.52", "1.44", "1.52"},
      {"41.0.0", "1.70", "1.60", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto url = engine().StartDockerStandIn(c.release, c.max_api, c.min_api);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_THAT(*url, Not(HasSubstr("podman")));
    EngineOptions o;
    o.progress = [this](std::string_view t) {
      std::lock_guard lock(mu_);
      progress_ += t;
    };
    auto created = ContainerAPI::Create(*url, "docker", std::move(o));
    ASSERT_TRUE(created);
    auto& api = **created;
    auto version = api.api_version();
    if (!c.want) {
      ASSERT_FALSE(version);
      EXPECT_THAT(version.error().message(), HasSubstr("serves API versions 1.60 to 1.70; this agent speaks up to"));
      auto pulled = api.PullImageWithRetry(ref, std::chrono::seconds(120), 1);
      ASSERT_FALSE(pulled);
      EXPECT_THAT(pulled.error().message(), HasSubstr("serves API versions 1.60 to 1.70"));
      continue;
    }
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(*version, c.want);
    (void)engine().Podman({"rmi", "-f", ref});
    auto pulled = api.PullImageWithRetry(ref, std::chrono::seconds(120), 1);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_THAT(progress(), HasSubstr("Image pull completed"));
    const std::string name = std::string("docker-") + c.release;
    auto id = api.StartContainer({.Image = ref,
                                  .Cmd = {"-c", "echo \"$GREETING\"; exit 4"},
                                  .Name = name,
                                  .Network = "none",
                                  .Env = {{"GREETING", c.release}},
                                  .Entrypoint = {"/bin/sh"}});
    ASSERT_TRUE(id) << id.error().message();
    ExitCode code = wait_exit(api, name);
    EXPECT_EQ(code.Code, 4);
    auto logs = api.GetContainerLogs(name);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ(logs->Stdout, std::string(c.release) + "\n");
    api.RemoveContainers({name});
    auto gone = engine().Podman({"container", "exists", name});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->exit_code, 1);
  }
}

// A network is made through the engine's API, whichever engine answers: once,
// then found there.
TEST_F(RealEngine, NetworksAreMadeThroughTheApi) {
  auto docker29 = engine().StartDockerStandIn("29.0.0", "1.52", "1.44");
  ASSERT_TRUE(docker29) << docker29.error().message();
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {{"podman", engine().url()}, {"docker 29", *docker29}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = ContainerAPI::Create(c.url, "docker");
    ASSERT_TRUE(created);
    const std::string name = "agent-test-net-" + std::to_string(n++);
    auto first = (*created)->EnsureNetwork(name);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first);
    auto exists = engine().Podman({"network", "exists", name});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->exit_code, 0);
    auto again = (*created)->EnsureNetwork(name);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
    (void)engine().Podman({"network", "rm", "--force", name});
  }
  auto refused = ContainerAPI::Create(engine().url(), "docker");
  ASSERT_TRUE(refused);
  auto bad = (*refused)->EnsureNetwork("bad name/with slash");
  EXPECT_FALSE(bad);
}

// The engine runs a container outside the agent's process groups, so ending
// the agent's children does not end it: the interruption's clean-up kills and
// removes what the client started and has not removed, on both routes.
TEST_F(RealEngine, InterruptionRemovesStartedContainers) {
  auto docker = client("docker");
  auto podman = client("podman");
  auto sleeper = [](const std::string& name) {
    return ContainerOptions{.Image = kBase, .Cmd = {"600"}, .Name = name, .Network = "none", .Entrypoint = {"/bin/sleep"}};
  };
  auto a = docker->StartContainer(sleeper("intr-api"));
  ASSERT_TRUE(a) << a.error().message();
  auto b = podman->StartContainer(sleeper("intr-cli"));
  ASSERT_TRUE(b) << b.error().message();
  auto kept = docker->StartContainer(sleeper("intr-removed"));
  ASSERT_TRUE(kept) << kept.error().message();
  docker->RemoveContainers({"intr-removed"});
  auto failed = docker->StartContainer({.Image = "localhost/agent-test/absent:1", .Name = "intr-failed"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(docker->trackedContainers(), ::testing::UnorderedElementsAre(*a, "intr-failed"));
  EXPECT_THAT(podman->trackedContainers(), ::testing::ElementsAre(*b));

  // The interruption must not take the test's own engine with it: its
  // processes and folder are handed back to the registry afterwards.
  std::vector<pid_t> procs = cleanup::TrackedProcesses();
  std::vector<std::string> dirs = cleanup::TrackedDirs();
  for (pid_t p : procs) cleanup::ForgetProcess(p);
  for (const auto& d : dirs) cleanup::ForgetDir(d);
  cleanup::Summary summary = cleanup::Interrupt(std::chrono::seconds(1));
  auto refused = docker->StartContainer(sleeper("intr-late"));
  cleanup::ResetForTesting();
  {
    cleanup::Registration reg;
    for (pid_t p : procs) reg.process(p, true);
    for (const auto& d : dirs) reg.dir(d);
  }

  EXPECT_GE(summary.hooks, 2u);
  EXPECT_TRUE(summary.failures.empty());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(cleanup::kInterrupted)) << refused.error().message();
  for (const char* name : {"intr-api", "intr-cli", "intr-late"}) {
    auto gone = engine().Podman({"container", "exists", name});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->exit_code, 1) << name << " is still there";
  }
  EXPECT_TRUE(docker->trackedContainers().empty());
  EXPECT_TRUE(podman->trackedContainers().empty());
}

// A cursor reads a running container's log in steps; the steps put together
// are the whole log, and a step after the end gives nothing.
TEST_F(RealEngine, LogCursorGivesEachEntryOnce) {
  auto api = client();
  auto id = api->StartContainer(
      {.Image = kBase,
       .Cmd = {"-c", "for i in 1 2 3 4 5 6 7 8; do echo out$i; echo err$i >&2; printf \"part$i-\"; sleep 0.3; "
                     "echo; done; printf tail"},
       .Name = "cursor",
       .Network = "none",
       .Entrypoint = {"/bin/sh"}});
  ASSERT_TRUE(id) << id.error().message();
  LogCursor both(*id), out_only(*id, false);
  std::string out, err, out2, err2;
  int reads = 0;
  for (;;) {
    auto code = api->GetContainerExitCode(*id);
    ASSERT_TRUE(code) << code.error().message();
    auto a = api->GetNewContainerLogs(both);
    ASSERT_TRUE(a) << a.error().message();
    out += a->Stdout;
    err += a->Stderr;
    auto b = api->GetNewContainerLogs(out_only);
    ASSERT_TRUE(b) << b.error().message();
    out2 += b->Stdout;
    err2 += b->Stderr;
    ++reads;
    if (code->Exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  auto whole = api->GetContainerLogs(*id);
  ASSERT_TRUE(whole);
  EXPECT_THAT(whole->Stdout, HasSubstr("out8\npart8-\ntail"));
  EXPECT_EQ(out, whole->Stdout);
  EXPECT_EQ(err, whole->Stderr);
  EXPECT_EQ(out2, whole->Stdout);
  EXPECT_EQ(err2, "");
  EXPECT_GT(reads, 2);
  auto after = api->GetNewContainerLogs(both);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Stdout + after->Stderr, "");
  api->RemoveContainers({"cursor"});
}

// The client reads Podman's own log file and gives the same texts as the
// engine's API; a file it does not recognise sends it to the API.
TEST_F(RealEngine, LogFileReadGivesWhatTheApiGives) {
  // Lines longer than the engine's buffer are kept in pieces; empty lines,
  // interleaved streams and a last line without its newline.
  const std::string long_line(20000, 'L');
  auto id = client()->StartContainer(
      {.Image = kBase,
       .Cmd = {"-c", "echo one; echo; printf '" + long_line + "\\n' >&2; echo two >&2; printf '" + long_line +
                         "'; echo; printf 'no newline'"},
       .Name = "logfile",
       .Network = "none",
       .Entrypoint = {"/bin/sh"}});
  ASSERT_TRUE(id) << id.error().message();
  auto recorded = client("docker", /*via_recorder=*/true);
  wait_exit(*recorded, *id);
  auto log_requests = [&] {
    int n = 0;
    for (const auto& r : engine().recorded()) n += r["path"].get<std::string>().find("/logs") != std::string::npos;
    return n;
  };
  const int before = log_requests();
  auto from_file = recorded->GetContainerLogs(*id);
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(log_requests(), before) << "the log was read through the API";
  EXPECT_TRUE(from_file->Stdout == "one\n\n" + long_line + "\nno newline") << from_file->Stdout.size() << " bytes";
  EXPECT_TRUE(from_file->Stderr == long_line + "\ntwo\n") << from_file->Stderr.size() << " bytes";
  auto api_only = client("docker", false, /*read_log_files=*/false);
  auto through_api = api_only->GetContainerLogs(*id);
  ASSERT_TRUE(through_api) << through_api.error().message();
  EXPECT_TRUE(from_file->Stdout == through_api->Stdout);
  EXPECT_TRUE(from_file->Stderr == through_api->Stderr);
  // The tail a failure report reads ends both routes' logs the same way.
  for (size_t limit : {size_t{7}, size_t{5000}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    auto end = [&](const std::string& t) { return t.size() <= limit ? t : t.substr(t.size() - limit); };
    for (auto* c : {recorded.get(), api_only.get()}) {
      auto t = c->GetContainerLogTail(*id, limit);
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_TRUE(t->Stdout == end(from_file->Stdout)) << t->Stdout.size() << " bytes";
      EXPECT_TRUE(t->Stderr == end(from_file->Stderr)) << t->Stderr.size() << " bytes";
    }
  }
  EXPECT_EQ(log_requests(), before) << "the tail was read through the API";

  // The file holds a record of another format: the API answers instead.
  Json in = inspect("logfile");
  ASSERT_TRUE(in["HostConfig"]["LogConfig"]["Path"].is_string()) << in.dump();
  std::string path = in["HostConfig"]["LogConfig"]["Path"].get<std::string>();
  auto text = fs::read_file(path);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(fs::write_file(path, *text + "{\"log\":\"x\\n\",\"stream\":\"stdout\"}\n", 0600));
  auto odd = recorded->GetContainerLogs(*id);
  EXPECT_EQ(log_requests(), before + 1);
  auto odd_api = api_only->GetContainerLogs(*id);
  ASSERT_EQ(odd.has_value(), odd_api.has_value());
  if (odd) {
    EXPECT_TRUE(odd->Stdout == odd_api->Stdout);
    EXPECT_TRUE(odd->Stderr == odd_api->Stderr);
  } else {
    EXPECT_EQ(odd.error().message(), odd_api.error().message());
  }
  recorded->RemoveContainers({"logfile"});
}

TEST_F(RealEngine, RefusedNamesAndImagesAreClearErrors) {
  for (const char* kind : {"docker", "podman"}) {
    SCOPED_TRACE(kind);
    auto api = client(kind);
    auto bad = api->StartContainer({.Image = kBase, .Cmd = {"true"}, .Name = "bad name/../x", .Network = "none"});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(),
                ::testing::AnyOf(::testing::StartsWith("error creating container: "),
                                 ::testing::StartsWith("podman run failed: ")));
    EXPECT_THAT(bad.error().message(), HasSubstr("names must match"));
    auto missing = api->StartContainer({.Image = "localhost/agent-test/absent:1", .Network = "none"});
    EXPECT_FALSE(missing);
  }
}

// Command lines of every process that appears while `work` runs.
template <typename F>
std::vector<std::string> cmdlines_during(F work) {
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread watcher([&] {
    while (!done) {
      DIR* d = ::opendir("/proc");
      if (d == nullptr) return;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        auto text = fs::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        if (text && !text->empty()) seen.insert(*text);
      }
      ::closedir(d);
    }
  });
  work();
  done = true;
  watcher.join();
  return {seen.begin(), seen.end()};
}

TEST_F(RealEngine, EnvValuesReachThePodmanRouteContainerButNoCommandLine) {
  const std::string secret = "hf_" + std::to_string(::getpid()) + "SeCrEt";
  auto api = client("podman");
  ContainerOptions o{.Image = kBase,
                     .Cmd = {"-c", "printf '%s|%s' \"$HF_TOKEN\" \"$OTHER\""},
                     .Name = "env-podman",
                     .Network = "none",
                     .Env = {{"HF_TOKEN", secret}, {"OTHER", "a b=c"}},
                     .Entrypoint = {"/bin/sh"}};
  Result<std::string> id;
  auto lines = cmdlines_during([&] { id = api->StartContainer(o); });
  ASSERT_TRUE(id) << id.error().message();
  bool saw_podman_run = false;
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr(secret)));
    if (l.find(std::string("run\0--detach", 12)) != std::string::npos) saw_podman_run = true;
  }
  EXPECT_TRUE(saw_podman_run) << "the watcher never saw the podman child";
  wait_exit(*api, *id);
  auto logs = api->GetContainerLogs(*id);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Stdout, secret + "|a b=c");
  EXPECT_THAT(progress(), Not(HasSubstr(secret)));
  api->RemoveContainers({o.Name});
}

TEST_F(RealEngine, ApiRouteRequestsAsRecordedAndAsTheEngineKeepsThem) {
  auto port_dir = fs::TempDir::create("ctr-bind-");
  ASSERT_TRUE(port_dir);
  // A free host port from the OS.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string host_port = std::to_string(ntohs(a.sin_port));
  ::close(s);

  auto api = client("docker", /*via_recorder=*/true);
  ContainerOptions o{.Image = kBase,
                     .Cmd = {"-c", "sleep 600"},
                     .Name = "recorded-nvidia",
                     .Ports = {host_port + ":8000", "nocolon", "1:2:3"},
                     .Volumes = {port_dir->path() + ":/data:ro"},
                     .Env = {{"K", "v"}},
                     .UseGPU = true,
                     .GPUVendor = config::GPUEnvType::Nvidia,
                     .GroupAdd = {"44"},
                     .Entrypoint = {"/bin/sh"},
                     .IpcMode = "host"};
  auto id = api->StartContainer(o);
  ASSERT_TRUE(id) << id.error().message();

  Json create;
  for (const auto& r : engine().recorded()) {
    if (r["method"] == "POST" && r["path"].get<std::string>().find("/containers/create?name=recorded-nvidia") != std::string::npos) {
      create = json::parse(r["body"].get<std::string>()).value_or(Json());
    }
  }
  ASSERT_TRUE(create.is_object()) << "no create request recorded";
  EXPECT_EQ(create["Image"], kBase);
  EXPECT_EQ(create["Entrypoint"], Json::array({"/bin/sh"}));
  EXPECT_EQ(create["Cmd"], Json::array({"-c", "sleep 600"}));
  EXPECT_EQ(create["Env"], Json::array({"K=v"}));
  EXPECT_EQ(create["ExposedPorts"], Json::parse(R"({"8000/tcp":{}})"));
  const Json& hc = create["HostConfig"];
  EXPECT_EQ(hc["PortBindings"], Json::parse(R"({"8000/tcp":[{"HostIp":"0.0.0.0","HostPort":")" + host_port + "\"}]}"));
  EXPECT_EQ(hc["Binds"], Json::array({port_dir->path() + ":/data:ro"}));
  EXPECT_EQ(hc["DeviceRequests"], Json::parse(R"([{"Driver":"nvidia","Count":-1,"Capabilities":[["gpu"]]}])"));
  EXPECT_FALSE(hc.contains("GroupAdd")) << "groups belong to the AMD route only";
  EXPECT_FALSE(hc.contains("Devices"));
  EXPECT_EQ(hc["AutoRemove"], false);
  EXPECT_EQ(hc["IpcMode"], "host");
  // Labelled as this run's.
  EXPECT_EQ(create["Labels"]["ai.quellix.agent.run"], agent::testing::runLabelOf(::getpid()));

  // Where the engine keeps them.
  Json in = inspect("recorded-nvidia");
  EXPECT_EQ(in["HostConfig"]["PortBindings"]["8000/tcp"][0]["HostPort"], host_port);
  EXPECT_EQ(in["Config"]["Entrypoint"], "/bin/sh");
  EXPECT_THAT(in["HostConfig"]["Binds"].dump(), HasSubstr(port_dir->path() + ":/data:ro"));
  api->RemoveContainers({"recorded-nvidia"});

  // The AMD route asks for /dev/kfd and /dev/dri and the groups; this machine
  // has no such devices, so the engine refuses, but the request is what counts.
  o.Name = "recorded-amd";
  o.GPUVendor = config::GPUEnvType::AMD;
  o.Ports.clear();
  (void)api->StartContainer(o);
  create = Json();
  for (const auto& r : engine().recorded()) {
    if (r["path"].get<std::string>().find("/containers/create?name=recorded-amd") != std::string::npos) {
      create = json::parse(r["body"].get<std::string>()).value_or(Json());
    }
  }
  ASSERT_TRUE(create.is_object());
  EXPECT_EQ(create["HostConfig"]["Devices"],
            Json::parse(R"([{"PathOnHost":"/dev/kfd","PathInContainer":"/dev/kfd","CgroupPermissions":"rwm"},
                            {"PathOnHost":"/dev/dri","PathInContainer":"/dev/dri","CgroupPermissions":"rwm"}])"));
  EXPECT_EQ(create["HostConfig"]["GroupAdd"], Json::array({"44"}));
  EXPECT_FALSE(create["HostConfig"].contains("DeviceRequests"));
  EXPECT_FALSE(create.contains("ExposedPorts"));
  api->RemoveContainers({"recorded-amd"});
}

// A new client's first call removes the containers labelled by runs of this
// host whose process is gone, and nothing else.
TEST_F(RealEngine, TheFirstCallRemovesTheContainersOfEndedRuns) {
  char host_buf[256] = {0};
  ASSERT_EQ(::gethostname(host_buf, sizeof(host_buf) - 1), 0);
  const std::string name = host_buf;
  // This host and PID namespace, as the labels name them.
  const std::string host = agent::testing::hostLabelOfThisProcess();
  ASSERT_EQ(host.substr(0, name.size() + 1), name + "/");
  // A process that has ended (and was reaped): its pid names no living run.
  auto ended = proc::run({.argv = {"sh", "-c", "echo $$"}, .capture = proc::Capture::Separate});
  ASSERT_TRUE(ended && ended->success());
  const std::string dead_pid(strings::trim(ended->out));
  const std::string self_run = agent::testing::runLabelOf(::getpid());
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    bool removed;
  } cases[] = {
      {"ended-run", {"ai.quellix.agent.run=" + dead_pid + "-12345", "ai.quellix.agent.host=" + host}, true},
      {"reused-pid", {"ai.quellix.agent.run=" + std::to_string(::getpid()) + "-1", "ai.quellix.agent.host=" + host}, true},
      {"living-run", {"ai.quellix.agent.run=" + self_run, "ai.quellix.agent.host=" + host}, false},
      {"other-host", {"ai.quellix.agent.run=" + dead_pid + "-12345", "ai.quellix.agent.host=elsewhere.test/" +
                                                                       host.substr(name.size() + 1)}, false},
      // The same host name from another PID namespace (an agent in a
      // container on the host's network), or with none named: its pids are
      // not this namespace's to judge.
      {"other-pid-namespace", {"ai.quellix.agent.run=" + dead_pid + "-12345", "ai.quellix.agent.host=" + name + "/1"},
       false},
      {"no-pid-namespace", {"ai.quellix.agent.run=" + dead_pid + "-12345", "ai.quellix.agent.host=" + name}, false},
      {"no-host", {"ai.quellix.agent.run=" + dead_pid + "-12345"}, false},
      {"not-a-run", {"ai.quellix.agent.run=cleanup-me", "ai.quellix.agent.host=" + host}, false},
      {"unlabelled", {}, false},
  };
  const std::string tag = std::to_string(::getpid());
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--detach", "--network", "none", "--name", std::string(c.what) + "-" + tag};
    for (const auto& l : c.labels) {
      args.push_back("--label");
      args.push_back(l);
    }
    for (const char* a : {"--entrypoint", "/bin/sh", kBase, "-c", "sleep 600"}) args.push_back(a);
    auto made = engine().PodmanOK(args);
    ASSERT_TRUE(made) << made.error().message();
  }
  auto api = client();
  ASSERT_TRUE(api->api_version());
  for (const auto& c : cases) {
    const std::string name = std::string(c.what) + "-" + tag;
    auto exists = engine().Podman({"container", "exists", name});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->exit_code != 0, c.removed) << c.what;
    (void)engine().Podman({"rm", "--force", "--time", "0", name});
  }
}

TEST_F(RealEngine, BindsOfAnAgentInsideAContainerAreTranslated) {
  // The "agent's container": binds of a directory and of a sub-directory.
  auto d = fs::TempDir::create("ctr-self-");
  ASSERT_TRUE(d);
  const std::string host = d->path();
  ASSERT_EQ(::mkdir((host + "/outer").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((host + "/inner").c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_file(host + "/dockerenv", ""));
  auto api0 = client();
  auto self = api0->StartContainer({.Image = kBase,
                                    .Cmd = {"-c", "sleep 600"},
                                    .Name = "agent-self",
                                    .Network = "none",
                                    .Volumes = {host + "/outer:/work", host + "/inner:/work/models"},
                                    .Entrypoint = {"/bin/sh"}});
  ASSERT_TRUE(self) << self.error().message();

  EngineOptions o{.dockerenv_path = host + "/dockerenv", .hostname = self->substr(0, 12)};
  auto api = ContainerAPI::Create(engine().recorder_url(), "docker", o);
  ASSERT_TRUE(api);
  const auto& m = (*api)->getSelfMountPathMappings();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ((*api)->translateBindVolumeForHost("/work/models/llama:/models:ro"), host + "/inner/llama:/models:ro");
  EXPECT_EQ((*api)->translateBindVolumeForHost("/work/x:/x"), host + "/outer/x:/x");
  EXPECT_EQ((*api)->translateBindVolumeForHost("/workshop:/x"), "/workshop:/x");
  EXPECT_EQ((*api)->translateBindVolumeForHost("cache:/x"), "cache:/x");

  // A start from inside goes to the engine with host paths.
  ASSERT_TRUE(fs::write_file(host + "/inner/marker", "from the host"));
  auto id = (*api)->StartContainer({.Image = kBase,
                                    .Cmd = {"-c", "cat /m/marker"},
                                    .Name = "agent-child",
                                    .Network = "none",
                                    .Volumes = {"/work/models:/m:ro"},
                                    .Entrypoint = {"/bin/sh"}});
  ASSERT_TRUE(id) << id.error().message();
  wait_exit(**api, *id);
  auto logs = (*api)->GetContainerLogs(*id);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Stdout, "from the host");

  // Outside a container (no marker), or with an unknown host name: no mappings.
  for (EngineOptions none : {EngineOptions{.dockerenv_path = host + "/absent", .hostname = self->substr(0, 12)},
                             EngineOptions{.dockerenv_path = host + "/dockerenv", .hostname = "not-a-container"}}) {
    auto plain = ContainerAPI::Create(engine().url(), "docker", none);
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)->getSelfMountPathMappings().empty());
    EXPECT_EQ((*plain)->translateBindVolumeForHost("/work/x:/x"), "/work/x:/x");
  }
  api0->RemoveContainers({"agent-self", "agent-child"});
}

TEST_F(RealEngine, RegistryLoginTakesThePasswordOnStandardInputOnly) {
  const std::string password = "pw-" + std::to_string(::getpid()) + "-Secret";
  std::string skip;
  auto reg = TestEngine::Start({.registry = true, .registry_login = std::make_pair("tester", password)}, &skip);
  ASSERT_TRUE(reg) << reg.error().message();
  // The login tools read this engine's registry configuration and auth file.
  (*reg)->Export();
  // The login tool's command line as it received it: a stand-in first on PATH
  // writes it down and hands over to the real podman. The /proc watcher below
  // may miss a child that short on a busy machine; this record never does.
  auto shim = fs::TempDir::create("login-shim-");
  ASSERT_TRUE(shim);
  const std::string real = proc::look_path("podman");
  ASSERT_FALSE(real.empty());
  const std::string record = shim->path() + "/argv";
  ASSERT_TRUE(shim->write("podman", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\nexec '" + real + "' \"$@\"\n",
                          0755));
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (shim->path() + ":" + saved_path).c_str(), 1);
  Status ok, wrong;
  auto lines = cmdlines_during([&] {
    ok = LoginToRegistry((*reg)->registry(), "tester", password);
    wrong = LoginToRegistry((*reg)->registry(), "tester", password + "x");
  });
  ::setenv("PATH", saved_path.c_str(), 1);
  engine().Export();
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "podman login failed: exit status 125");
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(password)));
  auto argv = fs::read_file(record);
  ASSERT_TRUE(argv);
  EXPECT_THAT(*argv, Not(HasSubstr(password)));
  int logins = 0;
  for (auto l : strings::split(strings::trim(*argv), "\n")) {
    if (l.starts_with("login ")) {
      EXPECT_EQ(l, "login " + (*reg)->registry() + " --username tester --password-stdin");
      ++logins;
    }
  }
  EXPECT_EQ(logins, 2) << *argv;
  auto auth = fs::read_file((*reg)->dir() + "/auth.json");
  ASSERT_TRUE(auth);
  EXPECT_THAT(*auth, HasSubstr((*reg)->registry()));
}

TEST_F(RealEngine, ProcessWideClientFollowsDockerHost) {
  // The recorder's socket path names podman, so the process-wide client takes
  // the command-line route for starts: nothing reaches the recorder.
  ASSERT_THAT(engine().recorder_url(), HasSubstr("podman"));
  ::setenv("DOCKER_HOST", engine().recorder_url().c_str(), 1);
  EXPECT_EQ(EngineKind(), "docker");  // before first use
  auto id = containers::engine().StartContainer({.Image = kBase, .Cmd = {"true"}, .Name = "via-docker-host", .Network = "none"});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(EngineKind(), "podman");
  ContainerAPI* c = &containers::engine();
  EXPECT_EQ(c->host(), engine().recorder_url());
  EXPECT_EQ(&containers::engine(), c) << "one client per process";
  for (const auto& r : engine().recorded()) {
    EXPECT_THAT(r["path"].get<std::string>(), Not(HasSubstr("name=via-docker-host")));
  }
  // The other operations go through the API, the same engine.
  for (int i = 0; i < 600; ++i) {
    auto code = c->GetContainerExitCode("via-docker-host");
    ASSERT_TRUE(code) << code.error().message();
    if (code->Exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  c->RemoveContainers({"via-docker-host"});
  auto gone = c->IsContainerRunning("via-docker-host");
  EXPECT_FALSE(gone);
  bool inspected = false;
  for (const auto& r : engine().recorded()) {
    if (r["path"].get<std::string>().find("/containers/via-docker-host/json") != std::string::npos) inspected = true;
  }
  EXPECT_TRUE(inspected);
  ::unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace agent::containers
