#!/usr/bin/env bash
# The end-to-end suites against private sound and video sessions of their own (`npm run test:e2e`):
#
#   scripts/test-e2e.sh [SUITE...]    default: every suite that needs a live server (below)
#
# Two passes, each against a fresh sound session started by scripts/session.sh: a PulseAudio
# daemon, with lumisip's suites against a PipeWire session beside it; then PipeWire with its
# session manager and its PulseAudio server, lumisip's suites against that same PipeWire. Each
# pass runs the suites with the servers required (AURICAP_E2E=1, LUMISIP_E2E=required), so a
# missing piece fails instead of skipping; the browser check keeps its screenshots in
# LOGS/pulseaudio and LOGS/pipewire-pulse (LOGS: PELORA_LOG_DIR, else a new folder in /tmp).
#
# Every session runs as the calling user on a runtime folder in /tmp, and none of the caller's
# own sessions, display or settings is used. Each session is stopped, by the process ids it
# printed, once its pass is over, and on any exit: a failed suite, an error, Ctrl-C. Exits 0 when
# every pass passed, 1 when a suite failed, 130 on Ctrl-C. Needs the test builds
# (`npm run build:test`, which `npm run test:e2e` runs first).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  sed -n '4p' "$0" | sed 's/^# *//' >&2
  exit 2
}

# The suites named on the command line, found from the caller's folder or from the repository's.
suites=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage ;;
    -*) echo "test-e2e: unknown option $arg" >&2; usage ;;
  esac
  if [[ -f $arg ]]; then
    suites+=("$(realpath "$arg")")
  elif [[ -f $root/$arg ]]; then
    suites+=("$root/$arg")
  else
    echo "test-e2e: no suite $arg" >&2
    exit 2
  fi
done
cd "$root"
if ((${#suites[@]} == 0)); then
  suites=(test/auricap-pulse.test.js test/auricap-pulse-events.test.js test/auricap-timeline.test.js
    test/lumisip-pipewire.test.js test/examples.test.js test/preview.test.js)
fi

# The programs the sessions are made of, with the Debian package of each.
missing=()
for need in pulseaudio:pulseaudio pactl:pulseaudio-utils dbus-daemon:dbus pipewire:pipewire \
  wireplumber:wireplumber pipewire-pulse:pipewire-pulse pw-dump:pipewire-bin; do
  command -v "${need%%:*}" >/dev/null 2>&1 || missing+=("${need#*:}")
done
if ((${#missing[@]})); then
  echo "test-e2e: the private sessions need: apt-get install ${missing[*]}" >&2
  exit 2
fi

sessions=() # runtime folders of the sessions still running
stop_sessions() {
  local dir
  for dir in "${sessions[@]}"; do
    bash scripts/session.sh stop "$dir" || true
    echo "--- stopped the session in $dir"
  done
  sessions=()
}
trap stop_sessions EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# new_session KIND: starts a private session of that kind; sets `session` to its runtime folder.
new_session() {
  session=$(mktemp -d "/tmp/pelora-$1.XXXXXX")
  sessions+=("$session")
  bash scripts/session.sh start "$1" "$session"
  echo "--- $1 session in $session: $(tr '\n' ' ' <"$session/pids")"
}

# end_session: stops the session in `session`.
end_session() {
  bash scripts/session.sh stop "$session"
  echo "--- stopped the session in $session"
  local dir rest=()
  for dir in "${sessions[@]}"; do [[ $dir == "$session" ]] || rest+=("$dir"); done
  sessions=("${rest[@]}")
}

logs=${PELORA_LOG_DIR:-$(mktemp -d /tmp/pelora-logs.XXXXXX)}
echo "--- screenshots of the browser check go to $logs"

failed=()
# pass KIND NAME VIDEO: the suites against a fresh sound session of that kind, and against the
# PipeWire daemon in the runtime folder VIDEO (default: the sound session's own).
pass() {
  new_session "$1"
  local video=${3:-$session} status=0
  echo "--- end to end: $2"
  bash scripts/session.sh run "$session" env AURICAP_E2E=1 LUMISIP_E2E=required \
    PIPEWIRE_RUNTIME_DIR="$video" PELORA_LOG_DIR="$logs/$1" node --test "${suites[@]}" || status=$?
  end_session
  ((status == 0)) || failed+=("$2")
}

new_session pipewire
video=$session
pass pulseaudio "PulseAudio $(pulseaudio --version | cut -d' ' -f2)" "$video"
session=$video
end_session
pass pipewire-pulse "PipeWire $(pipewire --version | sed -n 's/^Linked with libpipewire //p')"
stop_sessions

if ((${#failed[@]})); then
  echo "--- end to end failed against: ${failed[*]}" >&2
  exit 1
fi
echo "--- end to end passed against PulseAudio and PipeWire"
