#!/bin/bash
# The searches a machine's compose page is made from: five workloads, each
# searched as the processor is (copysweep on core A) and without AVX-512
# (core B) side by side, then the page (compose/page.py).
#
# Usage: compose/series.sh BUILD_DIR OUT_DIR PAGE.md [BUDGET [CORE_A CORE_B [LOCK]]]
# The compiler and this script run on the cores they were started on
# (taskset them away from A and B); LOCK, a file flock'd around each pair.
set -euo pipefail
build=$1 out=$2 page=$3 budget=${4:-600} a=${5:-0} b=${6:-1} lock=${7:-/dev/null}
here=$(cd "$(dirname "$0")" && pwd)
compose=$build/copysweep-compose
mkdir -p "$out"
labels=()
for w in MemcpyGoogleQ MemcpyGoogleA MemcpyGoogleD Uniform384To4096 \
         "$here/../sweep/distributions/recorded/Gcc.csv"; do
  n=$(basename "$w" .csv)
  flock "$lock" bash -c "
    ( /usr/bin/time -f '%e s' $compose --budget=$budget --cpus=$a --out=$out/$n $w \
        > $out/$n.out 2> $out/$n.err ) &
    ( COPYSWEEP_HWCAPS=-avx512f /usr/bin/time -f '%e s' $compose --budget=$budget --cpus=$b \
        --out=$out/$n-noavx512 $w > $out/$n-noavx512.out 2> $out/$n-noavx512.err ) &
    wait"
done
for n in MemcpyGoogleQ MemcpyGoogleA MemcpyGoogleD Uniform384To4096 Gcc; do
  labels+=("$n=$out/$n")
done
for n in MemcpyGoogleQ MemcpyGoogleA MemcpyGoogleD Uniform384To4096 Gcc; do
  labels+=("$n COPYSWEEP_HWCAPS=-avx512f=$out/$n-noavx512")
done
/usr/bin/python3 "$here/page.py" --out="$page" "${labels[@]}"
