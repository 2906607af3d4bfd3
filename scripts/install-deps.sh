#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (apt-get, Debian 12
# and 13), and the pinned Python test packages into the project's virtual
# environment, made here on the first run. Quick when all is present.
# Usage: scripts/install-deps.sh [VENV_DIR (default .venv)] [--bench]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config mold
  zlib1g-dev libdeflate-dev libisal-dev libicu-dev libssl-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libharfbuzz-dev libagg-dev
  clang libclang-rt-dev
  # The reference Yjs in JavaScript and a y-websocket server, peers of the
  # collaboration tests. They need some node: a node already on the machine
  # satisfies them, else Debian's comes with them.
  node-yjs node-y-protocols node-y-websocket node-ws
)

venv=.venv
bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) bench=1 ;;
    *) venv=$arg ;;
  esac
done

# A Debian interpreter makes virtual environments only with its venv package.
python3 -c 'import ensurepip' 2>/dev/null || packages+=(python3-venv)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's node modules live in /usr/share/nodejs, which a node built
# elsewhere does not search by itself: the tests hand it NODE_PATH.
if ! NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs node -e \
    'require("yjs"); require("y-protocols/sync"); require("ws"); require("y-websocket/bin/utils")' 2>/dev/null; then
  echo "install-deps: the node on PATH ($(command -v node || echo none)) cannot load Debian's yjs, y-protocols and ws" >&2
  exit 1
fi

if [[ ! -x "$venv/bin/python" ]]; then
  echo "install-deps: making the virtual environment $venv"
  python3 -m venv "$venv"
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
req=(-r scripts/requirements-test.txt)
((bench)) && req+=(-r scripts/requirements-bench.txt)
"$venv/bin/python" -m pip install -q --no-input "${req[@]}"
