#!/usr/bin/env python3
"""Normalises one recorded job for scripts/trace-compare: what two runs of the same build must
share, without what depends on the machine's timing.

  trace_normalise.py log HOSTLOG             -> the host's log
  trace_normalise.py wire TRACE HOSTLOG WAY  -> the bytes one way (host or recv) on the line
                                                while the receiver boots, up to the first frame
                                                of the packet link (which the log shows)

Timing-dependent in the log: the status polls (how often the host asks while the flash works),
the status records (free buffers, erase and program times), a reply the host read in pieces and
asked for again, the sequence numbers and checksums that follow from the number of polls,
progress lines, and what a firmware happened to be sending when the host listened. Those are taken out; every other request and reply stays byte for byte.
"""
import re
import sys

# Requests the host repeats while the flash works, as often as the machine's timing makes it:
# get status, no more blocks, wait for free blocks or slots, last operation.
POLLS = {14, 16, 48, 50, 52}
PROTOCOL_LINE = re.compile(r'^(Receiving\.\.\.|Received positive ACK|Received NAK|Checksum OK|'
                           r'Bad checksum|Sent (positive|negative) ACK|Received: .*)$')
BUFFER_LINE = re.compile(r'^(Comm silent buffer|Unknown protocol buffer|Varn protocol buffer|'
                         r'NMEA protocol buffer):.*')


def frame_bytes(text):
    return [int(x, 16) for x in text.split()]


SET_SEQUENCED_LINK = 94


def split_frame(b, sequenced):
    """(sequence number or None, payload) of a logged frame."""
    if sequenced:
        return b[2], b[3:-1]
    return None, b[2:-1]


def status_reply(payload):
    return len(payload) in (12, 13) and payload[0] % 2 == 1


def normalise_log(path):
    out = []
    in_poll = False
    sequenced = False  # the frames carry a sequence number once command 94 has been answered
    switching = False
    in_sentences = False  # the lines of an NMEA buffer that the log showed
    last_seq = None
    last_start = 0  # where the output of the last request began
    for raw in open(path, errors='replace').read().replace('\r', '\n').split('\n'):
        line = raw.strip()
        if line.startswith('COM') and ' : ' in line:
            line = line.split(' : ', 1)[1].strip()
            in_sentences = False
        elif in_sentences:
            continue
        if not line:
            continue
        if line.startswith('NMEA protocol buffer:'):
            in_sentences = True
        if line.strip(' .') and line.strip(' .') in 'Detecting':
            continue  # the console's progress marquee
        if re.search(r'\d+ ?%|^Programmed \d+ out of \d+', line):
            continue
        m = BUFFER_LINE.match(line)
        if m:
            out.append(m.group(1) + ': <bytes>')
            continue
        line = re.sub(r'\d+(\.\d+)? ?(ms|sec|s)\b', 'T', line)
        if line.startswith('Sending: '):
            seq, payload = split_frame(frame_bytes(line[9:]), sequenced)
            if seq is not None and seq == last_seq:
                del out[last_start:]  # the same request again: its failed attempt goes
            last_seq, last_start = seq, len(out)
            in_poll = payload[0] in POLLS
            switching = payload[0] == SET_SEQUENCED_LINK
            if in_poll:
                continue
            out.append('Sending: ' + ' '.join('%02x' % x for x in payload))
            continue
        if re.match(r'^(Sending requests? \d+ (to \d+ )?again|Reply to request|Passed over a |'
                    r'Error reading packet data|Collected \d+ bytes|No reply within)', line):
            continue
        if PROTOCOL_LINE.match(line):
            if in_poll:
                continue
            if line.startswith('Received: '):
                seq, payload = split_frame(frame_bytes(line[10:]), sequenced)
                if switching and payload[0] == SET_SEQUENCED_LINK + 1:
                    sequenced = True
                if status_reply(payload):
                    line = 'Received: %02x <status>' % payload[0]
                else:
                    line = 'Received: ' + ' '.join('%02x' % x for x in payload)
            out.append(line)
            continue
        in_poll = False
        out.append(line)
    # A poll the host skips once the status cache answers leaves two identical lines.
    print('\n'.join(out))


def first_frame(path, prefix):
    for raw in open(path, errors='replace').read().replace('\r', '\n').split('\n'):
        i = raw.find(prefix)
        if i >= 0:
            return frame_bytes(raw[i + len(prefix):])
    return None


def find(stream, sub):
    for i in range(len(stream) - len(sub) + 1):
        if stream[i:i + len(sub)] == sub:
            return i
    return len(stream)


def normalise_wire(trace, log, way):
    stream = []
    booting = False
    for raw in open(trace, errors='replace'):
        parts = raw.split(None, 1)
        if len(parts) < 2:
            continue
        event = parts[1].rstrip('\n')
        if event.startswith('boot ROM listening'):
            booting = True
        elif event.startswith('firmware:'):
            booting = False  # what a running firmware sends depends on when the host listens
        elif booting and event.startswith(way + '> '):
            stream.append(int(event[len(way) + 2:len(way) + 4], 16))
    frame = first_frame(log, 'Sending: ' if way == 'host' else 'Received: ')
    if frame:
        stream = stream[:find(stream, frame)]
    for i in range(0, len(stream), 32):
        print(' '.join('%02X' % x for x in stream[i:i + 32]))


if __name__ == '__main__':
    if sys.argv[1] == 'log':
        normalise_log(sys.argv[2])
    else:
        normalise_wire(sys.argv[2], sys.argv[3], sys.argv[4])
