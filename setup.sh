#!/usr/bin/env bash
# Sets up the clone (see scripts/install) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install
exec scripts/main-job
