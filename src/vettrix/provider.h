#pragma once
// Where the audit's outside tools come from: the memory tester in the agent's
// base directory or on the search path (built by its installer in set-up
// mode), and the privilege check of set-up mode.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace agent::vettrix {

class cudaMemtestDependency {
 public:
  virtual ~cudaMemtestDependency() = default;
  // The tester's path; in set-up mode it is installed first.
  virtual Result<std::string> EnsureAvailable(bool setup) = 0;
  virtual Status Install() = 0;
};

class dcgmDependency {
 public:
  virtual ~dcgmDependency() = default;
  virtual Result<std::string> EnsureAvailable(bool setup) = 0;
  virtual Status Install() = 0;
};

// File information as the provider needs it.
struct FileInfo {
  mode_t mode = 0;
};

class shellCudaMemtestDependency : public cudaMemtestDependency {
 public:
  // The installer texts carried by the agent, and the operating-system
  // operations, replaceable in tests.
  std::string installerScript;
  std::string helperScript;
  std::function<std::string(const std::string&)> lookPath;
  std::function<Result<std::string>()> userHomeDir;
  std::function<Result<FileInfo>(const std::string&)> stat;
  std::function<Status(const std::string&, const std::string&)> setenv;
  std::function<Result<std::string>(const std::string& dir, const std::string& pattern)> mkdirTemp;
  std::function<Status(const std::string&)> removeAll;
  std::function<Status(const std::string&, const std::string&, mode_t)> writeFile;
  std::function<Result<std::string>(const std::string& script, const std::string& base_dir)> runInstallerScript;
  // Whether only this user or root can have put the file there
  // (setup::checkTrustedPath): without a home directory the base directory
  // lies in a shared temporary directory.
  std::function<Status(const std::string&)> checkTrusted;

  // The real operations and the carried installer texts.
  shellCudaMemtestDependency();

  Result<std::string> EnsureAvailable(bool setup) override;
  Status Install() override;

  // home/.local/norvane, else $TMPDIR (or /tmp)/norvane.
  std::string baseDir() const;
  // baseDir()/bin/cuda_memtest.
  std::string dedicatedCudaMemtestPath() const;

 private:
  bool usable(const std::string& path) const;
  Status prependToPath(const std::string& dir) const;
};

// Stands in for DCGM until the audit carries its DCGM module: nothing to find
// or install, and the module reports "SKIP".
class pendingDCGMDependency : public dcgmDependency {
 public:
  Result<std::string> EnsureAvailable(bool) override { return std::string(); }
  Status Install() override { return {}; }
};

// Root, or passwordless sudo; else "setup mode for Vettrix requires root or
// passwordless sudo".
Status ensureSetupPrivileges();

}  // namespace agent::vettrix
