# Sourced by the scripts: each step prints one line and sends the tools' own
# output to a log of its own, which is shown only when the step fails. A step
# that runs ninja (a build) also shows ninja's [n/N] counter.

ZARNU_LOG_DIR=${ZARNU_LOG_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-logs}

# Copies standard input into the log LOG and follows ninja's "[n/N]" status
# lines: on a terminal as one line that updates in place, elsewhere (a CI log)
# as one line per twentieth of the work, so a long build shows that it moves.
show_progress() {
  local log=$1 line done total percent shown=-1 tty=0 output
  [[ -t 2 ]] && tty=1
  exec {output}>>"$log"
  while IFS= read -r line || [[ -n $line ]]; do
    printf '%s\n' "$line" >&"$output"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    ((total > 0)) || continue
    percent=$((done * 100 / total))
    if ((tty)); then
      printf '\r  [%d/%d] %d%%' "$done" "$total" "$percent" >&2
      shown=$percent
    elif ((percent / 5 > shown)); then
      shown=$((percent / 5))
      printf '  [%d/%d] %d%%\n' "$done" "$total" "$percent" >&2
    fi
  done
  exec {output}>&-
  if ((tty && shown >= 0)); then printf '\n' >&2; fi
}

# step NAME LINE COMMAND...: prints LINE, runs COMMAND (a function or program)
# with its output in $ZARNU_LOG_DIR/NAME.log and stops the script when it fails.
step() {
  local name=$1 line=$2 status=0
  shift 2
  mkdir -p "$ZARNU_LOG_DIR"
  local log="$ZARNU_LOG_DIR/$name.log"
  : >"$log"
  echo "$line" >&2
  # A function run as a condition would ignore `set -e`; a plain subshell
  # stops at its first failing command.
  set +e
  (set -e; "$@") 2>&1 | show_progress "$log"
  status=${PIPESTATUS[0]}
  set -e
  if ((status != 0)); then
    echo "Failed: $line" >&2
    echo "---- last lines of $log ----" >&2
    tail -n 60 "$log" >&2
    echo "---- (the whole output is in $log) ----" >&2
    exit "$status"
  fi
}
