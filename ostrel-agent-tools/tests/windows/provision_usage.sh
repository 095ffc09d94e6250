#!/bin/sh
# The provisioning tool run as Windows runs it (under the emulator given):
# with no command and with an unknown one it prints its usage on standard
# error and exits with 1.
#   provision_usage.sh EMULATOR TOOL
emulator=$1
tool=$2
want='Ostrel provisioning failed: usage: ostrel-agent-provision.exe install --config <JSON file>'
for args in "" "frobnicate --now"; do
  # shellcheck disable=SC2086
  out=$("$emulator" "$tool" $args 2>&1 </dev/null | tr -d '\r')
  code=$("$emulator" "$tool" $args </dev/null >/dev/null 2>&1; echo $?)
  echo "ostrel-agent-provision.exe $args: exit code $code: $out"
  [ "$code" -eq 1 ] || { echo "expected exit code 1"; exit 1; }
  [ "$out" = "$want" ] || { echo "expected: $want"; exit 1; }
done
