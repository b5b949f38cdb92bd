# Shared by scripts/run and scripts/test (sourced, not run): installs what is
# missing on a Debian 12 machine and builds the application into build/.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build, run, test and packaging dependencies. Mesa's DRI drivers are needed at
# run time (WebKit aborts without them); Xvfb and xauth give a display where
# there is none; clang and its runtime libraries build the fuzz targets
# (fuzz/run); dpkg-dev (dpkg-shlibdeps), lintian, desktop-file-utils and
# appstream make and check the Debian package, which the tests build too.
# The GObject bindings of Python and WebKit serve the idle soak's bare window.
# Node.js is not in the list: see check_node.
apt_packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libsodium-dev libzip-dev libarchive-dev libgtest-dev
  xvfb xauth dbus-x11 xdotool imagemagick minisign openssl chromium
  dpkg-dev lintian desktop-file-utils appstream python3 python3-gi gir1.2-webkit2-4.1
)
minimum_node_major=20

# Says what a long phase is doing before it starts.
phase() {
  echo "==> $*"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

node_missing_message() {
  echo "Node.js $minimum_node_major or later with npm is needed (found: $1)." >&2
  echo "Debian 12 ships Node.js 18, which is too old. Install Node.js $minimum_node_major or later (for example from" >&2
  echo "the NodeSource repository, or with a version manager) so that 'node' and 'npm' are on the PATH, and run again." >&2
  exit 1
}

# Decides from the node on the PATH, before anything is installed. A Node.js the
# user has is used as it is, never replaced: too old or without npm, we stop.
# With no node at all, the nodejs package is installed only when the
# configured apt sources offer a new enough one (such as NodeSource's).
node_package=()
check_node() {
  if command -v node >/dev/null; then
    local version major
    version="$(node --version 2>/dev/null || echo unknown)"
    major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
    if [ "$major" -lt "$minimum_node_major" ] || ! command -v npm >/dev/null; then
      node_missing_message "$version at $(command -v node)$(command -v npm >/dev/null || echo ', without npm')"
    fi
    return
  fi
  local candidate
  candidate="$(apt-cache policy nodejs 2>/dev/null | sed -n 's/^ *Candidate: *\([0-9]*\).*/\1/p')"
  if [ -n "$candidate" ] && [ "$candidate" -ge "$minimum_node_major" ]; then
    node_package=(nodejs)
  else
    node_missing_message "none; the apt sources offer ${candidate:-no} nodejs${candidate:+ $candidate}"
  fi
}

install_missing_packages() {
  check_node
  local missing=() package
  for package in "${apt_packages[@]}" "${node_package[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    phase "Installing ${#missing[@]} missing apt packages with their dependencies (the first time roughly 1 GB to download and 3 GB on disk; several minutes): ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
  if [ "${#node_package[@]}" -gt 0 ]; then
    command -v node >/dev/null || node_missing_message "none, even after installing the nodejs package"
    check_node
  fi
}

# npm ci when node_modules is missing or older than the lock file.
install_ui_packages() {
  local installed="$repo/ui/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$repo/ui/package-lock.json" -nt "$installed" ]; then
    phase "Installing the interface's npm packages (npm ci; the first time about 200 MB, a minute or two)"
    (cd "$repo/ui" && npm ci --no-audit --no-fund --loglevel=http)
  fi
}

# configure_and_build <build folder> [cmake options...]
configure_and_build() {
  local folder="$1"
  shift
  phase "Configuring $folder/"
  cmake -S "$repo" -B "$repo/$folder" -G Ninja "$@"
  phase "Building in $folder/ (the interface, then the C++ code; a few minutes from scratch)"
  cmake --build "$repo/$folder"
}

# Runs a command with a display: the user's, or Xvfb when there is none.
with_display() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$@"
  else
    echo "No display found: running under Xvfb"
    xvfb-run -a -s "-screen 0 1280x800x24" "$@"
  fi
}
