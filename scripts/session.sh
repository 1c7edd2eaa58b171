#!/usr/bin/env bash
# Starts and stops private sound and video sessions for the tests, each in a runtime folder of its
# own, so that nothing of a desktop's own session is touched or heard.
#
#   scripts/session.sh start KIND DIR        KIND: pulseaudio | pipewire | pipewire-pulse
#   scripts/session.sh stop DIR [NAME...]    stops the named daemons, or all of them and removes DIR
#   scripts/session.sh env DIR               prints the environment that reaches the session
#   scripts/session.sh run DIR COMMAND...    runs the command in that environment and no other
#
# pipewire is a session bus, PipeWire and WirePlumber; pipewire-pulse adds PipeWire's PulseAudio
# server; pulseaudio is a PulseAudio daemon with one null sink. `start` starts only what is not
# running yet (after a `stop DIR pipewire wireplumber`, it starts those two again on the same bus)
# and returns once every daemon answers. Every daemon runs with XDG_RUNTIME_DIR=DIR and HOME=DIR
# (and none of the caller's settings that point elsewhere), logs to DIR/NAME.log, and is recorded
# as "NAME PID" in DIR/pids. WirePlumber watches no sound card, camera or Bluetooth device (the
# sink is its dummy one), so that no test is heard and no device of the machine is opened. `stop`
# ends daemons by those process ids only, and only while the process still runs in DIR, so an id
# that the system has handed out again is left alone.
set -euo pipefail

usage() {
  sed -n '5,8p' "$0" | sed 's/^# *//' >&2
  exit 2
}

# session_env DIR: the environment of a program that uses the session in DIR and no other.
session_env() {
  local dir=$1
  echo "XDG_RUNTIME_DIR=$dir"
  echo "HOME=$dir"
  echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus"
  # pactl and libpulse clients must not start a PulseAudio daemon of their own.
  echo "PULSE_CLIENTCONFIG=$dir/client.conf"
}

# The caller's variables that would lead a program of the session to another session (the
# desktop's), to its display, or to its settings and saved state: `env -u` each of them.
unset_foreign=()
for name in PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE PULSE_SERVER PULSE_SINK PULSE_RUNTIME_PATH \
  PULSE_STATE_PATH PULSE_CONFIG_PATH PULSE_COOKIE DISPLAY WAYLAND_DISPLAY \
  XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME; do
  unset_foreign+=(-u "$name")
done

# in_session DIR COMMAND...: runs the command in the session's environment.
in_session() {
  local dir=$1
  shift
  local vars=()
  mapfile -t vars < <(session_env "$dir")
  env "${unset_foreign[@]}" "${vars[@]}" "$@"
}

# The pid recorded for NAME in DIR, if that process still runs in DIR.
running_pid() {
  local dir=$1 name=$2 recorded pid
  [[ -f $dir/pids ]] || return 1
  while read -r recorded pid; do
    [[ $recorded == "$name" ]] || continue
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "XDG_RUNTIME_DIR=$dir"; then
      echo "$pid"
      return 0
    fi
  done <"$dir/pids"
  return 1
}

# The pid last recorded for NAME in DIR.
recorded_pid() {
  awk -v name="$2" '$1 == name { pid = $2 } END { if (pid) print pid; else exit 1 }' "$1/pids"
}

# wait_for DIR NAME WHAT COMMAND...: polls the command every 0.1 s for up to 30 s, while the daemon
# NAME that was just launched lives; on failure prints its log and fails. (Its liveness is asked by
# pid alone: until env has replaced itself with the daemon, the process is not in DIR yet.)
wait_for() {
  local dir=$1 name=$2 what=$3 pid
  shift 3
  pid=$(recorded_pid "$dir" "$name")
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "session: $what did not come up" >&2
  cat "$dir/$name.log" >&2 || true
  return 1
}

# launch DIR NAME COMMAND...: starts a daemon in the background; env execs it, so the recorded
# process id is the daemon's own.
launch() {
  local dir=$1 name=$2 vars=()
  shift 2
  mapfile -t vars < <(session_env "$dir")
  env "${unset_foreign[@]}" "${vars[@]}" "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo "$name $!" >>"$dir/pids"
}

has_sink() { [[ -n $(in_session "$1" pactl list short sinks 2>/dev/null) ]]; }
wireplumber_up() {
  local dump
  dump=$(in_session "$1" pw-dump 2>/dev/null) || return 1
  [[ $dump == *'"application.name": "WirePlumber"'* ]]
}

