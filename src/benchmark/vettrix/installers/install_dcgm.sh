#!/usr/bin/env bash
# Installs NVIDIA DCGM (dcgmi and nv-hostengine) and its diagnostics plugin
# from the distribution's or NVIDIA's package repositories.
set -Eeuo pipefail

# Settings: NVIDIA's CUDA package repository, the system files read and
# written, and the SHA-256 of the repository keyring package per Ubuntu lane.
CUDA_APT_REPO_BASE="https://developer.download.nvidia.com/compute/cuda/repos"
OS_RELEASE_FILE="/etc/os-release"
APT_SOURCES_DIR="/etc/apt/sources.list.d"
DCGM_PLUGIN_DIR="/usr/libexec/datacenter-gpu-manager-4/plugins/cuda13"
CUDA_KEYRING_SHA256_ubuntu2204="d93190d50b98ad4699ff40f4f7af50f16a76dac3bb8da1eaaf366d47898ff8df"
CUDA_KEYRING_SHA256_ubuntu2404="d2a6b11c096396d868758b86dab1823b25e14d70333f1dfa74da5ddaf6a06dba"

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=vettrix_install_helpers.sh
source "${SCRIPT_DIR}/vettrix_install_helpers.sh"
set_installer_log_prefix "dcgm-install"
trap 'fail "Unexpected failure at line ${LINENO}."' ERR

DOWNLOAD_DIR=""
cleanup() {
  if [[ -n "${DOWNLOAD_DIR}" ]]; then rm -rf -- "${DOWNLOAD_DIR}"; fi
}
trap cleanup EXIT

# DCGM 4 ships one build per CUDA major version. A build runs on a driver of
# its CUDA major or a newer one, never an older one: the driver's own major
# comes first and newer majors are not tried.
CUDA_MAJORS=(13 12 11)
driver_cuda_major() {
  local table
  table="$(nvidia-smi 2>/dev/null || true)"
  # "CUDA Version: 12.4" in the table's header; "CUDA UMD Version: 13.3" from 610 on.
  if [[ "${table}" =~ CUDA\ (UMD\ )?Version:\ *([0-9]+)\. ]]; then
    printf '%s\n' "${BASH_REMATCH[2]}"
  fi
}
DRIVER_CUDA_MAJOR="$(driver_cuda_major)"
if [[ -n "${DRIVER_CUDA_MAJOR}" ]]; then
  majors=()
  for m in "${CUDA_MAJORS[@]}"; do
    if ((m <= DRIVER_CUDA_MAJOR)); then majors+=("${m}"); fi
  done
  CUDA_MAJORS=("${majors[@]}")
  if [[ "${DCGM_PLUGIN_DIR}" == */plugins/cuda13 ]]; then
    DCGM_PLUGIN_DIR="${DCGM_PLUGIN_DIR%/cuda13}/cuda${CUDA_MAJORS[0]:-${DRIVER_CUDA_MAJOR}}"
  fi
fi
APT_DCGM_PACKAGES=()
PLUGIN_PACKAGES=()
for m in "${CUDA_MAJORS[@]}"; do
  APT_DCGM_PACKAGES+=("datacenter-gpu-manager-4-cuda${m}")
  PLUGIN_PACKAGES+=("datacenter-gpu-manager-4-proprietary-cuda${m}")
done
APT_DCGM_PACKAGES+=(datacenter-gpu-manager nvidia-dcgm)
PLUGIN_PACKAGES+=(datacenter-gpu-manager-4-proprietary)
OTHER_DCGM_PACKAGES=(nvidia-dcgm datacenter-gpu-manager)

# One value of os-release (quotes removed), without running the file.
os_release_value() {
  local key="$1" line value
  [[ -r "${OS_RELEASE_FILE}" ]] || return 0
  while IFS= read -r line || [[ -n "${line}" ]]; do
    if [[ "${line}" == "${key}="* ]]; then
      value="${line#*=}"
      value="${value%\"}"
      value="${value#\"}"
      value="${value%\'}"
      value="${value#\'}"
      printf '%s' "${value}"
      return 0
    fi
  done <"${OS_RELEASE_FILE}"
}

# The Ubuntu lane of this machine, or an error.
cuda_apt_lane() {
  local os_id version_id
  os_id="$(os_release_value ID)"
  version_id="$(os_release_value VERSION_ID)"
  if [[ "${os_id}" != "ubuntu" ]]; then
    log_error "Unsupported OS for CUDA apt bootstrap: ID='${os_id:-unknown}' VERSION_ID='${version_id:-unknown}'. Supported Ubuntu lanes: 22.04, 24.04"
    return 1
  fi
  case "${version_id}" in
    22.04 | 22.04.*) echo "ubuntu2204" ;;
    24.04 | 24.04.*) echo "ubuntu2404" ;;
    *)
      log_error "Unsupported Ubuntu VERSION_ID='${version_id:-unknown}' for CUDA apt bootstrap. Supported lanes: 22.04, 24.04"
      return 1
      ;;
  esac
}

