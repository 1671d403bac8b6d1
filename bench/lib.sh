# What the benchmark scripts share (sourced, not run): the load average that
# is printed beside each figure, and the rule for a figure that misses its
# target: it is measured once more, and only a second miss counts. Both
# measurements are printed, so a noisy machine can neither hide a miss nor
# make one up.

# load1: the machine's one-minute load average now.
load1() {
  local l _
  read -r l _ </proc/loadavg
  printf '%s' "$l"
}

# met <awk condition> <name=value>...: succeeds when the condition holds.
#   met 'r <= 0.25' r="$ratio"
met() {
  local cond=$1
  shift
  local args=() a
  for a in "$@"; do args+=(-v "$a"); done
  awk "${args[@]}" "BEGIN{exit !($cond)}"
}

# once_more <check> <measure> <describe>: three commands (words split, e.g.
# "check_analyze 2"). Runs <check>; when it fails, remembers what <describe>
# prints of the figure as measured (values and load), runs <measure> again
# and checks once more. Sets `again` to " (measured twice; first:
# <description>)" when it measured again, else "". Returns the last check's
# status.
once_more() {
  local check=$1 measure=$2 describe=$3
  again=""
  $check && return 0
  again=" (measured twice; first: $($describe))"
  $measure
  $check
}
