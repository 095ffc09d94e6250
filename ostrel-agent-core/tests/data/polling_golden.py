#!/usr/bin/env python3
"""Golden delays and phases for the adaptive poll cadence.

Written from the algorithm description alone, with Python's unbounded
integers, so that it shares no code or representation with the C++ module.
Run it to regenerate polling_golden.json next to this file:

    python3 polling_golden.py > polling_golden.json
"""

import json
import sys

MASK64 = (1 << 64) - 1
NS_PER_MS = 1_000_000
NS_PER_S = 1_000_000_000
# Durations: whole seconds in an unsigned 64-bit count plus nanoseconds.
DURATION_MAX_NS = MASK64 * NS_PER_S + (NS_PER_S - 1)
U32_MAX = (1 << 32) - 1


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & MASK64
    return h


def name_bytes(first, second):
    return first.encode("utf-8") + b"\xff" + second.encode("utf-8")


def mix(z):
    z &= MASK64
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK64
    z ^= z >> 31
    return z


def modulus(width):
    return width + 1 if width + 1 <= MASK64 else MASK64


def sat_add(a, b):
    return min(a + b, DURATION_MAX_NS)


class Cadence:
    def __init__(self, first, second, idle_min, idle_max, fail_min, fail_max, jitter):
        self.idle_min = max(idle_min, NS_PER_MS)
        self.idle_max = max(idle_max, self.idle_min)
        self.fail_min = max(fail_min, NS_PER_MS)
        self.fail_max = max(fail_max, self.fail_min)
        self.jitter = jitter
        self.seed = fnv1a(name_bytes(first, second))
        self.draws = 0
        self.idle_streak = 0
        self.fail_streak = 0

    # The jitter is added to the (capped) base, never taken from it.
    def jittered(self, base):
        j = self.jitter // NS_PER_MS
        if j == 0:
            return base
        n = self.draws
        self.draws = (n + 1) & MASK64
        r1 = mix(((n * 0x9E3779B97F4A7C15) & MASK64) ^ self.seed) % modulus(j)
        d = sat_add(base, r1 * NS_PER_MS)
        if d <= base:
            return base
        s = (d - base) // NS_PER_MS
        r2 = mix((((n + 1) * 0xD6E8FEB86659FD93) & MASK64) ^ self.seed) % modulus(s)
        return sat_add(base, r2 * NS_PER_MS)

    def base(self, streak, minimum, maximum):
        k = min(streak, 31)
        product = minimum * (1 << k)
        b = maximum if product > DURATION_MAX_NS else product
        return min(b, maximum)

    def record(self, outcome):
        if outcome == "Work":
            self.idle_streak = 0
            self.fail_streak = 0
            return 0
        if outcome == "Idle":
            self.fail_streak = 0
            b = self.base(self.idle_streak, self.idle_min, self.idle_max)
            self.idle_streak = min(self.idle_streak + 1, U32_MAX)
            return self.jittered(b)
        if outcome == "Failure":
            self.idle_streak = 0
            b = self.base(self.fail_streak, self.fail_min, self.fail_max)
            self.fail_streak = min(self.fail_streak + 1, U32_MAX)
            return self.jittered(b)
        raise ValueError(outcome)


def phase(first, second, maximum):
    m = maximum // NS_PER_MS
    if m == 0:
        return 0
    return (fnv1a(name_bytes(first, second)) % (m + 1)) * NS_PER_MS


MS = NS_PER_MS
S = NS_PER_S
PRESETS = {
    "input_commands": (100 * MS, 2 * S, 1 * S, 30 * S, 250 * MS),
    "background_control": (250 * MS, 5 * S, 1 * S, 30 * S, 250 * MS),
    "long_poll": (250 * MS, 750 * MS, 1 * S, 30 * S, 500 * MS),
    "reconnect": (1 * S, 30 * S, 1 * S, 30 * S, 1 * S),
}


def seq(*parts):
    out = []
    for outcome, count in parts:
        out.extend([outcome] * count)
    return out


CASES = [
    ("input_commands", "3f9a1c2e-7b4d-4e21-9a6b-0c5d8e7f1a20", "input-command", None,
     seq(("Work", 1), ("Idle", 12), ("Failure", 7), ("Idle", 3), ("Work", 1), ("Idle", 2))),
    ("input_commands", "device-0001", "input-command", None, seq(("Idle", 40))),
    ("background_control", "device-0001", "remote-command", None,
     seq(("Idle", 6), ("Failure", 2), ("Idle", 8), ("Failure", 6))),
    ("background_control", "Gerät-ß", "screenshot-poll", None, seq(("Idle", 10))),
    ("long_poll", "device-0001", "file-transfer-grant", None, seq(("Idle", 8), ("Failure", 3), ("Idle", 2))),
    ("reconnect", "device-0001", "webrtc-signaling", None, seq(("Failure", 10), ("Idle", 3))),
    # Custom durations through the constructor.
    ("custom", "device-0001", "zero-jitter", (0, 50 * MS, 3 * MS, 1 * MS, 0),
     seq(("Idle", 9), ("Failure", 3), ("Idle", 2))),
    ("custom", "device-0001", "sub-ms", (1_500_000, 40_700_000, 2_250_000, 9_999_999, 1_500_000),
     seq(("Idle", 8), ("Failure", 6))),
    ("custom", "device-0001", "huge", (3600 * S, 100 * 365 * 86400 * S, 1 * S, 30 * S, 1 * S),
     seq(("Idle", 40))),
    ("custom", "", "", (7 * MS, 7 * MS, 2 * MS, 2 * MS, 900_000), seq(("Idle", 3), ("Failure", 3))),
    ("custom", "device-0001", "wide-jitter", (10 * MS, 40 * MS, 5 * MS, 20 * MS, 1000 * MS),
     seq(("Idle", 5), ("Failure", 5))),
]

PHASES = [
    ("device-0001", "input-command-initial", 2 * S),
    ("device-0001", "remote-command-initial", 5 * S),
    ("device-0001", "file-transfer-grant-initial", 750 * MS),
    ("device-0001", "webrtc-signaling-initial", 2 * S),
    ("device-0001", "heartbeat-initial", 3 * S),
    ("device-0001", "heartbeat-periodic", 3 * S),
    ("device-0001", "performance-initial", 10 * S),
    ("device-0001", "performance-periodic-17", 250 * MS),
    ("3f9a1c2e-7b4d-4e21-9a6b-0c5d8e7f1a20", "heartbeat-initial", 3 * S),
    ("ab", "c", 1_000_000 * S),
    ("a", "bc", 1_000_000 * S),
    ("Gerät-ß", "screenshot-poll-initial", 5 * S),
    ("device-0001", "x", 0),
    ("device-0001", "x", 999_999),
    ("device-0001", "x", 1_999_999),
    ("", "", 3 * S),
]


def main():
    cases = []
    for preset, first, second, durations, outcomes in CASES:
        d = PRESETS[preset] if durations is None else durations
        c = Cadence(first, second, *d)
        delays = [c.record(o) for o in outcomes]
        cases.append({
            "preset": preset,
            "first": first,
            "second": second,
            "idle_minimum_ns": d[0],
            "idle_maximum_ns": d[1],
            "failure_minimum_ns": d[2],
            "failure_maximum_ns": d[3],
            "jitter_ns": d[4],
            "seed": c.seed,
            "outcomes": outcomes,
            "delays_ns": delays,
            "draws": c.draws,
        })
    phases = [{"first": f, "second": s, "maximum_ns": m, "phase_ns": phase(f, s, m)} for f, s, m in PHASES]
    json.dump({"cadences": cases, "phases": phases}, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
