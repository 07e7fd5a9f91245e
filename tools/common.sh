# Shared by the run and test scripts: installs what a fresh Debian 12
# machine lacks, then configures and builds with CMake and Ninja.

# ensure_packages PKG...: installs the missing ones through apt when run as
# root (without recommended packages; apt's output is shown only if the
# install fails); otherwise prints the commands to run as root and stops.
ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local install="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing with apt: ${missing[*]}" >&2
        echo "(this may take several minutes; apt's output is shown only if the install fails)" >&2
        local log
        log=$(mktemp)
        if ! { apt-get update && DEBIAN_FRONTEND=noninteractive $install; } >"$log" 2>&1; then
            cat "$log" >&2
            rm -f "$log"
            echo "Installing ${missing[*]} failed (apt's output above)." >&2
            exit 1
        fi
        rm -f "$log"
    else
        echo "Missing packages: ${missing[*]}. Run as root:" >&2
        echo "    apt-get update && $install" >&2
        exit 1
    fi
}

# configure_and_build PRESET [-- TARGET...]: configures with the CMake
# preset (CMakePresets.json: its flags and its own build folder) and builds
# the given targets, or all of them.
configure_and_build() {
    local preset=$1
    shift
    local targets=()
    if [ $# -gt 0 ]; then
        [ "$1" = "--" ] || { echo "configure_and_build: expected -- before the targets, got $1" >&2; exit 2; }
        shift
        targets=(--target "$@")
    fi
    (cd "$ROOT" && cmake --preset "$preset" >&2 && cmake --build --preset "$preset" "${targets[@]}" >&2)
}
