#!/usr/bin/env bash
# Builds the cuda_memtest GPU memory tester from its source repository at a
# fixed revision and installs it as <base>/bin/cuda_memtest.
set -Eeuo pipefail

# Where the source comes from; the agent fills these in when it writes the
# script out.
CUDA_MEMTEST_REPO_URL="@CUDA_MEMTEST_REPO_URL@"
CUDA_MEMTEST_REVISION="@CUDA_MEMTEST_REVISION@"

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=vettrix_install_helpers.sh
source "${SCRIPT_DIR}/vettrix_install_helpers.sh"
set_installer_log_prefix "cuda_memtest-install"
trap 'fail "Unexpected failure at line ${LINENO}."' ERR

WORK_DIR=""
STAGED=""
cleanup() {
  if [[ -n "${STAGED}" ]]; then rm -f -- "${STAGED}"; fi
  if [[ -n "${WORK_DIR}" ]]; then rm -rf -- "${WORK_DIR}"; fi
}
trap cleanup EXIT

if [[ "${CUDA_MEMTEST_REPO_URL}" == @* || -z "${CUDA_MEMTEST_REPO_URL}" ]]; then
  fail "cuda_memtest source repository is not set in this installer"
fi
if [[ ! "${CUDA_MEMTEST_REVISION}" =~ ^[0-9a-f]{40}$ ]]; then
  fail "cuda_memtest revision '${CUDA_MEMTEST_REVISION}' is not a commit identifier"
fi

if [[ -n "${NORVANE_BASE_DIR:-}" ]]; then
  BASE_DIR="${NORVANE_BASE_DIR}"
elif [[ -n "${HOME:-}" ]]; then
  BASE_DIR="${HOME}/.local/norvane"
else
  BASE_DIR="/tmp/norvane"
fi
BIN_DIR="${BASE_DIR}/bin"
TARGET="${BIN_DIR}/cuda_memtest"
mkdir -p -- "${BIN_DIR}"
# Staged copies of a run that was killed before it could rename its own.
rm -f -- "${BIN_DIR}"/.cuda_memtest.*

if [[ -e "${TARGET}" ]]; then
  log_info "Existing cuda_memtest at ${TARGET} will be rebuilt"
fi
rm -f -- "${TARGET}.revision"
if need_cmd cuda_memtest; then
  log_info "cuda_memtest on PATH: $(command -v cuda_memtest)"
fi

# Package names of the build tools per package manager.
build_tool_packages() {
  case "${PKG_MGR}" in
    apt-get) echo "git cmake make gcc g++" ;;
    dnf | yum | zypper) echo "git cmake make gcc gcc-c++" ;;
    pacman) echo "git cmake make gcc" ;;
    *) echo "git cmake make gcc g++" ;;
  esac
}

install_or_fail() {
  local what="$1"
  shift
  local status=0
  install_pkgs "$@" || status=$?
  case "${status}" in
    0) ;;
    2) fail "No supported package manager found. Install required packages manually: $*" ;;
    3) fail "Package manager '${PKG_MGR}' is available but root or passwordless sudo is required to install: $*" ;;
    *) fail "Failed to install ${what} via ${PKG_MGR}: $* (${PKG_MGR}: ${PKG_INSTALL_ERROR})" ;;
  esac
}

missing=0
cmake_missing=0
for tool in git cmake make gcc g++; do
  if ! need_cmd "${tool}"; then
    missing=1
    if [[ "${tool}" == cmake ]]; then cmake_missing=1; fi
  fi
done
if [[ ${missing} -eq 1 ]]; then
  detect_package_manager || true
  read -r -a pkgs <<<"$(build_tool_packages)"
  install_or_fail "required packages" "${pkgs[@]}"
  hash -r
  if [[ ${cmake_missing} -eq 1 ]] && need_cmd cmake; then
    log_info "cmake downloaded and installed successfully"
  fi
  for tool in git cmake make gcc g++; do
    need_cmd "${tool}" || fail "${tool} is still missing after installing: ${pkgs[*]}"
  done
fi

