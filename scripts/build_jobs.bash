# Sourced by scripts/test, scripts/demo and scripts/fuzz: how many compile jobs one build runs.
# Qt's moc and the tests make each compile heavy, so more than one job per 1.5 GiB of memory gains
# nothing; when several builds run at once (scripts/test sets KELVORAN_BUILDS_AT_ONCE=2), each
# gets its share. Never more jobs than processors, never fewer than one.
build_jobs() {
  local builds=${KELVORAN_BUILDS_AT_ONCE:-1}
  local jobs memory_jobs
  jobs=$(nproc)
  memory_jobs=$(( $(awk '/MemTotal/ {print int($2 / 1572864)}' /proc/meminfo) / builds ))
  [ "$memory_jobs" -lt 1 ] && memory_jobs=1
  [ "$jobs" -gt "$memory_jobs" ] && jobs=$memory_jobs
  echo "$jobs"
}
