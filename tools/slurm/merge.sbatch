#!/usr/bin/env bash
# The fleet's last step, which Slurm starts once every task of the array has ended
# (--dependency=afterany): every task's results merged by tools/fleet-merge, each machine a
# stratum of its own. tools/slurm/submit submits it with COMPARE_JOB and COMPARE_TASKS.
#SBATCH --job-name=compare-merge
#SBATCH --nodes=1
#SBATCH --ntasks=1
set -euo pipefail
exec "${COMPARE_TOOLS:?}/fleet-merge" "${COMPARE_RESULTS:?}" "${COMPARE_JOB:?}" ${COMPARE_TASKS:?}
