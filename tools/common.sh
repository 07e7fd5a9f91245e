# Shared by the run and test scripts: installs what a fresh Debian 12
# machine lacks, then configures and builds with CMake and Ninja; and says
# what is wrong with a command line.

# not_an_option ARG USAGE OPTION...: ARG is not one of the script's options:
# says so on standard error, with the nearest of OPTION... when ARG looks
# like a typo of it (at most a third of its letters differ), then the usage,
# and exits with status 2.
not_an_option() {
    local arg=$1 usage=$2 near
    shift 2
    near=$(awk -v arg="$arg" -v options="$*" '
        # Edit distance (insertions, deletions, substitutions) of a and b.
        function distance(a, b,    i, j, la, lb, d, cost) {
            la = length(a); lb = length(b)
            for (i = 0; i <= la; i++) d[i, 0] = i
            for (j = 0; j <= lb; j++) d[0, j] = j
            for (i = 1; i <= la; i++)
                for (j = 1; j <= lb; j++) {
                    cost = substr(a, i, 1) != substr(b, j, 1)
                    d[i, j] = d[i - 1, j - 1] + cost
                    if (d[i - 1, j] + 1 < d[i, j]) d[i, j] = d[i - 1, j] + 1
                    if (d[i, j - 1] + 1 < d[i, j]) d[i, j] = d[i, j - 1] + 1
                }
            return d[la, lb]
        }
        BEGIN {
            n = split(options, option, " "); best = ""
            for (k = 1; k <= n; k++) {
                e = distance(arg, option[k])
                if (3 * e <= length(option[k]) && (best == "" || e < best_e)) { best = option[k]; best_e = e }
            }
            print best
        }')
    if [ -n "$near" ]; then
        echo "$arg: not an option of this script; did you mean $near?" >&2
    else
        echo "$arg: not an option of this script" >&2
    fi
    echo "$usage" >&2
    exit 2
}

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
# the given targets, or all of them. For a few targets (the demo's program)
# CMake's configure output is shown only if it fails: its warnings name what
# the other targets would need.
configure_and_build() (  # a subshell: the caller's folder stays
    local preset=$1
    shift
    local targets=()
    if [ $# -gt 0 ]; then
        [ "$1" = "--" ] || { echo "configure_and_build: expected -- before the targets, got $1" >&2; exit 2; }
        shift
        targets=(--target "$@")
    fi
    cd "$ROOT"
    if [ ${#targets[@]} -eq 0 ]; then
        cmake --preset "$preset" >&2
    else
        local log
        log=$(mktemp)
        cmake --preset "$preset" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
        rm -f "$log"
    fi
    cmake --build --preset "$preset" "${targets[@]}" >&2
)
