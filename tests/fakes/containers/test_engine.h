#pragma once
// A real container engine for tests, private to one test run.
//
// TestEngine starts `podman system service` on a Unix socket in a fresh
// temporary directory, with its own configuration (runc, cgroupfs, file
// events, explicit ulimits), its own storage (vfs, run and graph roots in that
// directory) and its own registries and auth files, so that nothing touches
// the machine's own store and several runs can go at once. On request it adds
// a local registry (Debian's docker-registry on a Unix socket) reached through
// proxy.py on 127.0.0.1 with a port from the OS, which can stall blob
// downloads, and a recording proxy in front of the engine's socket.
// Everything is stopped and removed when the engine goes.
//
// Images are built offline: BuildImage assembles a root file system from the
// host's own programs (with their shared libraries) and files, and imports
// it; BuildLayeredImage stacks layers of random bytes on such a base.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/process.h"

namespace agent::testing {

struct TestEngineOptions {
  // A local registry behind the stalling proxy.
  bool registry = false;
  // The registry proxy's port; 0 takes one from the OS. A test build that
  // fixes the registry's address into the executable picks one at configure time.
  int registry_port = 0;
  // Basic authentication on that registry (user, password).
  std::optional<std::pair<std::string, std::string>> registry_login;
  // A recording proxy in front of the engine socket.
  bool recorder = false;
  // Image references under this registry host name (say "sim-registry.test")
  // are pulled from the local registry instead (a registries.conf mirror), so
  // an executable built for a fixed registry name pulls from the test's own.
  std::string registry_alias;
};

class TestEngine {
 public:
  // Fails when the engine cannot run here; `skip_reason` then says why when it
  // is the machine (no podman, no user namespaces) rather than the set-up.
  static Result<std::unique_ptr<TestEngine>> Start(TestEngineOptions options, std::string* skip_reason = nullptr);
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  const std::string& dir() const { return dir_; }
  // "unix://<dir>/podman.sock": the engine itself.
  std::string url() const;
  // The recording proxy's URL (with options.recorder).
  std::string recorder_url() const;
  // Requests seen by the recording proxy so far: {"method", "path", "body"}.
  std::vector<Json> recorded() const;
  // "127.0.0.1:<port>" of the registry proxy (with options.registry).
  const std::string& registry() const { return registry_addr_; }
  // A Docker Engine stand-in in front of this engine (proxy.py --as-docker):
  // it answers as Docker `version` with the API versions `min_api`..`max_api`
  // and refuses others as Docker does. Returns its "unix://" URL; it runs
  // until the engine goes.
  Result<std::string> StartDockerStandIn(const std::string& version, const std::string& max_api,
                                         const std::string& min_api);
  // The next `count` blob downloads longer than `after_bytes` stop after that many bytes.
  Status StallBlobs(int count, size_t after_bytes);

  // The variables that point podman and its children at this engine's
  // configuration and store; Export() sets them in this process.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  void Export() const;
  // Runs the podman command line against this engine's store.
  Result<proc::Outcome> Podman(std::vector<std::string> args, std::optional<std::string> stdin_data = {},
                               std::chrono::milliseconds limit = std::chrono::minutes(5)) const;
  // Podman(), failing unless it exits 0; returns standard output.
  Result<std::string> PodmanOK(std::vector<std::string> args, std::optional<std::string> stdin_data = {},
                               std::chrono::milliseconds limit = std::chrono::minutes(5)) const;

 private:
  TestEngine() = default;
  Status StartRegistry(const TestEngineOptions& o);
  Status StartService();
  Status StartRecorder();

