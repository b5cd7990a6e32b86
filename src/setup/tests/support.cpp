#include "support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "log/log.h"
#include "setup/lanes/lanes.h"
#include "setup/paths.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::testing {
namespace {

std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void must(const Status& st, const std::string& what) {
  if (!st) throw std::runtime_error(what + ": " + st.error().message());
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().message());
  return std::move(*r);
}

// The temporary directory of the process, before any sandbox moved TMPDIR:
// what outlives one test (the wheel directory) lives there.
const std::string kProcessTmp = fs::temp_dir();

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(getenv_opt(name_)) {
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string gpuFixture(const std::string& relative) { return readFixture("gpu-tools/" + relative); }

Sandbox::Sandbox() {
  root_ = must(fs::make_temp_dir("setup-test-"), "sandbox");
  bin_ = root_ + "/bin";
  scenario_ = root_ + "/scenario";
  base_ = root_ + "/home/.local/norvane";
  tmp_ = root_ + "/tmp";
  for (const auto& d : {bin_, scenario_, tmp_, root_ + "/home"}) {
    if (::mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + d);
  }
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_SETUP_DIR", scenario_));
  env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", root_ + "/home"));
  setup::SetBaseDir(base_);
}

Sandbox::~Sandbox() {
  env_.clear();
  (void)fs::remove_all(root_);
}

void Sandbox::tool(const std::string& name) {
  std::string target = fakesDir() + "/setup/fake_tool.py";
  std::string link = bin_ + "/" + name;
  if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

void Sandbox::answer(const std::string& name, const std::string& out, int exit_code, const std::string& err) {
  must(fs::write_file(scenario_ + "/" + name + ".out", out), "answer");
  must(fs::write_file(scenario_ + "/" + name + ".err", err), "answer");
  must(fs::write_file(scenario_ + "/" + name + ".exit", std::to_string(exit_code)), "answer");
}

void Sandbox::scenario(const std::string& file, const std::string& content) {
  must(fs::write_file(scenario_ + "/" + file, content), "scenario");
}

std::vector<Json> Sandbox::calls(const std::string& name) const {
  std::vector<Json> out;
  auto text = fs::read_file(scenario_ + "/" + name + ".calls");
  if (!text) return out;
  for (std::string_view line : strings::split(*text, "\n")) {
    if (strings::trim(line).empty()) continue;
    auto j = json::parse(line);
    if (j) out.push_back(*j);
  }
  return out;
}

void resetSettings(const std::string& mode) {
  config::Settings& s = config::settings();
  s = config::Settings{};
  s.Mode = mode;
  config::LoadBaseRequirements();
  if (log::logger() == nullptr) {
    log::SetLogger(std::make_unique<log::AppLogger>("test_setup", "", 0, 0, false));
  }
}

StepRecorder::StepRecorder() { ui::SetProgram(this); }
StepRecorder::~StepRecorder() { ui::SetProgram(nullptr); }

void StepRecorder::deliver(ui::Msg msg) {
  std::lock_guard lock(mu_);
  msgs_.push_back(std::move(msg));
}

std::vector<std::string> StepRecorder::lines(const ui::StepHandle& step) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : msgs_) {
    if (const auto* l = std::get_if<ui::StepLogMsg>(&m); l && l->ID == step.id()) out.push_back(l->Text);
  }
  return out;
}

std::vector<std::string> StepRecorder::errors(const ui::StepHandle& step) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : msgs_) {
    if (const auto* l = std::get_if<ui::StepLogErrorMsg>(&m); l && l->ID == step.id()) out.push_back(l->Text);
  }
  return out;
}

bool StepRecorder::failed(const ui::StepHandle& step) const {
  std::lock_guard lock(mu_);
  for (const auto& m : msgs_) {
    if (const auto* u = std::get_if<ui::StepUpdateMsg>(&m); u && u->ID == step.id() && u->Status == ui::StepFailed) {
      return true;
    }
  }
  return false;
}

