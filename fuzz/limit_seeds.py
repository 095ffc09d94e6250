#!/usr/bin/env python3
"""Each fuzz target's size limit: its options file and its limit seeds.

Every reader of outside input stops at a byte limit of its own (a file
bound, a line or message bound, the signed payload's bound, a pipe's). A
target fuzzes up to max_len, so max_len must lie above that limit, and its
seeds include an input of exactly the limit and one a byte past it, made
from one of the target's own seeds. This table is the one place of both.

    python3 fuzz/limit_seeds.py                 rewrites fuzz/<name>.options
                                                (after a limit or a target changed)
    python3 fuzz/limit_seeds.py --seeds FOLDER  writes the limit seeds into
                                                FOLDER/<name>/

The limit seeds are made where they are used (the corpus replay of the
test build, scripts/fuzz-smoke) rather than kept in fuzz/corpus: most of
their megabytes are padding.
"""

import base64
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

KIB = 1024
MIB = 1024 * KIB

# Shared bounds, as the code names them.
ADMIN_PAYLOAD = MIB          # kMaxAdminPayloadBytes: a signed order's payload
SEALED_REPLY_FUZZED = 2 * MIB  # see the note of "sealed reply" below


def base(target, name):
    with open(os.path.join(CORPUS, target, name), "rb") as f:
        return f.read()


def json_padded(text, size):
    """`text` (one JSON document, or JSON lines) with blanks before its last
    closing bracket, so that it is exactly `size` bytes and still reads as
    the same document."""
    close = max(text.rfind(b"}"), text.rfind(b"]"))
    if close < 0:
        raise ValueError("no closing bracket to pad before")
    fill = size - len(text)
    if fill < 0:
        raise ValueError(f"seed of {len(text)} bytes is already above {size}")
    return text[:close] + b" " * fill + text[close:]


def tail_padded(text, size, fill=b" ", keep_end=b""):
    """`text` filled up to `size` bytes before its ending `keep_end`."""
    body = text[: len(text) - len(keep_end)] if keep_end and text.endswith(keep_end) else text
    end = text[len(body):]
    missing = size - len(body) - len(end)
    if missing < 0:
        raise ValueError(f"seed of {len(text)} bytes is already above {size}")
    return body + (fill * missing)[:missing] + end


def prefixed(prefix_len, inner):
    """A maker for inputs whose first `prefix_len` bytes pick a mode."""
    def make(text, size):
        return text[:prefix_len] + inner(text[prefix_len:], size)
    return make


def json_maker(text, size):
    return json_padded(text, size)


def line_maker(text, size):
    end = next((e for e in (b"\r\n", b"\n") if text.endswith(e)), b"")
    return tail_padded(text, size, keep_end=end)


def relay_frame(text, size):
    # A 4-byte little-endian length, then the body the limit counts.
    body = json_padded(text[4:], size)
    return struct.pack("<I", len(body)) + body


def before_nul(text, size):
    # The gate document before the NUL, what follows it unchanged.
    cut = text.find(b"\0")
    head, rest = (text, b"") if cut < 0 else (text[:cut], text[cut:])
    return json_padded(head, size) + rest


def first_form_feed_file(text, size):
    # The first of the files cut at form feeds (installer-result.json).
    cut = text.find(b"\f")
    return json_padded(text[:cut], size) + text[cut:]


def header_line(text, size):
    # One more header line of exactly `size` bytes (CRLF included) before the
    # head's end.
    name = b"X-Padding: "
    line = name + b"a" * (size - len(name) - 2) + b"\r\n"
    end = text.rfind(b"\r\n\r\n")
    return text[: end + 2] + line + text[end + 2:]


def desktop_name_argument(text, size):
    # The launch arguments with a desktop name of `size` UTF-16 units
    # (ASCII, so as many bytes), hex-encoded as the command line carries it.
    values = text.split(b" ")
    values[0] = (b"D" * size).hex().encode()
    return b" ".join(values)


def drive_path(_text, size):
    # "C:\\ProgramData" and components of at most 255 characters, `size` bytes.
    path = b"C:\\ProgramData"
    while size - len(path) > 256:
        path += b"\\" + b"a" * 255
    return path + b"\\" + b"b" * (size - len(path) - 1)


def h264_unit(text, size):
    # The access unit followed by zero bytes (trailing_zero_8bits).
    return text + b"\0" * (size - len(text))


