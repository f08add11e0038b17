#!/usr/bin/env bash
# Pull and push over a shaped link (bench/link): this tree's client
# (NEW), a reference build's (REF) and curl --parallel --parallel-max 8 on
# the same chunk URLs, in rounds that rotate which goes first, with the
# link's floor (the bytes at the link's rate). Runs as root: it makes the
# network namespaces and takes them down at the end.
#
#   sudo bench/link_transfer_bench.sh PROFILE [ROUNDS] [KINDS]
#
# PROFILE: lan | office | vpn | remote | remote-bbr; ROUNDS: 7; KINDS: any
# of "repeat full push priced" (the first three); priced is the repeat pull
# with the next build's manifest already in the store, as the desktop's
# fetch starts after the row's price was asked. Environment: NEW
# (build-release), REF (a reference tree's release build,
# /tmp/h6-ref/build-release), LINK (the link tool's folder, bench/link), WORK
# (/tmp/kovra-link-bench, kept between runs: the builds are made once),
# SCALE (2: a 472 MiB build; its next build brings 39 new chunks). Each must
# hold bench/link_transfer_bench and the development server (from NEW, else
# REF).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PROFILE=${1:?usage: link_transfer_bench.sh PROFILE [ROUNDS] [KINDS]}
ROUNDS=${2:-7}
KINDS=${3:-repeat full push}
NEW=$(realpath "${NEW:-$HERE/../build-release}")
REF=$(realpath "${REF:-/tmp/h6-ref/build-release}")
LINK=${LINK:-$HERE/link}
WORK=${WORK:-/tmp/kovra-link-bench}
SCALE=${SCALE:-2}
RUN=$WORK/link-run
[ "$(id -u)" = 0 ] || { echo "link_transfer_bench.sh: run as root (network namespaces)" >&2; exit 1; }
DEVSERVER=$NEW/devserver/devserver
[ -x "$DEVSERVER" ] || DEVSERVER=$REF/devserver/devserver
for b in "$NEW/bench/link_transfer_bench" "$REF/bench/link_transfer_bench" "$DEVSERVER"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done
mkdir -p "$WORK"
TOKEN=$(cat "$WORK/token" 2>/dev/null || head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' | tee "$WORK/token")
printf '{"users": [{"name": "bench", "token": "%s"}]}' "$TOKEN" > "$WORK/accounts.json"

SERVER_PID=
start_server() {  # NETNS_PREFIX HOST PORT DATA: sets SERVER_PID and URL
  local out=$WORK/server.out
  rm -f "$out"
  $1 "$DEVSERVER" --data "$4" --accounts "$WORK/accounts.json" --host "$2" --port "$3" > "$out" 2> /dev/null &
  SERVER_PID=$!
  for _ in $(seq 1 100); do grep -q listening "$out" 2> /dev/null && break; sleep 0.05; done
  URL="http://$(sed -n 's/listening on //p' "$out" | head -1)"
}
stop_server() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2> /dev/null && wait "$SERVER_PID" 2> /dev/null; SERVER_PID=; }
cleanup() { touch "$WORK/sampler.stop"; stop_server || true; bash "$LINK/netns.sh" down "$RUN" || true; }
trap cleanup EXIT

# The builds, made and published once on loopback; the repeat store then
# holds the first build.
if [ ! -f "$WORK/next.txt" ]; then
  rm -rf "$WORK/source" "$WORK/server-data" "$WORK/repeat-store"
  start_server "" 127.0.0.1 0 "$WORK/server-data"
  "$NEW/bench/link_transfer_bench" seed "$WORK" "$URL" "$TOKEN" "$SCALE"
  "$NEW/bench/link_transfer_bench" pull "$WORK/repeat-store" "$URL" "$TOKEN" "$(cat "$WORK/first.txt")" > /dev/null
  stop_server
fi
FIRST=$(cat "$WORK/first.txt")
NEXT=$(cat "$WORK/next.txt")

bash "$LINK/netns.sh" up "$PROFILE" "$RUN" > /dev/null
RATE=$(sed -n 's/.*rate=\([^ ]*\).*/\1/p' "$RUN/profile.txt")
CLI="ip netns exec k4cli"
SRV="ip netns exec k4srv"
start_server "$SRV" 10.77.4.1 8787 "$WORK/server-data"
SERVER=$URL

curl_config() {  # CHUNKS OUT_DIR|put SERVER_URL
  echo "header = \"Authorization: Bearer $TOKEN\""
  echo 'header = "Expect:"'
  while read -r hash _ path; do
    echo "url = \"$3/chunks/$hash\""
    if [ "$2" = put ]; then echo "upload-file = \"$path\""; echo 'output = "/dev/null"'; else echo "output = \"$2/$hash\""; fi
  done < "$1"
}
bytes_of() { awk '{s += $2} END {print s}' "$1"; }
retrans() { ip netns exec "$1" nstat -asz TcpRetransSegs | awk '/TcpRetransSegs/ {print $2}'; }

RESULTS=$WORK/results-$PROFILE-${KINDS// /-}.txt
TIMELINES=$WORK/timelines-$PROFILE-${KINDS// /-}.txt
: > "$RESULTS"
: > "$TIMELINES"

# One measured run: KIND WHO SENDER_NS COMMAND...; appends "KIND WHO SECONDS RETRANS CPU" to RESULTS.
measure() {
  local kind=$1 who=$2 sender=$3
  shift 3
  local stop=$WORK/sampler.stop samples=$WORK/sampler.out
  rm -f "$stop"
  $CLI /usr/bin/python3 "$HERE/link_sampler.py" record "$samples" "$stop" &
  local sampler=$!
  sleep 0.05
  local before; before=$(retrans "$sender")
  local start; start=$(date +%s.%N)
  local out; out=$("$@")
  local end; end=$(date +%s.%N)
  touch "$stop"
  wait "$sampler"
  local after; after=$(retrans "$sender")
  local wall cpu
  wall=$(sed -n 's/.*wall=\([^ ]*\).*/\1/p' <<< "$out")
  cpu=$(sed -n 's/.*cpu=\([^ ]*\).*/\1/p' <<< "$out")
  [ -n "$wall" ] || wall=$(python3 -c "print('%.3f' % ($end - $start))")
  local began; began=$(sed -n 's/.* start=\([^ ]*\).*/\1/p' <<< "$out")
  echo "$kind $who $wall $((after - before)) ${cpu:--}" >> "$RESULTS"
  {
    echo "$kind $who: ${wall} s, $((after - before)) segments retransmitted, ${cpu:--} s CPU, load $(cut -d' ' -f1-3 /proc/loadavg)"
    [ -n "$out" ] && echo "  client: $out"
    python3 "$HERE/link_sampler.py" summary "$samples" "${began:-$start}" "$wall" "$RATE"
  } >> "$TIMELINES"
}

kovra_pull() { $CLI "$1/bench/link_transfer_bench" pull "$2" "$SERVER" "$TOKEN" "${@:3}"; }
curl_run() { $CLI curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 8 --config "$1"; }

run_kind() {  # KIND WHO
  case "$1 $2" in
    "repeat old") measure repeat old k4srv kovra_pull "$REF" "$WORK/repeat-store" "$NEXT" "$WORK/fresh.chunks" ;;
    "repeat new") measure repeat new k4srv kovra_pull "$NEW" "$WORK/repeat-store" "$NEXT" "$WORK/fresh.chunks" ;;
    "repeat curl" | "priced curl")
      rm -rf "$WORK/curl-files"; mkdir -p "$WORK/curl-files"; sync
      measure "$1" curl k4srv curl_run "$WORK/curl-repeat.cfg" ;;
    "priced old" | "priced new")
      local tree=$REF; [ "$2" = new ] && tree=$NEW
      "$NEW/bench/link_transfer_bench" drop "$WORK/repeat-store" "$WORK/fresh.chunks"
      measure priced "$2" k4srv kovra_pull "$tree" "$WORK/repeat-store" "$NEXT" ;;
    "full old" | "full new")
      local tree=$REF; [ "$2" = new ] && tree=$NEW
      rm -rf "$WORK/full-store"; sync
      measure full "$2" k4srv kovra_pull "$tree" "$WORK/full-store" "$FIRST" ;;
    "full curl")
      rm -rf "$WORK/curl-files"; mkdir -p "$WORK/curl-files"; sync
      measure full curl k4srv curl_run "$WORK/curl-full.cfg" ;;
    push*)
      local tree=$REF; [ "$2" = new ] && tree=$NEW
      local url_was=$URL pid_was=$SERVER_PID
      rm -rf "$WORK/push-data"
      start_server "$SRV" 10.77.4.1 8788 "$WORK/push-data"
      local push_pid=$SERVER_PID
      if [ "$2" = curl ]; then
        curl_config "$WORK/all.chunks" put "$URL" > "$WORK/curl-push.cfg"
        measure push curl k4cli curl_run "$WORK/curl-push.cfg"
      else
        measure push "$2" k4cli $CLI "$tree/bench/link_transfer_bench" push "$WORK/source" "$URL" "$TOKEN" "$FIRST"
      fi
      kill "$push_pid"; wait "$push_pid" 2> /dev/null || true
      URL=$url_was SERVER_PID=$pid_was ;;
  esac
}

