#!/usr/bin/env bash
# The same bytes on other processors. Cross-builds pdcnn for ARM64 and runs
# it under qemu-user, with the fast-kernel and loader tests; runs the native
# x86-64 program and fast-kernel tests under qemu as an SSE2-only CPU
# (Nehalem) and an AVX2 CPU (Haswell). Every emulated run must write exactly
# the native run's bytes, standard output and standard error, with the array
# address lines masked.
#   tools/run_portability.sh    native build in build/ (preset release), ARM64 build in
#                               build-aarch64/ (preset aarch64)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

usage="usage: tools/run_portability.sh   (no options: builds in build/ and build-aarch64/, runs under qemu)"
case $# in
    0) ;;
    *) case $1 in
           -h|--help) echo "$usage"; exit 0 ;;
           *) not_an_option "$1" "$usage" --help ;;
       esac ;;
esac

ensure_packages cmake ninja-build g++ libgtest-dev googletest g++-aarch64-linux-gnu qemu-user-static python3 xz-utils

ARM64_ROOT=/usr/aarch64-linux-gnu
AARCH64=(qemu-aarch64-static -L "$ARM64_ROOT")
NEHALEM=(qemu-x86_64-static -cpu Nehalem)
HASWELL=(qemu-x86_64-static -cpu Haswell)
# Datasets of the end-to-end tests (shared with ctest's, written once):
# the demo (a discharge), noise (none), files cut short, and awkward text
# with error lines on standard error; then the trained network of
# models/pdcnn-demo.tar.xz on the demo signal.
CASES=(demo noise short_files messy trained)

stage() { printf '== %s (%ds)\n' "$*" "$SECONDS" >&2; }

stage "native build"
native_tests=(test_cnn_fast)
configure_and_build release -- pdcnn kernel_isa make_demo_dataset "${native_tests[@]}"

stage "ARM64 cross build"
arm64_tests=(test_cnn_fast test_entry_reader test_fp_rules_pdcnn_core test_fp_rules_pdcnn_core_default_contract)
configure_and_build aarch64 -- pdcnn kernel_isa "${arm64_tests[@]}"

stage "datasets"
data="$ROOT/build/tests/e2e_data"
python3 "$ROOT/tests/e2e/e2e.py" setup --generator "$ROOT/build/make_demo_dataset" --root "$data" >&2
trained="$ROOT/build-aarch64/trained"
rm -rf "$trained"
mkdir -p "$trained/dataset/_data"
tar -xJf "$ROOT/models/pdcnn-demo.tar.xz" -C "$trained"
ln -s "$data/demo/dataset/_data/split_3.txt" "$trained/dataset/_data/split_3.txt"

# Each emulated processor must really take the path it stands for.
stage "kernel forms picked"
failures=0
expect_form() {
    local want=$1 got
    shift
    got=$("$@" 2>/dev/null)
    if [ "$got" = "$want" ]; then
        echo "  $want: ${*:1:$#-1}" >&2
    else
        echo "FAILED: ${*:1:$#-1} picks '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}
expect_form vec128 "${AARCH64[@]}" "$ROOT/build-aarch64/kernel_isa"
expect_form x86-64 "${NEHALEM[@]}" "$ROOT/build/kernel_isa"
expect_form avx2 "${HASWELL[@]}" "$ROOT/build/kernel_isa"

# run_in DIR OUT CMD...: runs CMD in DIR, standard output and error to
# OUT.out and OUT.err with the array addresses masked and qemu's notes on
# CPU features it does not model dropped; fails on a non-zero exit.
mask='s/(model\.array\.address is: 0X)[0-9A-F]+/\1{ADDRESS}/'
run_in() {
    local dir=$1 out=$2
    shift 2
    if ! (cd "$dir" && "$@" >"$out.raw" 2>"$out.err.raw" </dev/null); then
        echo "FAILED: $* exited with an error in $dir" >&2
        return 1
    fi
    sed -E "$mask" "$out.raw" >"$out.out"
    grep -av "^qemu-x86_64-static: warning: TCG doesn't support requested feature" "$out.err.raw" >"$out.err" || true
    rm -f "$out.raw" "$out.err.raw"
}

runs="$ROOT/build-aarch64/portability"
rm -rf "$runs"
mkdir -p "$runs"
for case in "${CASES[@]}"; do
    stage "program on $case"
    dir="$data/$case"
    [ "$case" = trained ] && dir=$trained
    run_in "$dir" "$runs/$case.native" "$ROOT/build/pdcnn" || { failures=$((failures + 1)); continue; }
    for run in arm64 nehalem haswell; do
        case $run in
            arm64) cmd=("${AARCH64[@]}" "$ROOT/build-aarch64/pdcnn") ;;
            nehalem) cmd=("${NEHALEM[@]}" "$ROOT/build/pdcnn") ;;
            haswell) cmd=("${HASWELL[@]}" "$ROOT/build/pdcnn") ;;
        esac
        run_in "$dir" "$runs/$case.$run" "${cmd[@]}" || { failures=$((failures + 1)); continue; }
        for stream in out err; do
            if cmp -s "$runs/$case.native.$stream" "$runs/$case.$run.$stream"; then
                echo "  $run: same std$stream ($(wc -c <"$runs/$case.native.$stream") bytes)" >&2
            else
                echo "FAILED: $case under $run: std$stream differs from the native run" >&2
                diff <(iconv -f GBK -t UTF-8 "$runs/$case.native.$stream") \
                     <(iconv -f GBK -t UTF-8 "$runs/$case.$run.$stream") | head -20 >&2 || true
                failures=$((failures + 1))
            fi
        done
    done
done

# The fast kernels against their twins, the loader, and the rounding of
# products before sums (ARM64's GCC fuses by default). Left out: the
# loader's address-space-limit test, whose child processes re-execute the
# test binary -- which qemu-user cannot do without a binfmt registration --
# and whose limit would bind qemu rather than the loader.
stage "ARM64 fast-kernel, loader and rounding tests"
not_emulated=-LoaderUnderPressure.ShortOfMemoryTheFastLoaderGivesThePlainResult
for t in "${arm64_tests[@]}"; do
    if "${AARCH64[@]}" "$ROOT/build-aarch64/tests/$t" --gtest_brief=1 --gtest_filter="$not_emulated" >&2; then
        echo "  $t: passed" >&2
    else
        echo "FAILED: $t under qemu-aarch64" >&2
        failures=$((failures + 1))
    fi
done

# Every kernel form a processor without AVX-512 can run, against the twins:
# x86-64 and vec128 on Nehalem, and AVX2 too on Haswell.
stage "x86-64 fast-kernel tests on Nehalem and Haswell"
for cpu in nehalem haswell; do
    case $cpu in
        nehalem) cmd=("${NEHALEM[@]}") ;;
        haswell) cmd=("${HASWELL[@]}") ;;
    esac
    for t in "${native_tests[@]}"; do
        if "${cmd[@]}" "$ROOT/build/tests/$t" --gtest_brief=1 >&2; then
            echo "  $t on $cpu: passed" >&2
        else
            echo "FAILED: $t under qemu as $cpu" >&2
            failures=$((failures + 1))
        fi
    done
done

stage "done"
if [ "$failures" -ne 0 ]; then
    echo "portability: $failures failure(s)" >&2
    exit 1
fi
echo "portability: every emulated run matches the native one" >&2
