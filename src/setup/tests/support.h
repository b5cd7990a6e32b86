#pragma once
// Test scaffolding for the environment check: a private sandbox per test with
// its own PATH of fake tools, base directory, TMPDIR and settings, and a
// recorder of what the check shows under its UI steps.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/testing/paths.h"
#include "ui/steps.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::testing {

// Sets (or unsets, with nullopt) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The error's message, or "<ok>" for a success, for comparing outcomes in tables.
inline std::string errorText(const Status& st) { return st ? std::string("<ok>") : st.error().message(); }
template <typename T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Text of a real capture below tests/fixtures/gpu-tools.
std::string gpuFixture(const std::string& relative);

// Everything a test of the environment check runs against.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Puts a fake program under this name on PATH.
  void tool(const std::string& name);
  // The fake's answer: output, exit status, standard error.
  void answer(const std::string& name, const std::string& out, int exit_code = 0, const std::string& err = {});
  // A file in the scenario directory (podman.password, ...).
  void scenario(const std::string& file, const std::string& content);
  // The recorded calls of a fake ({"argv": [...], "stdin": ...}), in order.
  std::vector<Json> calls(const std::string& name) const;

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }
  const std::string& base() const { return base_; }
  const std::string& tmp() const { return tmp_; }

 private:
  std::string root_, bin_, scenario_, base_, tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Resets the process-wide settings: mode, base requirement tables, the rest default.
void resetSettings(const std::string& mode);

// Collects the step messages the check sends to the UI.
class StepRecorder : public ui::MessageSink {
 public:
  StepRecorder();
  ~StepRecorder() override;
  void deliver(ui::Msg msg) override;

  std::vector<std::string> lines(const ui::StepHandle& step) const;
  std::vector<std::string> errors(const ui::StepHandle& step) const;
  bool failed(const ui::StepHandle& step) const;
  bool done(const ui::StepHandle& step) const;
  bool added(const ui::StepHandle& step) const;
  // Every line and error text of every step.
  std::string everything() const;

 private:
  mutable std::mutex mu_;
  std::vector<ui::Msg> msgs_;
};

// A wheel directory and virtual environments made with the carried uv.
struct PythonFixture {
  // Wheels of the fake torch (its torch.version.cuda from $FAKE_TORCH_CUDA,
  // "12.4" when unset) and of nvidia-ml-py (module pynvml), plus every pinned
  // package of the lanes as an empty package.
  static std::string wheels();
  // Builds a wheel with make_wheel.py into dir; files maps module path -> content.
  static void makeWheel(const std::string& dir, const std::string& name, const std::string& version,
                        const std::map<std::string, std::string>& files = {});
};

// The environment the uv stand-in needs to work offline with Debian's python3.
class UvEnvironment {
 public:
  UvEnvironment();

 private:
  ScopedEnv links_, python_, site_;
};

}  // namespace agent::testing
