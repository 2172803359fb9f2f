# Shared by the scripts: package set-up and configure-and-build of one tree.
set -euo pipefail
ORQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORQ_JOBS=${ORQ_JOBS:-$(nproc)}

# orq_packages FILE [unpack]: the package names FILE lists, or those of its
# "unpack:" lines.
orq_packages() {
  if [ "${2:-}" = unpack ]; then
    sed -n 's/^unpack://p' "$ORQ_ROOT/scripts/$1" | tr -s ' \t' '\n' | sed '/^$/d'
  else
    grep -v -e '^#' -e '^unpack:' "$ORQ_ROOT/scripts/$1" | tr -s ' \t' '\n' | sed '/^$/d'
  fi
}

orq_is_root() {
  [ "$(id -u)" -eq 0 ]
}

# orq_install PACKAGE...: installs those that are missing, as root; otherwise
# names them.
orq_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ! orq_is_root; then
    echo "orq: missing packages: ${missing[*]}" >&2
    echo "orq: install them as root: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "orq: installing ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# The packages of every native build, the tests, the demo and the benchmarks.
orq_setup() {
  # shellcheck disable=SC2046
  orq_install $(orq_packages packages)
}

# What the aarch64 cross build needs beyond orq_setup: the arm64 architecture
# and its packages, the arm64 packages that are unpacked instead
# (ORQ_AARCH64_DEPS), and qemu registered for aarch64 programs.
ORQ_AARCH64_DEPS=$ORQ_ROOT/build/aarch64-deps
orq_setup_aarch64() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if ! orq_is_root; then
      echo "orq: the arm64 architecture is not enabled: as root, dpkg --add-architecture arm64" >&2
      exit 1
    fi
    dpkg --add-architecture arm64
  fi
  # shellcheck disable=SC2046
  orq_install $(orq_packages packages-aarch64)
  orq_unpack_aarch64
  orq_register_qemu
}