download_file() {
  local url="$1" out="$2"
  if need_cmd curl; then
    curl -fsSL --retry 2 --connect-timeout 30 --max-time 300 -o "${out}" -- "${url}"
  elif need_cmd wget; then
    wget -q --timeout=60 --tries=2 -O "${out}" -- "${url}"
  else
    install_pkgs curl || return 1
    hash -r
    curl -fsSL --retry 2 --connect-timeout 30 --max-time 300 -o "${out}" -- "${url}"
  fi
}

# Adds NVIDIA's CUDA apt repository for this Ubuntu lane, its keyring package
# checked against the pinned digest before it is installed.
bootstrap_cuda_apt_repo() {
  local lane
  lane="$(cuda_apt_lane)" || return 1
  local list_file="${APT_SOURCES_DIR}/cuda-${lane}-x86_64.list"
  if [[ -e "${list_file}" ]]; then
    log_info "Using existing NVIDIA CUDA apt lane: ${lane}"
    return 0
  fi
  log_info "Bootstrapping NVIDIA CUDA apt lane: ${lane}"
  if ! install_cuda_keyring "${lane}" "${list_file}"; then
    log_error "Unable to bootstrap NVIDIA CUDA apt repository for lane '${lane}'"
    return 1
  fi
}

install_cuda_keyring() {
  local lane="$1" list_file="$2"
  local repo="${CUDA_APT_REPO_BASE}/${lane}/x86_64"
  DOWNLOAD_DIR="$(mktemp -d "${TMPDIR:-/tmp}/cuda-keyring.XXXXXXXX")"
  local deb="${DOWNLOAD_DIR}/cuda-keyring_1.1-1_all.deb"
  if ! download_file "${repo}/cuda-keyring_1.1-1_all.deb" "${deb}"; then
    log_error "Download of ${repo}/cuda-keyring_1.1-1_all.deb failed"
    return 1
  fi
  local digest_var="CUDA_KEYRING_SHA256_${lane}"
  local expected_sha256="${!digest_var:-}"
  if [[ ! "${expected_sha256}" =~ ^[0-9a-f]{64}$ ]]; then
    log_error "No pinned checksum for CUDA keyring lane '${lane}'"
    return 1
  fi
  local actual_sha256
  actual_sha256="$(sha256sum -- "${deb}" | cut -d ' ' -f 1)"
  if [[ "${actual_sha256}" != "${expected_sha256}" ]]; then
    log_error "CUDA keyring checksum mismatch for lane '${lane}': expected ${expected_sha256}, got ${actual_sha256}"
    return 1
  fi
  if ! run_pkg_cmd dpkg -i "${deb}"; then
    log_error "dpkg could not install cuda-keyring_1.1-1_all.deb: ${PKG_INSTALL_ERROR}"
    return 1
  fi
  if [[ ! -e "${list_file}" ]]; then
    printf 'deb [signed-by=/usr/share/keyrings/cuda-archive-keyring.gpg] %s/ /\n' "${repo}" |
      "${SUDO[@]}" tee -- "${list_file}" >/dev/null || return 1
  fi
  rm -rf -- "${DOWNLOAD_DIR}"
  DOWNLOAD_DIR=""
  if ! pkg_update_once force; then
    log_error "Package index refresh failed: ${PKG_INSTALL_ERROR}"
    return 1
  fi
}

init_sudo
detect_package_manager || true

if ! need_cmd dcgmi; then
  log_info "dcgmi not found; attempting DCGM package install"
  if [[ -z "${PKG_MGR}" ]] || ! need_privileged_install; then
    fail "Unable to detect package manager for DCGM installation"
  fi
  case "${PKG_MGR}" in
    apt-get)
      if ! install_first_available "${APT_DCGM_PACKAGES[@]}"; then
        log_warn "DCGM package not found in current apt repos; attempting NVIDIA CUDA repo bootstrap"
        bootstrap_cuda_apt_repo || fail "Unable to configure NVIDIA CUDA apt repository for DCGM installation"
        install_first_available "${APT_DCGM_PACKAGES[@]}" ||
          fail "Unable to install DCGM package via apt after repo bootstrap (apt-get: ${PKG_INSTALL_ERROR})"
      fi
      ;;
    dnf | yum | zypper | pacman)
      install_first_available "${OTHER_DCGM_PACKAGES[@]}" ||
        fail "Unable to install DCGM package (${PKG_MGR}: ${PKG_INSTALL_ERROR})"
      ;;
    *)
      fail "Unsupported package manager '${PKG_MGR}' for DCGM installation"
      ;;
  esac
  hash -r
  need_cmd dcgmi || fail "DCGM installation attempted but dcgmi is still missing"
fi

plugin_present() {
  [[ -e "${DCGM_PLUGIN_DIR}/libPulseTest.so" || -e "${DCGM_PLUGIN_DIR}/libPulseTest.so.4" ]]
}
if ! plugin_present; then
  installed_plugin=0
  if [[ "${PKG_MGR}" == apt-get ]] && need_privileged_install; then
    if install_first_available "${PLUGIN_PACKAGES[@]}" && plugin_present; then
      installed_plugin=1
    fi
  fi
  if [[ ${installed_plugin} -eq 0 ]]; then
    log_warn "DCGM proprietary diagnostics plugin package was not installed; pulse_test may be unavailable"
  fi
fi

log_info "DCGM dependency setup completed"
exit 0