def capture_packet(text, size):
    # The seed's header made a CPU frame of 1920x1080 with a 4,096-byte
    # desktop name: the largest packet a worker can send. One byte past it: a
    # 4,097-byte name.
    name_len = 4096 + (size - 8_298_704)
    width, height = 1920, 1080
    header = bytearray(text[:208])
    struct.pack_into("<iiii", header, 60, 0, 0, width, height)  # the virtual screen
    struct.pack_into("<IIIII", header, 76, width, height, 4 * width, name_len, 4 * width * height)
    struct.pack_into("<iiii", header, 192, 0, 0, width, height)  # the frame's area
    packet = bytes(header) + b"D" * name_len + b"\x80" * (4 * width * height)
    assert len(packet) == size, len(packet)
    return packet


def signed_envelope_of(_text, size):
    # An envelope whose payload decodes to `size` bytes: the verifier's bound.
    payload = json_padded(
        b'{"device_id":"device-1","message_id":"m-1","issued_at_ms":1,"expires_at_ms":2,"kind":"k"}', size)
    b64 = base64.urlsafe_b64encode(payload).rstrip(b"=")
    return (b'{"version":2,"key_id":"admin-key-1","payload_b64":"' + b64 +
            b'","signature_b64":"' + b"A" * 86 + b'"}')


def verifier_input(_text, size):
    # Flag 0 (in-memory ledger), now = 1,700,000,000,000 ms, one payload of
    # `size` bytes.
    payload = json_padded(
        b'{"device_id":"device-fuzz-1","message_id":"m-1","issued_at_ms":1700000000000,'
        b'"expires_at_ms":1700000060000,"kind":"remote_command"}', size)
    return b"\0" + struct.pack("<Q", 1_700_000_000_000) + payload


