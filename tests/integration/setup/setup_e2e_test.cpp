// `agent benchmark` before the action loop, through the real executable:
// the read-only check, `-setup` on a simulated NVIDIA host (venv made and the
// lane chosen from the driver's CUDA version installed by the carried uv
// stand-in, offline) and on a simulated AMD host with a ROCm installation of
// its own (tests/fakes/rocm), clean-up, and no controller contact along the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../proc_watch.h"
#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

const std::string kSource = agent::testing::sourceDir();

// A loopback listener posing as the HTTPS proxy: any controller request the
// agent makes would have to come through here. Connections are counted and
// closed at once, so a client that does come fails fast.
class ProxyTrap {
 public:
  ProxyTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy trap");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++count_;
          ::close(c);
        }
      }
    });
  }
  ~ProxyTrap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  int connections() const { return count_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

std::string must(Result<std::string> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

class SetupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = must(fs::make_temp_dir("setup-e2e-"));
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  // A simulated GPU host (fake nvidia-smi or amd-smi and friends); its own
  // ready-made venv is not used: the agent runs with a fresh home.
  std::string simHost(const std::string& description) {
    proc::Options o;
    o.argv = {"/usr/bin/python3", agent::testing::fakesDir() + "/simhost/make_host.py", "-", root_ + "/host"};
    o.stdin_data = description;
    o.timeout = std::chrono::minutes(2);
    auto r = proc::run_checked(std::move(o));
    if (!r) throw std::runtime_error("make_host.py: " + r.error().message());
    return root_ + "/host/bin";
  }

  // Wheels of every pinned package of a lane, so the stand-in installs it offline.
  std::string wheelsFor(const std::string& lane_file) {
    const std::string dir = root_ + "/wheels";
    std::filesystem::create_directories(dir);
    const std::string torch_src = root_ + "/torch_init.py";
    const std::string pynvml_src = root_ + "/pynvml.py";
    EXPECT_TRUE(fs::write_file(torch_src, "__version__ = '2.11.0'\n\n\nclass version:\n    cuda = '12.4'\n"));
    EXPECT_TRUE(fs::write_file(pynvml_src, "def nvmlInit():\n    pass\n"));
    const std::string text = must(fs::read_file(lane_file));
    for (std::string_view line : strings::split(text, "\n")) {
      if (!line.starts_with("#") && strings::contains(line, " @ ")) {
        directWheel(dir, line);
        continue;
      }
      auto pos = line.find("==");
      if (pos == std::string_view::npos || line.front() == '#' || strings::contains(line, "@")) continue;
      std::string name(strings::trim(line.substr(0, pos)));
      std::vector<std::string> argv = {"/usr/bin/python3", kSource + "/tests/fakes/uv/make_wheel.py", dir, name,
                                       std::string(strings::trim(line.substr(pos + 2)))};
      if (name == "torch") argv.push_back("torch/__init__.py=" + torch_src);
      if (name == "nvidia-ml-py") argv.push_back("pynvml.py=" + pynvml_src);
      proc::Options o;
      o.argv = argv;
      o.timeout = std::chrono::minutes(1);
      auto r = proc::run_checked(std::move(o));
      EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    }
    return dir;
  }

  // A wheel under the file name of a direct reference ("torch @ https://.../
  // torch-2.9.1%2Brocm6.4-cp312-cp312-manylinux_2_28_x86_64.whl ; markers"),
  // which the uv stand-in serves in its place where the markers hold.
  void directWheel(const std::string& dir, std::string_view line) {
    const std::string name(strings::trim(line.substr(0, line.find(" @ "))));
    std::string url(strings::trim(line.substr(line.find(" @ ") + 3)));
    url = url.substr(0, url.find(' '));
    std::string file = url.substr(url.rfind('/') + 1);
    for (size_t p; (p = file.find("%2B")) != std::string::npos;) file.replace(p, 3, "+");
    const std::string version = file.substr(file.find('-') + 1, file.find('-', file.find('-') + 1) - file.find('-') - 1);
    proc::Options o;
    o.argv = {"/usr/bin/python3", kSource + "/tests/fakes/uv/make_wheel.py", dir, name, version};
    o.timeout = std::chrono::minutes(1);
    auto r = proc::run_checked(std::move(o));
    ASSERT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    std::string dist = name;  // make_wheel.py's file name: dashes and dots of the name become underscores
    std::replace_if(dist.begin(), dist.end(), [](char c) { return c == '-' || c == '.'; }, '_');
    std::filesystem::rename(dir + "/" + dist + "-" + version + "-py3-none-any.whl", dir + "/" + file);
  }

  proc::Outcome runAgent(std::vector<std::string> args, const std::string& path_prepend,
                         std::vector<std::pair<std::string, std::string>> extra = {},
                         const char* exe = AGENT_EXE) {
    args.insert(args.begin(), agent::testing::binaryPath(exe));
    proc::Options o;
    o.argv = std::move(args);
    o.env = {{"PATH", (path_prepend.empty() ? "" : path_prepend + ":") + "/usr/bin:/bin"},
             {"HOME", home_},
             {"TMPDIR", root_},
             {"https_proxy", proxy_.url()},
             {"HTTPS_PROXY", proxy_.url()},
             {"http_proxy", proxy_.url()},
             {"ALL_PROXY", proxy_.url()},
             {"NO_PROXY", ""},
             {"no_proxy", ""},
             {"DEBUG_API_KEY", ""},
             {"UV_STANDIN_LOG", root_ + "/uv.log"}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    o.timeout = std::chrono::minutes(10);
    o.capture = proc::Capture::Separate;
    auto child = proc::Child::start(std::move(o));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return proc::Outcome{};
    // Every process of the run, as other local programs could read it from /proc.
    agent::testing::ProcWatch watch((*child)->pid());
    proc::Outcome out = (*child)->wait();
    watch.stop();
    seen_ = watch.seen();
    return out;
  }

  // The "msg" members of the JSON lines the agent printed (no terminal: plain output).
  static std::vector<std::string> messages(const proc::Outcome& r) {
    std::vector<std::string> out;
    for (std::string_view line : strings::split(r.out, "\n")) {
      if (strings::trim(line).empty()) continue;
      auto j = json::parse(line);
      EXPECT_TRUE(j && j->contains("msg")) << line;
      if (j && j->contains("msg")) out.push_back((*j)["msg"].get<std::string>());
    }
    return out;
  }
  static bool has(const std::vector<std::string>& msgs, const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  }

  std::vector<Json> uvCalls() const {
    std::vector<Json> out;
    const std::string text = fs::read_file(root_ + "/uv.log").value_or("");
    for (std::string_view line : strings::split(text, "\n")) {
      if (auto j = json::parse(line)) out.push_back(*j);
    }
    return out;
  }

  std::string base() const { return home_ + "/.local/norvane"; }

  std::string root_, home_;
  ProxyTrap proxy_;
  std::vector<agent::testing::ProcWatch::Seen> seen_;  // of the last runAgent
};

TEST_F(SetupCommand, CheckWithoutVenvFailsWithTheSetupHint) {
  const std::string bin = simHost(R"({"vendor": "nvidia"})");
  auto r = runAgent({}, bin);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto msgs = messages(r);
  EXPECT_TRUE(has(msgs, "Nvidia GPU found")) << r.out;
  EXPECT_TRUE(has(msgs, "Norvane environment not found. Run with --setup to install")) << r.out;
  EXPECT_FALSE(fs::exists(base()));
  EXPECT_EQ(proxy_.connections(), 0);
}

// The control for the "no controller contact" checks: on a host whose venv is
// ready the check passes and the run goes on to the controller, through the trap.
TEST_F(SetupCommand, ReadyHostGoesOnToTheController) {
  const std::string bin = simHost(R"({"vendor": "nvidia"})");
  home_ = root_ + "/host/home";  // the simulated host's own venv
  auto r = runAgent({}, bin);
  EXPECT_TRUE(has(messages(r), "Environment check completed")) << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // no controller behind the trap
  EXPECT_GE(proxy_.connections(), 1);
}

TEST_F(SetupCommand, NoGPUToolMeansNoRun) {
  auto r = runAgent({"-setup"}, "");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(messages(r), "No GPU detected (CPU-Only)")) << r.out;
  EXPECT_EQ(proxy_.connections(), 0);
}

TEST_F(SetupCommand, SetupOnAnNvidiaHostThenCleanUp) {
  if (!UV_STANDIN_EMBEDDED) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  const std::string bin = simHost(R"({"vendor": "nvidia", "driver_version": "550.54.14", "cuda_version": "12.4"})");
  const std::string wheels = wheelsFor(kSource + "/src/setup/lanes/cuda/requirements.cuda124.txt");
  const std::vector<std::pair<std::string, std::string>> uv_env = {{"UV_FIND_LINKS", wheels},
                                                                    {"UV_STANDIN_PYTHON", "/usr/bin/python3"},
                                                                    {"UV_STANDIN_SYSTEM_SITE_PACKAGES", "1"}};
  // Secrets in the agent's environment never reach uv (which runs packages' build code).
  std::vector<std::pair<std::string, std::string>> env = uv_env;
  env.insert(env.end(), {{"HF_TOKEN", "hf_SECRET_e2e_51c9"}, {"NGC_API_KEY", "ngc-SECRET-e2e-0d3a"}});
  auto r = runAgent({"-setup"}, bin, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  int uv_runs = 0;
  for (const auto& p : seen_) {
    if (p.root) continue;
    uv_runs += p.cmdline.find("/uv/uv ") != std::string::npos;
    EXPECT_EQ(p.environ.find("SECRET"), std::string::npos) << p.cmdline;
  }
  EXPECT_GE(uv_runs, 1) << "no uv process was caught running";
  auto msgs = messages(r);
  for (const char* m : {"Extracting Binaries", "Nvidia GPU found", "Creating a virtual environment.",
                        "Installing CUDA 124 pinned environment", "Torch install detail: torch_version=2.11.0",
                        "Environment check completed", "Environment ready"}) {
    EXPECT_TRUE(has(msgs, m)) << m << "\n" << r.out;
  }
  EXPECT_TRUE(fs::is_executable(base() + "/uv/uv"));
  EXPECT_TRUE(fs::is_executable(base() + "/.venv/bin/python"));
  auto calls = uvCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], (Json{"venv", "--python", "3.12", base() + "/.venv"}));
  EXPECT_EQ(calls[1]["argv"], (Json{"pip", "install", "--quiet", "--python", base() + "/.venv/bin/python", "-r",
                                    base() + "/requirements/lanes/cuda/requirements.cuda124.txt"}));
  // The packages really are in the venv.
  auto imports = proc::run_checked(proc::Options{
      .argv = {base() + "/.venv/bin/python", "-c", "import torch, pynvml, vllm, triton, psutil"},
      .timeout = std::chrono::minutes(1)});
  EXPECT_TRUE(imports) << (imports ? "" : imports.error().message());

  // Clean-up removes everything, and a second clean-up has nothing to do.
  auto clean = runAgent({"-c"}, bin);
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_TRUE(has(messages(clean), "Environment cleaned successfully")) << clean.out;
  EXPECT_FALSE(fs::exists(base()));
  EXPECT_TRUE(fs::is_dir(home_ + "/.local"));
  auto again = runAgent({"--clean"}, bin);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(has(messages(again), "Nothing to clean.")) << again.out;

  EXPECT_EQ(proxy_.connections(), 0);
}

