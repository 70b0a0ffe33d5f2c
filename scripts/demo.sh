#!/usr/bin/env bash
# Runs the example calibration (examples/aquifer) from a fresh checkout:
# installs what is missing, builds the programs it needs, and runs enk with
# four enk_agent processes on 127.0.0.1 in a new folder under /tmp. At the
# end it prints the objective function (phi) of every iteration and where
# the output files are.
#
# Exit status 0 only when the run ended through one of its termination
# criteria and the final average phi is below the initial one.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENK_BUILD_DIR:-$here/build}"
agents=4
deadline_seconds=110

"$here/scripts/setup.sh"
echo "building enk, enk_agent and the example's programs in $build ..."
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target enk enk_agent aquifer_model draw_ensemble >/dev/null

enk="$build/engine/enk"
agent="$build/agent/enk_agent"
example="$here/examples/aquifer"
run="$(mktemp -d "${TMPDIR:-/tmp}/enk_demo.XXXXXX")"

# Every process started here is recorded and ended by its id, whatever way
# the script ends.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The manager's folder holds the control file, the observation data and the
# initial ensemble; each agent gets a folder of its own with the control
# file and a copy of the model program (the agent runs "./aquifer_model").
mkdir -p "$run/manager"
cp "$example/aquifer.orv" "$example/aquifer.obs" "$run/manager/"
(cd "$run/manager" && "$build/examples/draw_ensemble" aquifer.orv)
for i in $(seq 1 "$agents"); do
  mkdir -p "$run/agent$i"
  cp "$example/aquifer.orv" "$example/aquifer.obs" "$build/examples/aquifer_model" "$run/agent$i/"
done

# A port nobody listens on; should another program take it first, enk
# ends before it reads the control file, and the next port is tried.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
screen="$run/manager/enk.screen"
enk_pid=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  if port_in_use "$port"; then continue; fi
  (cd "$run/manager" && exec "$enk" aquifer.orv /h ":$port") >"$screen" 2>&1 &
  enk_pid=$!
  pids+=("$enk_pid")
  # Run management is listening once the run management record exists.
  while kill -0 "$enk_pid" 2>/dev/null && [ ! -e "$run/manager/aquifer.rmr" ]; do sleep 0.1; done
  if [ -e "$run/manager/aquifer.rmr" ]; then break; fi
  if grep -q "reading ORVA control file" "$screen"; then
    cat "$screen"
    echo "demo: enk ended before the run began" >&2
    exit 1
  fi
  enk_pid=""
done
if [ -z "$enk_pid" ]; then
  cat "$screen" 2>/dev/null || true
  echo "demo: enk could not listen on a free port" >&2
  exit 1
fi

for i in $(seq 1 "$agents"); do
  (cd "$run/agent$i" && exec "$agent" aquifer.orv /h "127.0.0.1:$port") >"$run/agent$i/agent.screen" 2>&1 &
  pids+=("$!")
done
echo "enk listens on 127.0.0.1:$port with $agents agents; working in $run"

# Show enk's screen as it grows, until it ends or the deadline passes.
shown=0
show_new() {
  local size
  size=$(wc -c <"$screen")
  if [ "$size" -gt "$shown" ]; then
    tail -c +"$((shown + 1))" "$screen" | head -c "$((size - shown))"
    shown=$size
  fi
}
start=$SECONDS
while kill -0 "$enk_pid" 2>/dev/null; do
  show_new
  if [ $((SECONDS - start)) -gt "$deadline_seconds" ]; then
    echo "demo: the run did not end within $deadline_seconds seconds" >&2
    exit 1
  fi
  sleep 0.5
done
status=0
wait "$enk_pid" || status=$?
show_new

summary="$run/manager/aquifer.phi.summary.csv"
# The summary's numbers are in the program's own exponent form, where a
# three-digit exponent takes the place of the letter (1.00000+300).
number='function number(s) { if (s !~ /[eEdD]/ && s ~ /[0-9][-+][0-9]+$/) sub(/[-+][0-9]+$/, "E&", s); return s + 0 }'
echo
echo " iteration  model runs   average phi   minimum phi   maximum phi"
# Columns of the summary: iteration, model_runs, ave_phi, min_phi, ..., max_phi (7th).
awk -F, 'NR > 1 { printf " %9s %11s %13s %13s %13s\n", $1, $2, $3, $4, $7 }' "$summary"
echo
echo "Output files are in $run/manager:"
echo "  aquifer.rec (run record), aquifer.phi.summary.csv (phi per iteration),"
echo "  aquifer.N.phi.csv and aquifer.N.phi.actual.csv (phi of each realization by group),"
echo "  aquifer.N.par.jcb and aquifer.N.obs.jcb (parameter and output ensembles of iteration N),"
echo "  aquifer.rmr (run management record); each agent's screen in $run/agentN/agent.screen"

if [ "$status" -ne 0 ]; then
  echo "demo: enk ended with exit status $status" >&2
  exit 1
fi
if ! grep -q "ENK_KV termination:" "$screen"; then
  echo "demo: the run did not end through a termination criterion" >&2
  exit 1
fi
if ! awk -F, "$number"' NR == 2 { first = number($3) } NR > 2 { last = number($3) }
     END { exit !(NR > 2 && last < first) }' "$summary"; then
  echo "demo: the final average phi is not below the initial one" >&2
  exit 1
fi
echo "demo: the average phi fell from $(awk -F, 'NR == 2 { print $3 }' "$summary") to $(awk -F, 'END { print $3 }' "$summary")"
