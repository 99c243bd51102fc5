#!/usr/bin/env bash
# SSH transport: 64 MiB upload and download against the OpenSSH client with
# sshpass, per-command time against a ControlMaster, peak memory of a
# transfer (needs root for the virtual router).
set -euo pipefail
"${BUILD:-build/bench}/bench/bench_ssh"
