#!/usr/bin/env bash
# The fleet's last step, which Slurm starts once every task of the array has ended
# (--dependency=afterany): every task's results merged by tools/fleet-merge, each machine a
# stratum of its own. tools/slurm/submit submits it with COMPARE_JOB and COMPARE_TASKS.
# Where the fleet has a results store (BUCKETBENCH_STORE), the lab's site in RESULTS/site is
# brought up to date from it after the merge (only the pages the new sittings change); with
# COMPARE_FAIL_ON (submit --fail-on), an alarm of that direction on some history's newest sitting
# ends this job with status 1 and a line naming it in its log, for the lab's nightly check.
#SBATCH --job-name=compare-merge
#SBATCH --nodes=1
#SBATCH --ntasks=1
set -uo pipefail
"${COMPARE_TOOLS:?}/fleet-merge" "${COMPARE_RESULTS:?}" "${COMPARE_JOB:?}" ${COMPARE_TASKS:?}
status=$?
if [ -n "${BUCKETBENCH_STORE:-}" ]; then
  "$COMPARE_TOOLS/compare-runs" site --out "$COMPARE_RESULTS/site" ${COMPARE_FAIL_ON:+--fail-on "$COMPARE_FAIL_ON"} \
    || status=1
fi
exit $status