bool StepRecorder::done(const ui::StepHandle& step) const {
  std::lock_guard lock(mu_);
  for (const auto& m : msgs_) {
    if (const auto* u = std::get_if<ui::StepUpdateMsg>(&m); u && u->ID == step.id() && u->Status == ui::StepDone) {
      return true;
    }
  }
  return false;
}

bool StepRecorder::added(const ui::StepHandle& step) const {
  std::lock_guard lock(mu_);
  for (const auto& m : msgs_) {
    if (const auto* a = std::get_if<ui::AppendStepMsg>(&m); a && a->ID == step.id()) return true;
  }
  return false;
}

std::string StepRecorder::everything() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : msgs_) {
    if (const auto* l = std::get_if<ui::StepLogMsg>(&m)) out += l->Text + "\n";
    if (const auto* l = std::get_if<ui::StepLogErrorMsg>(&m)) out += l->Text + "\n";
    if (const auto* l = std::get_if<ui::StepLogDebugMsg>(&m)) out += l->Text + "\n";
  }
  return out;
}

void PythonFixture::makeWheel(const std::string& dir, const std::string& name, const std::string& version,
                              const std::map<std::string, std::string>& files) {
  auto scratch = must(fs::TempDir::create("wheel-src-", kProcessTmp), "wheel sources");
  proc::Options o;
  o.argv = {"/usr/bin/python3", fakesDir() + "/uv/make_wheel.py", dir, name, version};
  int n = 0;
  for (const auto& [target, content] : files) {
    std::string src = scratch.path() + "/f" + std::to_string(n++);
    must(fs::write_file(src, content), "wheel source");
    o.argv.push_back(target + "=" + src);
  }
  o.timeout = std::chrono::minutes(1);
  auto r = proc::run_checked(std::move(o));
  if (!r) throw std::runtime_error("make_wheel " + name + ": " + r.error().message());
}

std::string PythonFixture::wheels() {
  static fs::TempDir dir = [] {
    auto d = must(fs::TempDir::create("setup-wheels-", kProcessTmp), "wheel dir");
    makeWheel(d.path(), "torch", "2.11.0",
              {{"torch/__init__.py",
                "import os as _os\n__version__ = '2.11.0'\n\n\nclass version:\n"
                "    cuda = _os.environ.get('FAKE_TORCH_CUDA', '12.4') or None\n"}});
    makeWheel(d.path(), "nvidia-ml-py", "13.595.45", {{"pynvml.py", "def nvmlInit():\n    pass\n"}});
    // Every other pin of the lanes, as an empty package.
    std::set<std::pair<std::string, std::string>> pins;
    for (const auto& entry : lanes::LaneFileNames()) {
      auto slash = entry.find('/');
      auto text = lanes::ReadLaneFile(entry.substr(0, slash), entry.substr(slash + 1));
      if (!text) continue;
      for (std::string_view line : strings::split(*text, "\n")) {
        auto pos = line.find("==");
        // Direct wheel references are served by name only where a test puts the wheel.
        if (pos == std::string_view::npos || line.front() == '#' || line.front() == '-' ||
            strings::contains(line, "@")) {
          continue;
        }
        pins.emplace(std::string(strings::trim(line.substr(0, pos))), std::string(strings::trim(line.substr(pos + 2))));
      }
    }
    for (const auto& [name, version] : pins) {
      if (name == "torch" || name == "nvidia-ml-py") continue;
      makeWheel(d.path(), name, version);
    }
    return d;
  }();
  return dir.path();
}

UvEnvironment::UvEnvironment()
    : links_("UV_FIND_LINKS", PythonFixture::wheels()),
      python_("UV_STANDIN_PYTHON", "/usr/bin/python3"),
      site_("UV_STANDIN_SYSTEM_SITE_PACKAGES", "1") {}

}  // namespace agent::testing
