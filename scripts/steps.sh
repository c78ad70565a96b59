# Sourced by the scripts: each step prints one line and sends the tools' own
# output to a log of its own, which is shown only when the step fails.

ZARNU_LOG_DIR=${ZARNU_LOG_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-logs}

# step NAME LINE COMMAND...: prints LINE, runs COMMAND (a function or program)
# with its output in $ZARNU_LOG_DIR/NAME.log and stops the script when it fails.
step() {
  local name=$1 line=$2 status=0
  shift 2
  mkdir -p "$ZARNU_LOG_DIR"
  local log="$ZARNU_LOG_DIR/$name.log"
  echo "$line" >&2
  # A function run as a condition would ignore `set -e`; a plain subshell
  # stops at its first failing command.
  set +e
  (set -e; "$@") >"$log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    echo "Failed: $line" >&2
    echo "---- last lines of $log ----" >&2
    tail -n 60 "$log" >&2
    echo "---- (the whole output is in $log) ----" >&2
    exit "$status"
  fi
}
