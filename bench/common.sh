# Shared by the benchmark scripts (sourced from the checkout's root).

# The benchmark mosaic of WIDTH x HEIGHT into OUT, made by the shared
# folder's script beside the checkout (or beside the worktrees' folder).
make_bench_image() {  # OUT WIDTH HEIGHT
  local shared
  for shared in ../shared ../../shared; do
    if [ -f "$shared/scripts/make-bench-image.py" ]; then
      python3 "$shared/scripts/make-bench-image.py" "$1" "$2" "$3" >/dev/null
      return
    fi
  done
  echo "make-bench-image.py not found in ../shared or ../../shared" >&2
  return 1
}

# Seconds and peak resident kilobytes of one command.
measure() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }
