#include "setup/setup.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "controller/backend_comm.h"
#include "config/settings.h"
#include "log/log.h"
#include "setup/install.h"
#include "setup/paths.h"
#include "setup/remove_tree.h"
#include "setup/setup_internal.h"
#include "setup/validations/gpu.h"
#include "setup/validations/python_env.h"
#include "util/fs.h"
#include "systeminfo/identity.h"
#include "ui/steps.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::setup {
namespace {

using namespace std::chrono_literals;
using config::GPUEnvType;

constexpr auto kTorchQueryTimeout = 5min;

// The audit's test modes run on NVIDIA only: no AMD fallback there.
bool is_audit_test_mode(const std::string& mode) {
  return mode == "test_vettrix_benchmark" || mode == "test_vettrix_install_only" ||
         mode == "test_vettrix_dcgm_benchmark";
}

constexpr const char* kTorchDetailsProgram =
    "import sys, torch; print('python_exe=' + str(sys.executable)); print('torch_version=' + "
    "str(torch.__version__)); print('torch_cuda=' + str(torch.version.cuda)); print('torch_file=' + "
    "str(getattr(torch, '__file__', None) or 'unknown'))";

}  // namespace

Status setGpuEnvironment() {
  auto& s = config::settings();
  log::TuiInfo("Checking for GPUs", ui::CheckEnvStep());
  if (auto nv = validations::ValidateNvidiaInstallation(); nv) {
    s.GPUEnv = GPUEnvType::Nvidia;
    log::TuiInfo("Nvidia GPU found", ui::CheckEnvStep());
  } else if (is_audit_test_mode(s.Mode)) {
    s.GPUEnv = GPUEnvType::NoGPU;
    return fail(wrap("NVIDIA GPU check failed", nv.error()));
  } else if (auto amd = validations::ValidateAMDInstallation(); !amd) {
    log::Debug(fmt::format("AMD GPU check error: {}", amd.error().message()));
    s.GPUEnv = GPUEnvType::NoGPU;
    return fail(Error("No GPU detected (CPU-Only)", amd.error()));
  } else {
    s.GPUEnv = GPUEnvType::AMD;
    log::TuiInfo("AMD GPU found", ui::CheckEnvStep());
  }
  log::Debug(fmt::format("GPU environment set: gpu_env = {}", config::to_string(s.GPUEnv)));
  return {};
}

Status validateGPUEnvironment() {
  GPUEnvType env = config::settings().GPUEnv;
  switch (env) {
    case GPUEnvType::Nvidia:
      return {};
    case GPUEnvType::AMD:
      if (auto st = validations::ValidateAMDUserGroups(); !st) {
        return fail(wrap("User is missing required groups", st.error()));
      }
      return {};
    default:
      return fail("unknown GPU environment: {}", config::to_string(env));
  }
}

Status validateTaskCanBeCreated(controller::Controller& controller, const std::string& machine_id) {
  controller::BackendCommType& client = controller.connect();
  log::TuiInfo("Checking if a job can be created.", ui::ValidateStep());
  if (auto st = client.CheckTaskCanBeCreated(machine_id); !st) {
    return fail(wrap("Failed to create job", st.error()));
  }
  log::TuiInfo("Job validated, waiting environment check to finish before continuing.", ui::ValidateStep());
  return {};
}

Status logInstalledTorchDetails(const std::string& interpreter) {
  if (auto st = validations::validateExecutablePath(interpreter, true); !st) return st;
  auto r = proc::run_checked(
      proc::Options::python(interpreter, {"-c", kTorchDetailsProgram}, kTorchQueryTimeout, proc::Capture::Combined));
  if (!r) {
    std::string output;
    if (const auto* d = r.error().find<proc::ExitDetail>()) output = d->outcome.out;
    return fail(wrapf(r.error(), "failed querying torch installation details: {} ({})", r.error().message(),
                      strings::trim(output)));
  }
  for (std::string_view line : strings::split(r->out, "\n")) {
    std::string_view t = strings::trim(line);
    if (!t.empty()) log::TuiInfo(fmt::format("Torch install detail: {}", t), ui::CheckEnvStep());
  }
  return {};
}

int ValidateEnvironment(controller::Controller& controller) {
  auto& s = config::settings();
  ui::StepHandle& check = ui::CheckEnvStep();
  ui::StepHandle& setup_step = ui::SetupEnvStep();
  ui::StepHandle& validate = ui::ValidateStep();
  check.Add();
  log::TuiDebug("Starting environment check here.", check);

  if (s.SetupRequested) {
    if (auto st = extractUv(); !st) {
      log::TuiError(fmt::format("Fatal error when extracting binaries: {}", st.error().message()), setup_step,
                    {st.error()});
      check.Done();
      return 1;
    }
  }

  bool gpu_failed = false;
  if (auto st = setGpuEnvironment(); !st) {
    log::TuiError(st.error().message(), check, {st.error()});
    setup_step.Fail();
    gpu_failed = true;
  }

  bool task_refused = false;
  if (!s.APIKey.empty()) {
    auto id = systeminfo::GenerateMachineID(s.GPUEnv);
    if (!id) {
      log::TuiError(fmt::format("Failed to generate machine ID: {}", id.error().message()), validate, {id.error()});
      check.Done();
      return 1;
    }
    s.MachineID = *id;
    if (auto st = validateTaskCanBeCreated(controller, *id); !st) {
      log::TuiError(st.error().message(), validate, {st.error()});
      validate.Fail();
      task_refused = true;
    }
  }
  if (gpu_failed || task_refused) return 1;

  // From here on every Python script runs in the venv, whatever the checks below
  // find, provided nobody else can have put it there.
  const Layout l = layout();
  if (auto st = fs::check_trusted_path(l.venv_python); !st) {
    Error err = wrapf(st.error(), "refusing the Python environment {}: {}", l.venv, st.error().message());
    log::TuiError(err.message(), check, {err});
    check.Done();
    return 1;
  }
  // As root, everything the interpreter reads at start (site-packages and its
  // start-up hooks, the interpreter's own library) must be as safe as it is.
  if (::geteuid() == 0) {
    for (const std::string& tree : {l.venv, l.python_dir}) {
      if (!fs::exists(tree)) continue;
      if (auto st = checkTreeTrusted(tree); !st) {
        Error err = wrapf(st.error(), "refusing the Python environment {}: {}", tree, st.error().message());
        log::TuiError(err.message(), check, {err});
        check.Done();
        return 1;
      }
    }
  }
  s.PythonPath = l.venv_python;

  if (auto st = validations::ValidateVenv(l.venv); !st) {
    if (!s.SetupRequested) {
      log::TuiError(st.error().message(), check, {st.error()});
      check.Done();
      return 1;
    }
    if (auto made = installVenv(); !made) {
      log::TuiError(made.error().message(), setup_step, {made.error()});
      check.Done();
      return 1;
    }
  }

  const bool repair = s.SetupRequested || strings::starts_with(s.Mode, "test");
  validations::DependencyCheck deps = validations::ValidateDependencies(l.venv_python, repair);
  if (deps.error) {
    if (!repair) {
      log::TuiError(deps.error->message(), check, {*deps.error});
      return 1;
    }
    if (auto st = installDependencies(deps.missing); !st) {
      log::TuiError(st.error().message(), setup_step, {st.error()});
      check.Done();
      return 1;
    }
  }

  if (repair) {
    if (auto st = logInstalledTorchDetails(l.venv_python); !st) {
      log::Warn(fmt::format("Unable to log installed torch details: {}", st.error().message()));
    }
  }

  if (auto st = validateGPUEnvironment(); !st) {
    log::TuiError(fmt::format("GPU environment validation failed: {}", st.error().message()), check, {st.error()});
    return 1;
  }
  log::TuiInfo("Environment check completed", check);
  check.Done();
  return 0;
}

int BenchmarkSetup(controller::Controller& controller) {
  ui::SetupEnvStep().Add();
  if (ValidateEnvironment(controller) == 1) return 1;
  log::TuiInfo("Environment ready", ui::SetupEnvStep());
  ui::SetupEnvStep().Done();
  return 0;
}

Status CleanSetup() {
  ui::StepHandle& clean = ui::CleanStep();
  clean.Add();
  const std::string base = getBaseDir();
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) {
    log::TuiInfo("Nothing to clean.", clean);
  } else {
    // The results files and console logs of earlier runs stay: their paths
    // were handed to the user, and they are no part of the environment.
    auto removed = removeTreeKeeping(base, std::string(kResultsFolder));
    if (!removed) {
      Error err = wrapf(removed.error(), "failed to remove Quellix environment: {}", removed.error().message());
      log::TuiError(err.message(), clean, {err});
      return fail(std::move(err));
    }
    log::TuiInfo("Environment cleaned successfully", clean);
    if (*removed) log::TuiInfo(fmt::format("Results of earlier runs kept in {}", fs::join(base, kResultsFolder)), clean);
  }
  clean.Done();
  return {};
}

}  // namespace agent::setup
