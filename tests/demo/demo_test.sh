#!/usr/bin/env bash
# demo_test.sh <source dir> <examples bin dir>: runs the demo in URL mode inside a fresh network
# namespace that holds only lo, and in mDNS mode inside the private avahi sandbox, and checks what the
# receiver reports and the snapshot it writes. One run stops the sender first, the other the receiver.
# A receiver given an unknown name and no URL must exit 2. Needs root for the namespaces (skipped: 77).
# Each run waits for its frames to arrive, not for a time: a loaded machine (the sender encodes 1080p in
# a sanitizer build) only makes it slower; the seconds given are the limit before it counts as failed.
set -uo pipefail
source_dir=$1
bin=$2
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "skipped: network namespaces need root and ip"
    exit 77
fi
work=$(mktemp -d)
netns=""
cleanup() {
    [ -n "$netns" ] && ip netns delete "$netns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A name left by a killed run whose pid came round again is passed over.
for attempt in 1 2 3 4 5 6 7 8; do
    candidate=zavdemo$$_$attempt
    if ip netns add "$candidate" 2>/dev/null; then
        netns=$candidate
        break
    fi
done
[ -n "$netns" ] || { echo "skipped: cannot make a network namespace"; exit 77; }
ip -n "$netns" link set lo up
status=0
# Source names are unique on the whole machine (a lock file each), and another run of this test may be
# sending at the same time: each run takes a name of its own.
name="Demo $$"

echo "== URL mode, sender stopped first"
if ip netns exec "$netns" "$source_dir/scripts/demo-run" "$bin" --discovery url --name "$name" --frames 10 \
        --seconds 40 --json --png "$work/url.png" --stop-first sender >"$work/url.out"; then
    python3 "$source_dir/tests/demo/check_demo.py" "$work/url.out" "$work/url.png" --found-by url || status=1
else
    echo "demo-run failed in URL mode"
    status=1
fi
cat "$work/url.out"

echo "== mDNS mode (private avahi-daemon), receiver stopped first"
if "$source_dir/scripts/demo-run" "$bin" --discovery sandbox --name "$name" --frames 10 --seconds 40 --json \
        --png "$work/mdns.png" >"$work/mdns.out"; then
    python3 "$source_dir/tests/demo/check_demo.py" "$work/mdns.out" "$work/mdns.png" --found-by name || status=1
else
    echo "demo-run failed in mDNS mode"
    status=1
fi
cat "$work/mdns.out"

echo "== an unknown name without a URL"
ip netns exec "$netns" "$bin/zav_recv_stats" --name "NOBODY (nothing)" --seconds 1 >"$work/unknown.out"
unknown=$?
if [ "$unknown" -ne 2 ]; then
    echo "an unknown source gave status $unknown, expected 2"
    status=1
fi
exit $status