  std::string dir_;
  std::string registry_addr_;
  std::unique_ptr<proc::Child> service_, registry_, registry_proxy_, recorder_;
  std::vector<std::unique_ptr<proc::Child>> docker_standins_;
};

// A root file system assembled from the host.
struct RootfsSpec {
  // Host programs copied with their shared libraries: a name is looked up on
  // PATH and copied to /bin, an absolute path is copied to the same path.
  std::vector<std::string> programs = {"sh", "bash", "cat", "sleep", "echo", "printf", "head",
                                       "yes", "true", "false", "env", "id", "dd", "ls"};
  // Files written into the image: path in the image, content, mode.
  struct File {
    std::string path;
    std::string content;
    int mode = 0644;
  };
  std::vector<File> files;
  // Host directories copied into the image at the same path (a Python library, ...).
  std::vector<std::string> host_trees;
  // Host directories copied to another path in the image: {host, image}.
  std::vector<std::pair<std::string, std::string>> copied_trees;
  // Directories whose shared objects' libraries are copied too (Python's
  // extension modules).
  std::vector<std::string> library_trees;
  // The image's default command.
  std::vector<std::string> cmd = {"/bin/sh"};
};

// Imports the assembled root file system as `ref` into the engine's store.
Status BuildImage(const TestEngine& engine, const std::string& ref, const RootfsSpec& spec = {});
// One root file system imported under several references, each with
// environment variables of its own in its configuration (one layer for all).
struct ImageVariant {
  std::string ref;
  std::vector<std::pair<std::string, std::string>> env;
};
Status BuildImageVariants(const TestEngine& engine, const RootfsSpec& spec, const std::vector<ImageVariant>& variants);
// The simulated images of the DGX inference tests: one root file system that
// serves as both the NIM image and the GenAI-Perf image. Its default command
// runs vllm_sim's server as a NIM (`--nim`: /v1/health/ready, 503 while it
// loads for `startup_s`); its `genai-perf` (genai_perf_sim) measures that
// server and writes GenAI-Perf's artifact files. Variants set
// VLLM_SIM_SCENARIO ("die", "unready") or GENAI_SIM_SCENARIO ("fail",
// "extra_underscore", "broken_json").
struct NIMSimImages {
  std::string model;
  double ttft_ms = 10;
  double itl_ms = 0.2;
  double startup_s = 3;
  std::vector<ImageVariant> variants;
};
Status BuildNIMSimImages(const TestEngine& engine, const NIMSimImages& sim);
// The simulated vLLM image of the inference tests (tests/fakes/containers/vllm_sim):
// Ubuntu's os-release, bash and the usual tools, Debian's python3 with pip
// (installs offline from stub wheels of the client's dependencies), git and
// curl; the simulated torch with a triton stand-in and an nvidia-smi that
// answer only when the GPU devices were given to the container (/dev/nvidiactl,
// as the NVIDIA container toolkit's CDI device file does); a `vllm` package whose
// `vllm serve` streams tokens at the configured latencies; the serving
// benchmark client of this project in a Git repository at
// /opt/serving-client.git (tag "sim-v1").
struct VllmSimImage {
  // A simulated host's directory (SimHost::dir()): its host.json and gpusim.json
  // describe the GPUs the container sees.
  std::string host_dir;
  int ttft_ms = 60;
  int itl_ms = 15;
  // Model id -> "die", "stall", "slowstart" or "noresult" (see vllm_sim/vllm/__main__.py).
  std::vector<std::pair<std::string, std::string>> scenarios;
  // How long a "slowstart" server logs its download before it is healthy.
  int slowstart_s = 60;
  // `import vllm` fails: the image's health check fails.
  bool import_fails = false;
};
Status BuildVllmSimImage(const TestEngine& engine, const std::string& ref, const VllmSimImage& sim);

// `layers` layers of `layer_bytes` random bytes each on top of `base`.
Status BuildLayeredImage(const TestEngine& engine, const std::string& ref, const std::string& base, int layers,
                         size_t layer_bytes);

// A CDI device file for "--device nvidia.com/gpu=all" on a machine without GPUs: two
// GPU device nodes and the control node, all /dev/null.
inline constexpr const char* kCdiTwoGPUs = R"(cdiVersion: "0.5.0"
kind: "nvidia.com/gpu"
devices:
- name: "all"
  containerEdits:
    deviceNodes:
    - path: "/dev/nvidia0"
      hostPath: "/dev/null"
    - path: "/dev/nvidia1"
      hostPath: "/dev/null"
    - path: "/dev/nvidiactl"
      hostPath: "/dev/null"
    env:
    - "NVIDIA_VISIBLE_DEVICES=all"
)";

}  // namespace agent::testing