def registry_value(_text, size):
    # REG_BINARY with `size` data bytes behind the type byte.
    return bytes([3]) + bytes(range(256)) * (size // 256) + bytes(range(size % 256))


def multi_sz_padded(text, size):
    # One more entry "PAD=aaa..." in UTF-16 before the list's final NUL, to
    # `size` bytes; an odd size leaves a lone last byte, as a value cut short.
    head = text[:-2]
    entry_bytes = size - len(text) - 2  # the new entry's terminator is 2 bytes
    pad = ("PAD=" + "a" * ((entry_bytes // 2) - 4)).encode("utf-16-le")
    value = head + pad + b"\0\0" + b"\0\0"
    return value + b"\0" * (size - len(value))


# The two seeds of a limit: the maker pads (or builds) what the limit counts
# to exactly the limit and to one byte more; bytes the limit does not count
# (a mode byte, a length prefix) come on top.
def control_tree(text, size):
    # The tree with more controls below its window, each with a text of at
    # most 65,536 units, the last one filled so that the whole is `size`.
    lines = text.decode().rstrip("\n").split("\n")
    top = lines[2].split("\t")[0]
    out = text
    hwnd = 1 << 40
    while True:
        head = f"{hwnd}\t{top}\t0\t0\t0\t0\t0\t1\t1\t6\tSTATIC\t".encode()
        room = size - len(out) - len(head) - 1
        if room < 0:
            raise ValueError(f"seed of {len(out)} bytes has no room for a control below {size}")
        out += head + b"t" * min(room, 65536) + b"\n"
        hwnd += 1
        if room <= 65536:
            return out


def one(base_seed, maker, limit, tag=""):
    return [(f"at_limit{tag}", base_seed, maker, limit), (f"past_limit{tag}", base_seed, maker, limit + 1)]


def chunk_frame(text, size):
    # The seed's header with a payload that fills the frame to `size` bytes
    # and its digest: the largest frame is 65,536 bytes.
    import hashlib
    payload = b"\xab" * (size - 81)
    return text[:45] + struct.pack("<I", len(payload)) + hashlib.sha256(payload).digest() + payload


def zero_padded(text, size):
    return text + b"\0" * (size - len(text))


def sidecar(text, size):
    # The flag byte, then line 1 padded to fill the sidecar's read limit.
    return text[:1] + json_padded(text[1:], size - 1)


# name: (what bounds the reader, the limit's length in input bytes, seeds as
# (file name, base seed or None, maker, size))
TARGETS = {
    "access_scope": ("the operation's arguments, in a signed payload of at most 1 MiB",
                     ADMIN_PAYLOAD, one("registry_scoped", json_maker, ADMIN_PAYLOAD)),
    "admin_arguments": ("the command line, at most 32,767 UTF-16 units on Windows",
                        32767, one("export", lambda t, s: t + b"x" * (s - len(t)), 32767)),
    "admin_readiness_marker": ("the readiness marker as the administration program reads it, up to 32 KiB",
                               32 * KIB, one("ready", json_maker, 32 * KIB)),
    "admin_payload": ("the payload bytes the verifier parses, at most 1 MiB",
                      ADMIN_PAYLOAD, one("with_extra", json_maker, ADMIN_PAYLOAD)),
    "admin_verifier": ("the payload the verifier takes, at most 1 MiB, behind 9 bytes of flags and time",
                       ADMIN_PAYLOAD + 9, one(None, verifier_input, ADMIN_PAYLOAD)),
    "agent_key_file": ("the agent's key file, read up to 64 KiB",
                       64 * KIB, one("valid", json_maker, 64 * KIB)),
    "agent_operation_grant": ("the grant, in a signed payload of at most 1 MiB",
                              ADMIN_PAYLOAD, one("object", json_maker, ADMIN_PAYLOAD)),
    "agent_policy_document": ("the Agent policy body, in a signed payload of at most 1 MiB",
                              ADMIN_PAYLOAD, one("default", json_maker, ADMIN_PAYLOAD)),
    "agent_policy_record": ("the Agent policy cache, read up to 64 KiB",
                            64 * KIB, one("shape", json_maker, 64 * KIB)),
    "authenticode_answer": ("PowerShell's answer, read up to 1 MiB, behind the exit-code byte",
                            MIB + 1, one("valid", prefixed(1, line_maker), MIB)),
    "capture_demand": ("one demand packet: exactly 216 bytes",
                       216, one("single", lambda t, s: t + b"\0" * (s - len(t)), 216)),
    "capture_frame_header": ("one frame header: exactly 208 bytes",
                             208, one("cpu_timed", lambda t, s: t + b"\0" * (s - len(t)), 208)),
    "capture_packet": ("a frame packet: at most 8,298,704 bytes (header, 4 KiB name, 1920x1080 pixels)",
                       8_298_704, one("cpu_1x1", capture_packet, 8_298_704)),
    "capture_worker_arguments": ("the desktop name, at most 1,024 UTF-16 units, hex on the command line",
                                 1025 * 2, one("launch", desktop_name_argument, 1024)),
    "claim_answer": ("the claim answer body, read up to 1 MiB",
                     MIB, one("enrollment_prepared", json_maker, MIB)),
    "command_grant": ("the command grant, in a signed payload of at most 1 MiB",
                      ADMIN_PAYLOAD, one("valid.json", json_maker, ADMIN_PAYLOAD)),
    "console_policy_record": ("the console policy cache, read up to 16 KiB",
                              16 * KIB, one("record", json_maker, 16 * KIB)),
    "control_tree": ("a window's published controls, read up to 4 MiB (kMaxPublishedTreeBytes)",
                     4 * MIB, one("greeter", control_tree, 4 * MIB)),
    "content_range": ("one header line, at most libcurl's 100 KiB",
                      100 * KIB, one("partial", header_line, 100 * KIB)),
    "cua_driver_answer": ("one reply of the automation driver, at most 4,194,304 bytes with its line feed",
                          4 * MIB, one("window_state", json_maker, 4 * MIB)),
    "cua_request": ("the operation's arguments, in a signed payload of at most 1 MiB",
                    ADMIN_PAYLOAD, one("steps", json_maker, ADMIN_PAYLOAD)),
    "cua_result": ("one line of the computer-use worker, at most 71,680 bytes",
                   71_680, one("result_line", json_maker, 71_680)),
    "cua_worker_output": ("one line of the worker's output, at most 71,680 bytes with its line feed, behind the chunk byte",
                          71_680 + 1, one("result_line", sidecar, 71_680 + 1)),
    "cua_worker_lines": ("the service's start or continue line, at most 131,072 bytes with its line feed",
                         131_072, one("start", json_maker, 131_072)),
    "mcp_reply": ("one reply line of the automation driver, at most 4,194,304 bytes with its line feed",
                  4 * MIB, one("tool_reply", json_maker, 4 * MIB)),
    "data_channel_message": ("one data-channel message, at most 64 KiB",
                             64 * KIB, one("input_text", json_maker, 64 * KIB)),
    "defender_report": ("the Defender query's output, at most 64 KiB",
                        64 * KIB, one("full", json_maker, 64 * KIB)),
    "display_view_request": ("the view request, in a signed payload of at most 1 MiB",
                             ADMIN_PAYLOAD, one("single", json_maker, ADMIN_PAYLOAD)),
    "environment_value": ("the service's Environment value, read up to 64 KiB",
                          64 * KIB, one("provisioned", lambda t, s: t + b"\0" * (s - len(t)), 64 * KIB)),
    "event_xml": ("a rendered event, at most 131,072 bytes of UTF-16, so 196,608 bytes of UTF-8",
                  196_608, one("service_event.txt", line_maker, 196_608)),
    "gateway_selection": ("the Gateway selection record or local override, read up to 64 KiB",
                          64 * KIB, one("selection", json_maker, 64 * KIB)),
    "gateway_url": ("a typed Gateway URL; valid_public_origin stops at 512 characters",
                    4 * KIB, one("origin", lambda t, s: t + b"/" * (s - len(t)), 4 * KIB)),
    "gateway_policy": ("the Gateway policy, in a signed payload of at most 1 MiB",
                       ADMIN_PAYLOAD, one("valid", json_maker, ADMIN_PAYLOAD)),
    "h264_output": ("one access unit, at most 8 MiB for a media peer",
                    8 * MIB, one("idr_baseline", h264_unit, 8 * MIB)),
    # A sealed reply is bounded only by the HTTP client's 32 MiB (10 MiB for
    # input commands); the readers inside it meet no bound of their own below
    # that, and inputs of tens of MiB cannot be fuzzed in a short run, so they
    # are fuzzed up to 2 MiB, above the 1 MiB payload that the envelope holds.
    "hpke_envelope": ("a sealed reply (the HTTP client's 32 MiB bound), fuzzed up to 2 MiB",
                      SEALED_REPLY_FUZZED, [("large", "response", json_maker, SEALED_REPLY_FUZZED - 64)]),
    "ice_config": ("the ICE answer body, at most 1 MiB",
                   MIB, one("two", json_maker, MIB)),
    "identity_record": ("the identity record, read up to 16 KiB",
                        16 * KIB, one("valid", json_maker, 16 * KIB)),
    "identity_sync": ("inside a sealed heartbeat reply (the HTTP client's 32 MiB bound), fuzzed up to 2 MiB",
                      SEALED_REPLY_FUZZED, [("large", "valid", json_maker, SEALED_REPLY_FUZZED - 64)]),
    "input_event": ("an input command, in a signed payload of at most 1 MiB",
                    ADMIN_PAYLOAD, one("text", json_maker, ADMIN_PAYLOAD)),
    "inspection_query": ("the query, in a command grant's signed payload of at most 1 MiB",
                         ADMIN_PAYLOAD, one("registry.txt", json_maker, ADMIN_PAYLOAD)),
    "installer_claim": ("the claim state file, read up to 1 MiB",
                        MIB, one("answered", json_maker, MIB)),
    "installer_gate": ("the launch gate, read up to 32 KiB, before the NUL",
                       32 * KIB + 1 * KIB, one("launching", before_nul, 32 * KIB)),
    "installer_phase": ("the phase journal, read up to 4,096 bytes",
                        4096, one("two-lines", json_maker, 4096)),
    "installer_result": ("the installer result, read up to 32 KiB",
                         32 * KIB, one("reboot-pending", json_maker, 32 * KIB)),
    "inventory_output": ("the inventory document, at most the 8 MiB of an inventory artifact",
                         8 * MIB, one("software", json_maker, 8 * MIB)),
    "json": ("every document the agent reads; the largest signed one is 1 MiB",
             ADMIN_PAYLOAD, one("object", json_maker, ADMIN_PAYLOAD)),
    "json_lexers": ("every document the agent reads; the longest is the driver's 4 MiB reply line",
                    4 * MIB, one("object", json_maker, 4 * MIB)),
    "local_path": ("a drive path, at most 32,767 bytes",
                   32_767, one(None, drive_path, 32_767)),
    # The package's values come from msi.dll's records, not from a bounded
    # read; the target builds them from its input's commands.
    "msi_contract": ("commands that build the package's values; no byte bound of its own",
                     16 * KIB, []),
    "mutation_arguments": ("the tool's arguments, in a signed payload of at most 1 MiB",
                           ADMIN_PAYLOAD, one("files_write", json_maker, ADMIN_PAYLOAD)),
    "owned_environment": ("the service's Environment value, a whole list of at most 1 MiB (kMaxEnvironmentValueBytes)",
                          MIB, one("foreign", multi_sz_padded, MIB)),
    "pending_msi_result": ("the installer result, read up to 32 KiB",
                           32 * KIB, one("reboot_pending", json_maker, 32 * KIB)),
    "persisted_credential": ("the credential record, read up to 64 KiB",
                             64 * KIB, one("valid", json_maker, 64 * KIB)),
    "provisioning_config": ("a provisioning file, read up to 1 MiB, behind the mode byte",
                            MIB + 1, one("payload_valid", prefixed(1, json_padded), MIB)),
    "provisioning_records": ("provisioning records, read up to 1 MiB (the Admin identity up to 256 KiB)",
                             MIB, one("bootstrap", json_maker, MIB) +
                             one("admin_identity", json_maker, 256 * KIB, "_admin_identity")),
    "readiness_marker": ("the readiness marker, read up to 32 KiB",
                         32 * KIB, one("valid", json_maker, 32 * KIB)),
    "reboot_confirmation": ("the tool's output, read up to 4,096 bytes",
                            4096, one("pending", line_maker, 4096)),
    "registry_value": ("a value's data, at most the lookup's 4,096-byte buffer, behind the type byte",
                       4096 + 1 + 1 * KIB, one(None, registry_value, 4096)),
    "relay_frame": ("a relay frame's body, at most 1,024 bytes, behind its 4-byte length",
                    1024 + 4 + 1 * KIB, one("request", relay_frame, 1024)),
    "retirement_receipt": ("the retirement receipt, read up to 16 KiB",
                           16 * KIB, one("valid", json_maker, 16 * KIB)),
    "retirement_response": ("a sealed reply (the HTTP client's 32 MiB bound), fuzzed up to 2 MiB",
                            SEALED_REPLY_FUZZED, [("large", "retired", json_maker, SEALED_REPLY_FUZZED - 64)]),
    "sanitize_line": ("one event log line, at most 16,384 bytes",
                      16 * KIB, one("plain.txt", line_maker, 16 * KIB)),
    "sdp_scanners": ("an offer's SDP, in a signed payload of at most 1 MiB",
                     ADMIN_PAYLOAD, one("offer_answer", line_maker, ADMIN_PAYLOAD)),
    "shell_records": ("a launch record or the consent script, read up to 1 MiB (kMaxTextFileBytes)",
                      MIB, one("launch-yes", line_maker, MIB)),
    "signal_payload": ("a signal's payload, at most 1 MiB",
                       ADMIN_PAYLOAD, one("offer", json_maker, ADMIN_PAYLOAD)),
    "signed_envelope": ("an envelope whose payload decodes to at most 1 MiB",
                        1_398_200, one(None, signed_envelope_of, ADMIN_PAYLOAD)),
    "screenshot_request": ("the screenshot order's body, in a signed payload of at most 1 MiB",
                           ADMIN_PAYLOAD, one("object", json_maker, ADMIN_PAYLOAD)),
    "stream_profile": ("the stream profile body, at most 64 KiB",
                       64 * KIB, one("full", json_maker, 64 * KIB)),
    "support_grant": ("the support grant, in a signed payload of at most 1 MiB",
                      ADMIN_PAYLOAD, one("human", json_maker, ADMIN_PAYLOAD)),
    "support_markers": ("the support window's reply line, at most 16 KiB (the screenshot marker 1 KiB, "
                        "the tray lease 256 bytes)",
                        16 * KIB, one("reply", json_maker, 16 * KIB) +
                        one("marker", json_maker, 1024, "_marker") + one("lease", json_maker, 256, "_lease")),
    "support_room": ("the stored room, read up to 256 KiB",
                     256 * KIB, one("approved", json_maker, 256 * KIB)),
    "support_ui_request": ("one request line to the support window, at most 16 KiB",
                           16 * KIB, one("confirm_support", json_maker, 16 * KIB)),
    "tray_files": ("the tray status, read up to 4,096 bytes (the preference 1,024)",
                   4096, one("status", json_maker, 4096) + one("preference", json_maker, 1024, "_preference")),
    "tray_status_view": ("the tray status as the tray reads it, up to 4,096 bytes",
                         4096, one("updating_with_lease", json_maker, 4096)),
    "update_check": ("the update manifest, in a signed payload of at most 1 MiB",
                     ADMIN_PAYLOAD, one("zip_body", json_maker, ADMIN_PAYLOAD)),
    "update_journal": ("the update journal, read up to 1 MiB",
                       MIB, one("committed", json_maker, MIB)),
    "update_outbox": ("an outbox report file, read up to 1 MiB",
                      MIB, one("report", json_maker, MIB)),
    "update_projection": ("each file of the update diagnostics, read up to 32 KiB; five of them",
                          5 * (32 * KIB + 1) + 4, one("files.txt", first_form_feed_file, 32 * KIB)),
    # The report scripts' output as the pipe holds it once PowerShell exited.
    "windows_reports": ("a report script's output, at most the 64 KiB a pipe holds",
                        64 * KIB, one("system_report", json_maker, 64 * KIB)),
    "listing_buffer": ("one listing buffer of 65,536 bytes",
                       64 * KIB, one("three", zero_padded, 64 * KIB)),
    "net_resources": ("an enumeration buffer of 65,536 bytes behind the 4-byte count",
                      64 * KIB + 4, one("shares", zero_padded, 64 * KIB + 4)),
    "remote_path": ("a remote path of at most 32,767 bytes",
                    32767, one(None, drive_path, 32767)),
    "sdp_fingerprint": ("an offer's SDP, in a signed body of at most 1 MiB",
                        ADMIN_PAYLOAD, one("match", tail_padded, ADMIN_PAYLOAD)),
    "transfer_grant": ("inside a sealed grant reply (the HTTP client's 32 MiB bound), fuzzed up to 2 MiB",
                       SEALED_REPLY_FUZZED, [("large", "grant", json_maker, SEALED_REPLY_FUZZED - 64)]),
    "transfer_ice_config": ("a transfer's ICE answer body, at most 1 MiB",
                            MIB, one("two", json_maker, MIB)),
    "transfer_requests": ("data-channel messages of at most 64 KiB each, a few of them up to 256 KiB",
                          256 * KIB, one("ordinary", zero_padded, 256 * KIB)),
    "transfer_signal": ("a signal's body, in a signed payload of at most 1 MiB",
                        ADMIN_PAYLOAD, one("ice", json_maker, ADMIN_PAYLOAD)),
    "transfer_chunk": ("one binary data-channel message, at most 64 KiB",
                       64 * KIB, one("small", chunk_frame, 64 * KIB)),
    "transfer_message": ("one text data-channel message, at most 64 KiB",
                         64 * KIB, one("list_dir", json_maker, 64 * KIB)),
    "upload_constraint": ("the constraint, in a signed payload of at most 1 MiB",
                          ADMIN_PAYLOAD, one("object", json_maker, ADMIN_PAYLOAD)),
    "whole_texts": ("texts of data channels of at most 64 KiB each, with their callbacks",
                    64 * KIB, one("nul", zero_padded, 64 * KIB)),
    "upload_sidecar": ("the sidecar, read up to 16,385 bytes, behind the flag byte",
                       16385 + 1, one("plain", sidecar, 16385 + 1)),
}


def make_seeds(out):
    for target, (_, _, seeds) in TARGETS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, base_seed, maker, size in seeds:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(maker(base(target, base_seed) if base_seed else b"", size))


def write_options():
    for target, (why, limit_len, seeds) in TARGETS.items():
        largest = max([limit_len] + [size for _, _, _, size in seeds])
        # Above the limit and every seed (a few bytes of framing come on top of
        # some), with room for libFuzzer to grow an input past it.
        max_len = largest + max(64, largest // 64)
        # One input may take this long before it counts as a hang: a megabyte
        # read with the sanitizers on a loaded machine takes seconds.
        timeout = min(300, 10 + 30 * largest // MIB)
        with open(os.path.join(HERE, f"{target}.options"), "w") as f:
            f.write(f"# {why}.\n# Written by fuzz/limit_seeds.py.\n[libfuzzer]\n"
                    f"max_len = {max_len}\ntimeout = {timeout}\n")


def main():
    targets = sorted(os.path.basename(f)[: -len("_fuzz.cpp")] for f in os.listdir(HERE) if f.endswith("_fuzz.cpp"))
    missing = [t for t in targets if t not in TARGETS]
    unknown = [t for t in TARGETS if t not in targets]
    if missing or unknown:
        sys.exit(f"limit table and targets differ: missing {missing}, unknown {unknown}")
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        make_seeds(sys.argv[2])
    elif len(sys.argv) == 1:
        write_options()
    else:
        sys.exit("usage: limit_seeds.py [--seeds FOLDER]")


if __name__ == "__main__":
    main()
