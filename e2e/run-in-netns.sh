#!/bin/sh
# Runs a command in a network namespace of its own: loopback up and a veth
# pair 10.77.0.1/24 – 10.77.0.2/24 with the default route on it, so that
# WebRTC's ICE gathers only these addresses and no test traffic leaves the
# namespace.
#
#   e2e/run-in-netns.sh node --test e2e/session.test.mjs
#
# The command sees QM_NETNS=1. As root it uses a plain network namespace, otherwise a user namespace with
# a network namespace inside. Exits 77 (skipped) when neither can be made.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
  unshare_args="--net"
else
  unshare_args="--user --map-root-user --net"
fi
# shellcheck disable=SC2086
if ! unshare $unshare_args true 2>/dev/null; then
  echo "run-in-netns: cannot create a network namespace (unshare $unshare_args); skipped" >&2
  exit 77
fi

# shellcheck disable=SC2086,SC2016
exec unshare $unshare_args sh -c '
set -e
ip link set lo up
if ip link add qm-e2e0 type veth peer name qm-e2e1 2>/dev/null; then
  ip addr add 10.77.0.1/24 dev qm-e2e0
  ip addr add 10.77.0.2/24 dev qm-e2e1
  ip link set qm-e2e0 up
  ip link set qm-e2e1 up
  # Chromium offers host candidates only for the interface of the default
  # route; this one leads nowhere outside the namespace.
  ip route add default dev qm-e2e0
else
  echo "run-in-netns: no veth pair, loopback only" >&2
fi
export QM_NETNS=1
exec "$@"
' run-in-netns "$@"
