# Functions shared by the Vettrix tool installers. Sourced, never run: the
# installer that sources it sets the shell options and its own log prefix.

VETTRIX_LOG_PREFIX="vettrix-install"
SUDO=()
PKG_MGR=""
PKG_INDEX_REFRESHED=0
# The package manager's own words when an install fails (its last lines).
PKG_INSTALL_ERROR=""

set_installer_log_prefix() {
  VETTRIX_LOG_PREFIX="$1"
}

log_info() {
  printf '[%s] [INFO] %s\n' "${VETTRIX_LOG_PREFIX}" "$*"
}

log_warn() {
  printf '[%s] [WARN] %s\n' "${VETTRIX_LOG_PREFIX}" "$*" >&2
}

log_error() {
  printf '[%s] [ERROR] %s\n' "${VETTRIX_LOG_PREFIX}" "$*" >&2
}

fail() {
  log_error "$*"
  exit 1
}

need_cmd() {
  command -v "$1" >/dev/null 2>&1
}

# No prefix for root; "sudo -n" (never asks for a password) when sudo exists.
init_sudo() {
  SUDO=()
  if [[ "$(id -u)" == "0" ]]; then
    return 0
  fi
  if need_cmd sudo; then
    SUDO=(sudo -n)
  fi
}

detect_package_manager() {
  PKG_MGR=""
  local candidate
  for candidate in apt-get dnf yum zypper pacman; do
    if need_cmd "${candidate}"; then
      PKG_MGR="${candidate}"
      return 0
    fi
  done
  return 1
}

need_privileged_install() {
  if [[ "$(id -u)" == "0" ]]; then
    return 0
  fi
  [[ ${#SUDO[@]} -gt 0 ]] && "${SUDO[@]}" true >/dev/null 2>&1
}

# Runs a package-manager command with the privilege prefix, showing its
# output; on failure PKG_INSTALL_ERROR holds its last non-empty lines.
run_pkg_cmd() {
  local output status=0
  output="$("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive "$@" 2>&1)" || status=$?
  if [[ -n "${output}" ]]; then
    printf '%s\n' "${output}"
  fi
  if [[ ${status} -ne 0 ]]; then
    PKG_INSTALL_ERROR="$(printf '%s\n' "${output}" | grep -v '^[[:space:]]*$' | tail -n 3 | tr '\n' ' ' | sed 's/ *$//' || true)"
    if [[ -z "${PKG_INSTALL_ERROR}" ]]; then
      PKG_INSTALL_ERROR="$1 exited with status ${status}"
    fi
  fi
  return "${status}"
}

# Refreshes the package index once per run ("force" refreshes again).
pkg_update_once() {
  if [[ ${PKG_INDEX_REFRESHED} -eq 1 && "${1:-}" != "force" ]]; then
    return 0
  fi
  case "${PKG_MGR}" in
    apt-get) run_pkg_cmd apt-get update || return 1 ;;
    pacman) run_pkg_cmd pacman -Sy --noconfirm || return 1 ;;
    *) ;;
  esac
  PKG_INDEX_REFRESHED=1
}

# Status 2: no package manager; 3: no privileges; 1: the install failed
# (PKG_INSTALL_ERROR says why).
install_pkgs() {
  PKG_INSTALL_ERROR=""
  if [[ -z "${PKG_MGR}" ]] && ! detect_package_manager; then
    return 2
  fi
  init_sudo
  if ! need_privileged_install; then
    return 3
  fi
  if ! pkg_update_once; then
    log_warn "Package index refresh via ${PKG_MGR} failed: ${PKG_INSTALL_ERROR}"
  fi
  PKG_INSTALL_ERROR=""
  case "${PKG_MGR}" in
    apt-get) run_pkg_cmd apt-get install -y --no-install-recommends "$@" ;;
    dnf | yum) run_pkg_cmd "${PKG_MGR}" install -y "$@" ;;
    zypper) run_pkg_cmd zypper --non-interactive install "$@" ;;
    pacman) run_pkg_cmd pacman -Sy --noconfirm "$@" ;;
    *)
      PKG_INSTALL_ERROR="unsupported package manager ${PKG_MGR}"
      return 1
      ;;
  esac
}

# Installs the first candidate package that installs.
install_first_available() {
  local candidate status
  for candidate in "$@"; do
    status=0
    install_pkgs "${candidate}" || status=$?
    if [[ ${status} -eq 0 ]]; then
      log_info "Installed package set: ${candidate}"
      return 0
    fi
    if [[ ${status} -eq 2 || ${status} -eq 3 ]]; then
      return "${status}"
    fi
    log_warn "Package install candidate failed: ${candidate} (${PKG_MGR}: ${PKG_INSTALL_ERROR})"
  done
  return 1
}