if ! need_cmd nvcc; then
  log_warn "nvcc not found; attempting CUDA toolkit install"
  status=0
  install_first_available nvidia-cuda-toolkit cuda-toolkit cuda || status=$?
  case "${status}" in
    0) ;;
    2) fail "No supported package manager found. Install required packages manually: CUDA toolkit (nvcc)" ;;
    3) fail "Package manager '${PKG_MGR}' is available but root or passwordless sudo is required to install: CUDA toolkit (nvcc)" ;;
    *) fail "Failed to install CUDA toolkit package needed for nvcc" ;;
  esac
  hash -r
  need_cmd nvcc || fail "CUDA toolkit installation attempted but nvcc is still missing"
fi
NVCC="$(command -v nvcc)"

WORK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/cuda_memtest-build.XXXXXXXX")"
SRC_DIR="${WORK_DIR}/cuda_memtest-src"
log_info "Cloning ${CUDA_MEMTEST_REPO_URL} at ${CUDA_MEMTEST_REVISION}"
# Never asks for credentials; a transfer stalled for a minute fails.
if ! clone_output="$(GIT_TERMINAL_PROMPT=0 git -c http.lowSpeedLimit=1000 -c http.lowSpeedTime=60 \
  clone --quiet -- "${CUDA_MEMTEST_REPO_URL}" "${SRC_DIR}" 2>&1 </dev/null)"; then
  fail "Failed to clone cuda_memtest source from ${CUDA_MEMTEST_REPO_URL}: $(printf '%s' "${clone_output}" | tail -n 3 | tr '\n' ' ')"
fi
if ! git -C "${SRC_DIR}" cat-file -e "${CUDA_MEMTEST_REVISION}^{commit}" 2>/dev/null; then
  fail "cuda_memtest revision ${CUDA_MEMTEST_REVISION} is not available in ${CUDA_MEMTEST_REPO_URL}"
fi
git -C "${SRC_DIR}" -c advice.detachedHead=false checkout --quiet "${CUDA_MEMTEST_REVISION}"

JOBS="$(nproc 2>/dev/null || echo 1)"
# Runs one build step, showing its output; a failure names the step and the
# compiler's last words.
build_step() {
  local log="${WORK_DIR}/build-step.log" status=0
  "$@" >"${log}" 2>&1 </dev/null || status=$?
  cat -- "${log}"
  if [[ ${status} -ne 0 ]]; then
    fail "Build of cuda_memtest failed ($1): $(grep -v '^[[:space:]]*$' "${log}" | tail -n 3 | tr '\n' ' ' || true)"
  fi
}
cmake_build() {
  local dir="$1"
  build_step cmake -S "${dir}" -B "${dir}/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CUDA_COMPILER="${NVCC}"
  build_step cmake --build "${dir}/build" --parallel "${JOBS}"
}
if [[ -f "${SRC_DIR}/CMakeLists.txt" ]]; then
  cmake_build "${SRC_DIR}"
elif [[ -f "${SRC_DIR}/cuda_memtest/CMakeLists.txt" ]]; then
  cmake_build "${SRC_DIR}/cuda_memtest"
elif [[ -f "${SRC_DIR}/Makefile" ]]; then
  build_step make -C "${SRC_DIR}" -j "${JOBS}"
elif [[ -f "${SRC_DIR}/cuda_memtest/Makefile" ]]; then
  build_step make -C "${SRC_DIR}/cuda_memtest" -j "${JOBS}"
else
  fail "Could not find CMakeLists.txt or Makefile in cuda_memtest source tree"
fi

BUILT="$(find "${SRC_DIR}" -type f -name cuda_memtest -perm -u+x -print 2>/dev/null | sort | head -n 1 || true)"
if [[ -z "${BUILT}" ]]; then
  fail "Build completed but cuda_memtest binary was not produced"
fi

# Staged next to the target and renamed over it: the target is either the
# old file or the complete new one, never a partial copy.
STAGED="$(mktemp "${BIN_DIR}/.cuda_memtest.XXXXXXXX")"
install -m 0755 -- "${BUILT}" "${STAGED}"
mv -fT -- "${STAGED}" "${TARGET}"
STAGED=""
# The revision the tester was built from, beside it: the agent keeps a tester
# whose stamp names the revision it would build.
STAGED="$(mktemp "${BIN_DIR}/.cuda_memtest.XXXXXXXX")"
printf '%s\n' "${CUDA_MEMTEST_REVISION}" > "${STAGED}"
chmod 0644 -- "${STAGED}"
mv -fT -- "${STAGED}" "${TARGET}.revision"
STAGED=""
log_info "Installed cuda_memtest"
log_info "cuda_memtest downloaded and installed successfully"
exit 0
