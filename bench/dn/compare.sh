#!/bin/sh
# Runs the DN parsing benchmarks of quvldap and of the peer in one run and
# prints both rates and their ratio. Both programs are pinned to the same CPU
# (QUV_BENCH_CPU, by default the last one) and run alternately three times,
# each keeping its best rate, so that other work on the machine weighs on
# both alike.
#   compare.sh <dn_bench> <dn_bench_peer>
set -eu
cpu=${QUV_BENCH_CPU:-$(($(nproc) - 1))}
pin=""
if command -v taskset >/dev/null 2>&1; then
    pin="taskset -c $cpu"
fi
ours=0
peer=0
for run in 1 2 3; do
    ours=$($pin "$1" | awk -v best="$ours" '{ print ($2 > best ? $2 : best) }')
    peer=$($pin "$2" | awk -v best="$peer" '{ print ($2 > best ? $2 : best) }')
done
awk -v ours="$ours" -v peer="$peer" -v cpu="${pin:+CPU $cpu}" 'BEGIN {
    printf "ldap_dn_parse (quvldap):        %12.0f DNs/s\n", ours
    printf "ldap_str2dn (OpenLDAP, LDAPv3): %12.0f DNs/s\n", peer
    printf "ratio quvldap / OpenLDAP:       %12.2f %s\n", ours / peer, cpu
}'