# Unpacks the arm64 build of each "unpack:" package, at the version of its
# installed amd64 build, unless the same versions are unpacked already.
orq_unpack_aarch64() {
  local wanted=() p version
  for p in $(orq_packages packages-aarch64 unpack); do
    version=$(dpkg-query -W -f='${Version}' "$p:amd64" 2>/dev/null) || {
      echo "orq: $p is not installed: the arm64 build to unpack follows its version" >&2
      exit 1
    }
    wanted+=("$p:arm64=$version")
  done
  local stamp=$ORQ_AARCH64_DEPS/.unpacked
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${wanted[*]}" ] && return 0
  echo "orq: unpacking ${wanted[*]} into $ORQ_AARCH64_DEPS"
  rm -rf "$ORQ_AARCH64_DEPS"
  mkdir -p "$ORQ_AARCH64_DEPS"
  local debs
  debs=$(mktemp -d)
  # apt downloads as its own user when it can write the directory.
  orq_is_root && chown _apt "$debs"
  (cd "$debs" && apt-get download -q "${wanted[@]}")
  for p in "$debs"/*.deb; do dpkg-deb -x "$p" "$ORQ_AARCH64_DEPS"; done
  rm -rf "$debs"
  # The unpacked LLVM links to its shared library beside it; the library
  # itself is the installed libllvm14:arm64.
  ln -sf /usr/lib/aarch64-linux-gnu/libLLVM-14.so.1 "$ORQ_AARCH64_DEPS/usr/lib/aarch64-linux-gnu/libLLVM-14.so.1"
  echo "${wanted[*]}" >"$stamp"
}

# Registers qemu-user-binfmt's entry for aarch64 programs with the kernel, so
# that a test's own child processes (the tools, vnetbridge, a death test's
# fresh process) run as they would on the target.
orq_register_qemu() {
  local misc=/proc/sys/fs/binfmt_misc
  grep -qx enabled "$misc/qemu-aarch64" 2>/dev/null && return 0
  if ! orq_is_root; then
    echo "orq: aarch64 programs are not registered with binfmt_misc: as root, scripts/test aarch64" >&2
    exit 1
  fi
  [ -e "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc"
  if [ -e "$misc/qemu-aarch64" ]; then
    echo 1 >"$misc/qemu-aarch64"
  else
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$misc/register"
  fi
}

# orq_build DIR TARGET [cmake options...]: configures DIR once, builds TARGET.
orq_build() {
  local dir=$1 target=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ORQ_ROOT" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir" --target "$target" -j "$ORQ_JOBS"
}

# The fuzz build: every target, built with clang 14 and libFuzzer.
orq_build_fuzzers() {
  orq_build build/fuzz "${1:-fuzzers}" -DORQ_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
}

# The seed folders of a fuzz target: its own corpus in the tree, and for the
# targets that read whole modules or containers the shared corpus beside the
# tree, read where it lies.
orq_fuzz_seeds() {
  local name=$1 shared=$ORQ_ROOT/../shared/corpus
  [ -d "$ORQ_ROOT/tests/fuzz/corpus/$name" ] && echo "$ORQ_ROOT/tests/fuzz/corpus/$name"
  case $name in
    dxil-module-text | dxil-mip-metadata) [ -d "$shared/dxil" ] && echo "$shared/dxil" ;;
    shader-ingress | shader-queries | shader-geometry-stream | shader-variants)
      [ -d "$shared/containers" ] && echo "$shared/containers" ;;
  esac
  return 0
}

# Options of a target beyond the common ones: the targets whose input is a
# whole module or container take inputs as long as the corpus's and grow
# them from the start (libFuzzer otherwise keeps inputs short for a long
# time, and a module cut to a few bytes reaches little).
orq_fuzz_options() {
  case $1 in
    dxil-module-text | dxil-mip-metadata | shader-ingress | shader-queries | shader-geometry-stream | \
      shader-variants)
      echo "-max_len=131072 -len_control=0" ;;
    dxil-passes) echo "-max_len=4096 -len_control=0" ;;
  esac
  return 0
}

# orq_run_fuzzer NAME SECONDS: replays every seed of the target once,
# smallest first (a crash a small input shows is found before the long run
# and reported on the smallest input that has it), then fuzzes for SECONDS.
# The target runs by its absolute path: the driver's own file is looked up
# beside the program.
orq_run_fuzzer() {
  local name=$1 seconds=$2 fuzzer=$ORQ_ROOT/build/fuzz/bin/fuzz-$1 work log rc=0
  local -a seeds options
  mapfile -t seeds < <(orq_fuzz_seeds "$name")
  read -r -a options <<<"$(orq_fuzz_options "$name")"
  local -a common=(-timeout=10 -rss_limit_mb=4096 "${options[@]}")
  if [ ${#seeds[@]} -gt 0 ]; then
    find "${seeds[@]}" -type f -printf '%s\t%p\n' | sort -n | cut -f2- |
      xargs -r -d '\n' "$fuzzer" "${common[@]}" -runs=1 >/dev/null 2>"$ORQ_ROOT/build/fuzz/replay-$name.log" ||
      rc=$?
    if [ "$rc" -ne 0 ]; then
      tail -n 30 "$ORQ_ROOT/build/fuzz/replay-$name.log" >&2
      echo "orq: fuzz target $name fails on its corpus" >&2
      return 1
    fi
  fi
  work=$(mktemp -d)
  log=$ORQ_ROOT/build/fuzz/run-$name.log
  "$fuzzer" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work" "${seeds[@]}" >"$log" 2>&1 ||
    rc=$?
  rm -rf "$work"
  if [ "$rc" -ne 0 ]; then
    # The report with its stack, not only the statistics after it.
    grep -v -e '^#[0-9]' -e '^\s*NEW_FUNC' "$log" | tail -n 80 >&2
    echo "orq: fuzz target $name failed" >&2
    return 1
  fi
  tail -n 6 "$log"
}