// A standard ROCm install names its release with the build number in
// .info/version. Set-up reads it, takes a lane of the release's minor series
// when the release has none of its own (the nearest older one, else the
// nearest newer one), says so, and installs that lane's compiled-in file.
struct ROCmRow {
  std::string name;
  const char* exe;        // reads the simulated installation tests/fakes/rocm/<version>
  std::string release;    // what the host's amd-smi reports
  std::string version;    // .info/version
  std::string lane;
  std::string lane_note;  // set-up's line on the lane it took
};

void PrintTo(const ROCmRow& row, std::ostream* os) { *os << row.name; }

class ROCmSetup : public SetupCommand, public ::testing::WithParamInterface<ROCmRow> {};

TEST_P(ROCmSetup, TakesALaneOfTheReleasesSeries) {
  const ROCmRow& row = GetParam();
  if (!UV_STANDIN_EMBEDDED) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  const std::string bin = simHost(R"({"vendor": "amd", "gpu_count": 2, "rocm_version": ")" + row.release + R"("})");
  const std::string lane = kSource + "/src/setup/lanes/amd/requirements.amd" + row.lane + ".txt";
  const std::string wheels = wheelsFor(lane);
  auto r = runAgent({"-setup"}, bin,
                    {{"UV_FIND_LINKS", wheels},
                     {"UV_STANDIN_PYTHON", "/usr/bin/python3"},
                     {"UV_STANDIN_SYSTEM_SITE_PACKAGES", "1"}},
                    row.exe);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto msgs = messages(r);
  for (const std::string& m : {std::string("AMD GPU found"), std::string("Creating a virtual environment."),
                               row.lane_note, "Installing AMD ROCm " + row.version + " pinned environment",
                               std::string("Environment check completed"), std::string("Environment ready")}) {
    EXPECT_TRUE(has(msgs, m)) << m << "\n" << r.out;
  }
  const std::string written = base() + "/requirements/lanes/amd/requirements.amd" + row.lane + ".txt";
  EXPECT_EQ(fs::read_file(written).value_or("<missing>"), must(fs::read_file(lane)));
  auto calls = uvCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["argv"],
            (Json{"pip", "install", "--quiet", "--python", base() + "/.venv/bin/python", "-r", written}));
  // The lane's own packages are in the venv (PyTorch's ROCm wheels are for
  // Python 3.12 alone, by their markers).
  auto imports = proc::run_checked(proc::Options{
      .argv = {base() + "/.venv/bin/python", "-c", "import amdsmi, psutil"}, .timeout = std::chrono::minutes(1)});
  EXPECT_TRUE(imports) << (imports ? "" : imports.error().message());
  // Nothing of the run outlived it, and it left nothing in its temporary directory.
  EXPECT_GE(seen_.size(), 2u) << "the run's children were not watched";
  for (const auto& p : seen_) {
    if (strings::trim(p.cmdline).empty()) continue;
    std::string now = fs::read_file("/proc/" + std::to_string(p.pid) + "/cmdline").value_or("");
    std::replace(now.begin(), now.end(), '\0', ' ');
    EXPECT_NE(strings::trim(now), strings::trim(p.cmdline)) << "still running: " << p.cmdline;
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"home", "host", "pynvml.py", "torch_init.py", "uv.log", "wheels"}));
  EXPECT_EQ(proxy_.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ROCmSetup,
    ::testing::Values(
        // 6.4.4 has no lane: the nearest older of 6.4, 6.4.1.
        ROCmRow{"ROCm644", AGENT_ROCM644_SETUP_EXE, "6.4.4", "6.4.4-129", "641",
                "ROCm 6.4.4 has no requirement lane of its own (requirements.amd644.txt); using "
                "requirements.amd641.txt, the nearest older lane of its minor series"},
        // 6.4.0 is older than every lane of 6.4: the nearest newer, 6.4.1.
        ROCmRow{"ROCm640", AGENT_ROCM640_SETUP_EXE, "6.4.0", "6.4.0-47", "641",
                "ROCm 6.4.0 has no requirement lane of its own (requirements.amd640.txt) and none older in its "
                "minor series; using requirements.amd641.txt, made for ROCm 6.4.1: it installs the PyTorch build "
                "published for the whole ROCm 6.4 series"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace agent