# no_devices DIR: WirePlumber's settings in the session's HOME that leave out its device monitors,
# in the Lua form of WirePlumber 0.4 and the profile form of 0.5: on a desktop, the session's
# sink would otherwise be the machine's sound card.
no_devices() {
  local config=$1/.config/wireplumber
  mkdir -p "$config/main.lua.d" "$config/bluetooth.lua.d" "$config/wireplumber.conf.d"
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' >"$config/main.lua.d/51-no-devices.lua"
  printf '%s\n' 'bluez_monitor.enabled = false' >"$config/bluetooth.lua.d/51-no-devices.lua"
  printf '%s\n' 'wireplumber.profiles = {' '  main = {' '    hardware.audio = disabled' \
    '    hardware.bluetooth = disabled' '    hardware.video-capture = disabled' '  }' '}' \
    >"$config/wireplumber.conf.d/51-no-devices.conf"
}

start_daemon() {
  local dir=$1 name=$2
  running_pid "$dir" "$name" >/dev/null && return 0
  case $name in
    bus)
      rm -f "$dir/bus"
      launch "$dir" bus dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile
      wait_for "$dir" bus "the session bus" test -S "$dir/bus"
      ;;
    pipewire)
      rm -f "$dir/pipewire-0" "$dir/pipewire-0.lock"
      launch "$dir" pipewire pipewire
      wait_for "$dir" pipewire "PipeWire" test -S "$dir/pipewire-0"
      ;;
    wireplumber)
      no_devices "$dir"
      launch "$dir" wireplumber wireplumber
      wait_for "$dir" wireplumber "WirePlumber" wireplumber_up "$dir"
      ;;
    pipewire-pulse)
      launch "$dir" pipewire-pulse pipewire-pulse
      # The session manager makes the sink (a dummy one, with no sound card).
      wait_for "$dir" pipewire-pulse "pipewire-pulse with a sink" has_sink "$dir"
      ;;
    pulseaudio)
      # -n: no default script, only these modules. As root PulseAudio warns that it is meant for
      # --system, and runs as a per-user daemon all the same, on the private HOME and runtime folder.
      launch "$dir" pulseaudio pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
        --log-target=stderr -L module-native-protocol-unix \
        -L "module-null-sink sink_name=auricap_null rate=48000"
      wait_for "$dir" pulseaudio "PulseAudio with a sink" has_sink "$dir"
      ;;
    *)
      echo "session: no daemon called $name" >&2
      return 2
      ;;
  esac
}

start() {
  local kind=$1 dir=$2 names
  case $kind in
    pulseaudio) names=(pulseaudio) ;;
    pipewire) names=(bus pipewire wireplumber) ;;
    pipewire-pulse) names=(bus pipewire wireplumber pipewire-pulse) ;;
    *) usage ;;
  esac
  mkdir -p "$dir"
  chmod 700 "$dir"
  [[ -f $dir/client.conf ]] || printf 'autospawn = no\n' >"$dir/client.conf"
  local name
  for name in "${names[@]}"; do start_daemon "$dir" "$name"; done
}

# stop_daemon DIR NAME: SIGTERM, then SIGKILL after 5 s; returns once the process has gone.
stop_daemon() {
  local dir=$1 name=$2 pid
  pid=$(running_pid "$dir" "$name") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    [[ -d /proc/$pid ]] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  while [[ -d /proc/$pid ]]; do sleep 0.1; done
}

stop() {
  local dir=$1
  shift
  [[ -d $dir ]] || return 0
  local names=("$@") all=0
  if ((${#names[@]} == 0)); then
    all=1
    [[ -f $dir/pids ]] && mapfile -t names < <(awk '{print $1}' "$dir/pids" | tac)
  fi
  local name
  for name in "${names[@]}"; do stop_daemon "$dir" "$name"; done
  if ((all)); then rm -rf "$dir"; fi
}

case ${1:-} in
  start) (($# == 3)) || usage; start "$2" "$(realpath -m "$3")" ;;
  stop) (($# >= 2)) || usage; dir=$(realpath -m "$2"); shift 2; stop "$dir" "$@" ;;
  env) (($# == 2)) || usage; session_env "$(realpath -m "$2")" ;;
  run) (($# >= 3)) || usage; dir=$(realpath -m "$2"); shift 2; in_session "$dir" "$@" ;;
  *) usage ;;
esac
