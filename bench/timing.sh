# SPDX-License-Identifier: MIT
# Shared by the benchmark scripts (sourced, not run): a clock and the small statistics.

# Nanoseconds since the epoch.
now() { date +%s%N; }

# The median of the numbers on standard input, one per line.
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# A divided by B with two decimals (0 when B is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