curl_config "$WORK/fresh.chunks" "$WORK/curl-files" "$SERVER" > "$WORK/curl-repeat.cfg"
curl_config "$WORK/all.chunks" "$WORK/curl-files" "$SERVER" > "$WORK/curl-full.cfg"
WHO=(old new curl)
for kind in $KINDS; do
  run_kind "$kind" new > /dev/null  # a warm-up round, not counted
  sed -i "/^$kind /d" "$RESULTS"
  for r in $(seq 0 $((ROUNDS - 1))); do
    for i in 0 1 2; do run_kind "$kind" "${WHO[$(((r + i) % 3))]}"; done
  done
done

echo "profile $PROFILE: $(cat "$RUN/profile.txt")"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); timelines per connection: $TIMELINES"
for kind in $KINDS; do
  chunks=$WORK/all.chunks; [ "$kind" = repeat ] || [ "$kind" = priced ] && chunks=$WORK/fresh.chunks
  python3 - "$RESULTS" "$kind" "$(bytes_of "$chunks")" "$RATE" "$(wc -l < "$chunks")" << 'EOF'
import statistics as st, sys
path, kind, size, rate, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
rows = [l.split() for l in open(path) if l.startswith(kind + " ")]
by = {w: [float(r[2]) for r in rows if r[1] == w] for w in ("old", "new", "curl")}
rt = {w: [int(r[3]) for r in rows if r[1] == w] for w in ("old", "new", "curl")}
cpu = {w: [float(r[4]) for r in rows if r[1] == w and r[4] != "-"] for w in ("old", "new")}
floor = size * 8 / rate
n = min(len(v) for v in by.values())
print("%s: %s chunks, %.1f MB, floor %.3f s, %d rounds" % (kind, count, size / 1e6, floor, n))
for w in ("old", "new", "curl"):
    v = by[w]
    extra = ", CPU %.2f s" % st.median(cpu[w]) if w in cpu and cpu[w] else ""
    print("  %-4s median %.3f s (%.3f-%.3f), %.2fx floor, retransmitted %d (median)%s" %
          (w, st.median(v), min(v), max(v), st.median(v) / floor, st.median(rt[w]), extra))
for a, b in (("new", "old"), ("new", "curl"), ("old", "curl")):
    ratios = [x / y for x, y in zip(by[a], by[b])]
    print("  %s/%s per round: median %.3f (%s)" % (a, b, st.median(ratios), " ".join("%.2f" % r for r in ratios)))
EOF
done
