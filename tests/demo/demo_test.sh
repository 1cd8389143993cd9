#!/usr/bin/env bash
# demo_test.sh <source dir> <examples bin dir>: runs the demo in URL mode (the receiver choosing
# multi-TCP) inside a fresh network namespace that holds only lo, and in mDNS mode inside the private
# avahi sandbox, and checks what the receiver reports and the snapshot it writes. One run stops the
# sender first, the other the receiver. A receiver given an unknown name and no URL must exit 2, one
# given an unknown transport 64; a sender whose full name would pass 253 bytes must say so. Needs root
# for the namespaces (skipped: 77).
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

echo "== URL mode over multi-TCP (zav_recv_stats --transport), sender stopped first"
# The library's log tells the transport the receiver took, under the URL it was opened by.
mkdir -p "$work/logs"
if ip netns exec "$netns" env zav.log.enable=true "zav.log.dir=$work/logs/" "$source_dir/scripts/demo-run" "$bin" \
        --discovery url --name "$name" --frames 10 --seconds 40 --json --png "$work/url.png" --stop-first sender \
        --transport multi-tcp >"$work/url.out"; then
    python3 "$source_dir/tests/demo/check_demo.py" "$work/url.out" "$work/url.png" --found-by url || status=1
    if ! grep -qE '\] [0-9.]+:[0-9]+ receiving via multi-TCP$' "$work"/logs/zav_log_*.txt; then
        echo "the receiver did not log receiving via multi-TCP under its URL:"
        grep -h "receiving via" "$work"/logs/zav_log_*.txt
        status=1
    fi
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

echo "== bad arguments and a name too long for the full source name"
ip netns exec "$netns" "$bin/zav_recv_stats" --url 127.0.0.1:1 --transport carrier-pigeon --seconds 1 2>/dev/null
bad=$?
if [ "$bad" -ne 64 ]; then
    echo "an unknown --transport gave status $bad, expected 64"
    status=1
fi
long_name=$(printf 'n%.0s' $(seq 1 249))
ip netns exec "$netns" "$bin/zav_send_pattern" --name "$long_name" --seconds 1 >/dev/null 2>"$work/long.err"
long=$?
if [ "$long" -ne 1 ] || ! grep -q "253" "$work/long.err"; then
    echo "a 249-byte name gave status $long and did not name the 253-byte limit: $(cat "$work/long.err")"
    status=1
fi

echo "== an unknown name without a URL"
ip netns exec "$netns" "$bin/zav_recv_stats" --name "NOBODY (nothing)" --seconds 1 >"$work/unknown.out"
unknown=$?
if [ "$unknown" -ne 2 ]; then
    echo "an unknown source gave status $unknown, expected 2"
    status=1
fi
exit $status
