# Shared by the scripts: package set-up and configure-and-build of one tree.
set -euo pipefail
ORQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORQ_JOBS=${ORQ_JOBS:-$(nproc)}

# Installs the listed packages that are missing, as root; otherwise names them.
orq_setup() {
  local wanted missing=() p
  wanted=$(grep -v '^#' "$ORQ_ROOT/scripts/packages" | tr -s ' \t' '\n' | sed '/^$/d')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "orq: missing packages: ${missing[*]}" >&2
    echo "orq: install them as root: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "orq: installing ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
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
