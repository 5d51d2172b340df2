#!/usr/bin/env bash
# One task of a fleet: one compare-runs matrix on the node that Slurm gives the task, alone on
# it (--exclusive) and pinned, into a results folder of its own named JOB-TASK-HOST. A task that
# is requeued (pre-empted, or `scontrol requeue`) finds its folder and resumes the matrix; one
# resubmitted with tools/slurm/submit --again resumes it too. tools/slurm/submit submits it
# with the arguments of `compare-runs run` and sets COMPARE_TOOLS and COMPARE_RESULTS, and
# BUCKETBENCH_STORE where the fleet has a PostgreSQL results store: each run goes in as it ends.
#SBATCH --job-name=compare-matrix
#SBATCH --exclusive
#SBATCH --requeue
#SBATCH --nodes=1
#SBATCH --ntasks=1
set -euo pipefail

tools=${COMPARE_TOOLS:?COMPARE_TOOLS: the tools folder of the checkout (tools/slurm/submit sets it)}
results=${COMPARE_RESULTS:?COMPARE_RESULTS: the results folder, shared by the nodes (tools/slurm/submit sets it)}
job=${COMPARE_JOB:-${SLURM_ARRAY_JOB_ID:-$SLURM_JOB_ID}}
task=${SLURM_ARRAY_TASK_ID:-1}
name="$job-$task-$(hostname -s)"

extra=(--pin)
for arg in "$@"; do
  [ "$arg" = --paired ] && extra=()  # a paired matrix pins each side of a pair itself
done
# Without a server store the runs stay in the folders: an SQLite file that many nodes write over a
# shared file system would lose or corrupt runs.
[ -n "${BUCKETBENCH_STORE:-}" ] || extra+=(--no-store)
mkdir -p "$results"
if [ -e "$results/$name/plan.json" ]; then
  exec "$tools/compare-runs" --results "$results" --no-plots run --resume "$results/$name" "${extra[@]}" "$@"
fi
exec "$tools/compare-runs" --results "$results" --name "$name" --no-plots run "${extra[@]}" "$@"
