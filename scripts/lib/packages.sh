# Sourced by the scripts in scripts/: installs the Debian packages a script
# needs and that this machine lacks (as root, through apt-get).
#   need_packages PKG...   returns non-zero when the installation failed
need_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" ||
    { echo "package installation failed"; return 1; }
}
