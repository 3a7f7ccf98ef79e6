#!/usr/bin/env bash
# scripts/demo against a build, with each program it runs (velun-zuk,
# velun-test-server, curl) behind a wrapper that fails when the secret key is
# among its arguments, where ps shows it to every local user.
#
#   bash tests/e2e/demo_secret_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT

# wrap PATH REAL: a program at PATH that checks its arguments, then becomes REAL.
wrap() {
  cat >"$1" <<EOF
#!/usr/bin/env bash
for arg in "\$@"; do
  if [ -n "\${VELUN_SECRET_KEY:-}" ] && [[ "\$arg" == *"\$VELUN_SECRET_KEY"* ]]; then
    echo "$1: the secret key is on the command line" | tee -a "$fake/leaks" >&2
    exit 99
  fi
done
exec "$2" "\$@"
EOF
  chmod +x "$1"
}
mkdir -p "$fake/src" "$fake/testserver" "$fake/bin"
wrap "$fake/src/velun-zuk" "$build/src/velun-zuk"
wrap "$fake/testserver/velun-test-server" "$build/testserver/velun-test-server"
wrap "$fake/bin/curl" "$(command -v curl)"
status=0
PATH="$fake/bin:$PATH" bash "$source_dir/scripts/demo" --prebuilt "$fake" || status=$?
if [ -s "$fake/leaks" ]; then
  cat "$fake/leaks" >&2
  exit 1
fi
exit "$status"
