# Shared by scripts/run and scripts/test (sourced, not run): installs what is
# missing on a Debian 12 machine and builds the application into build/.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build, run and test dependencies. Mesa's DRI drivers are needed at run time
# (WebKit aborts without them); Xvfb and xauth give a display where there is none.
# The GObject bindings of Python and WebKit serve the idle soak's bare window.
apt_packages=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libsodium-dev libzip-dev libgtest-dev
  xvfb xauth dbus-x11 xdotool imagemagick minisign chromium
  python3-gi gir1.2-webkit2-4.1
  nodejs
)
minimum_node_major=20

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing_packages() {
  local missing=() package
  for package in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
  local node_major
  node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  if [ "$node_major" -lt "$minimum_node_major" ] || ! command -v npm >/dev/null; then
    echo "Node.js $minimum_node_major or later with npm is needed (found: $(node --version 2>/dev/null || echo none))." >&2
    echo "Debian 12 ships Node.js 18; add the NodeSource repository for Node.js $minimum_node_major and run again." >&2
    exit 1
  fi
}

# npm ci when node_modules is missing or older than the lock file.
install_ui_packages() {
  local installed="$repo/ui/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$repo/ui/package-lock.json" -nt "$installed" ]; then
    echo "Installing the interface's npm packages (npm ci)"
    (cd "$repo/ui" && npm ci --no-audit --no-fund)
  fi
}

# configure_and_build <build folder> [cmake options...]
configure_and_build() {
  local folder="$1"
  shift
  cmake -S "$repo" -B "$repo/$folder" -G Ninja "$@"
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
