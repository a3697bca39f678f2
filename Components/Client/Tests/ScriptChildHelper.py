#!/usr/bin/python3
# ScriptChildHelper.py - a stand-in script child that speaks the pipe frames by hand and can
# misbehave on request: argv[1] picks how it acknowledges, the request's script how it answers.
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "good"
inp = os.fdopen(int(os.environ["KORVEL_EXTRA_PIPE_IN"]), "rb", buffering=0)
out = os.fdopen(int(os.environ["KORVEL_EXTRA_PIPE_OUT"]), "wb", buffering=0)


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def varint(value):
    result = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            result += bytes([byte | 0x80])
        else:
            return result + bytes([byte])


def parse(data):
    fields, i = {}, 0
    while i < len(data):
        key, shift = 0, 0
        while True:
            b = data[i]; i += 1
            key |= (b & 0x7F) << shift; shift += 7
            if not b & 0x80:
                break
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, shift = 0, 0
            while True:
                b = data[i]; i += 1
                value |= (b & 0x7F) << shift; shift += 7
                if not b & 0x80:
                    break
        else:
            length, shift = 0, 0
            while True:
                b = data[i]; i += 1
                length |= (b & 0x7F) << shift; shift += 7
                if not b & 0x80:
                    break
            value = data[i:i + length]; i += length
        fields[number] = value
    return fields


def response(sequence, kind, text=b""):
    body = b""
    if sequence:
        body += b"\x08" + varint(sequence)
    if kind:
        body += b"\x10" + varint(kind)
    if text:
        body += b"\x1a" + varint(len(text)) + text
    return len(body).to_bytes(4, "big") + body


while True:
    length = int.from_bytes(read_exact(4), "big")
    request = parse(read_exact(length))
    sequence = request.get(1, 0)
    script = request.get(2, b"")
    if mode == "silent":
        time.sleep(3600)
    elif mode == "exit":
        sys.exit(0)
    elif mode == "wrongsequence":
        out.write(response(sequence + 1, 0))
        continue
    elif mode == "wrongtype":
        out.write(response(sequence, 1))
        continue
    elif mode == "garbage":
        out.write(b"\x00\x00\x00\x02\xff\xff")
        continue
    else:
        out.write(response(sequence, 0))
    if script == b"sleep":
        time.sleep(3600)
    elif script == b"exit":
        sys.exit(0)
    elif script == b"huge":
        out.write(b"\x7f\xff\xff\xff")
        time.sleep(3600)
    elif script.startswith(b"type "):
        kind, _, text = script[5:].partition(b" ")
        out.write(response(sequence, int(kind), text))
    elif script.startswith(b"size "):
        out.write(response(sequence, 1, b"x" * int(script[5:])))
    else:
        # The process id, the sequence, the request's other fields: what the tests check.
        text = b"pid %d\nsequence %d\nengine %s\ntimeout %d\nhash %d\ntranscode %d\n%s" % (
            os.getpid(), sequence, request.get(3, b""), request.get(4, 0), request.get(5, 0),
            request.get(6, 0), script)
        out.write(response(sequence, 1, text))
