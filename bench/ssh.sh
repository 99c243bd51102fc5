#!/usr/bin/env bash
# SSH transport: 64 MiB upload and download against the OpenSSH client with
# sshpass, also over aes128-cbc against OpenSSH's server as old routers run
# it, per-command time against a ControlMaster, peak memory of a transfer
# (needs root for the virtual router).
set -euo pipefail
"${BUILD:-build/bench}/bench/bench_ssh"
