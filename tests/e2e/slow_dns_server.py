"""A small DNS server on UDP port 53 of a loopback address that answers one name, and can be made
slow: the resolver of a laptop leaving its Wi-Fi.

    slow_dns_server.py ADDRESS NAME ANSWER DELAY

answers A queries for NAME with the IPv4 address ANSWER, AAAA queries for it with no address,
and every other name with NXDOMAIN. It answers at once until it gets SIGUSR1; from then on each
answer leaves DELAY seconds after its query came. It prints "ready" once it listens, "slow" once
SIGUSR1 has taken effect, and "query <name> <type number>" as each query arrives, so that a test
sees the lookup under way.
"""

import signal
import socket
import struct
import sys
import threading

TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1
RCODE_NXDOMAIN = 3


def parse_question(message):
    """(id, flags, the question's bytes, the name in lower case, its type), or None."""
    if len(message) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", message[:6])
    if questions != 1:
        return None
    offset = 12
    labels = []
    while True:
        if offset >= len(message):
            return None
        length = message[offset]
        offset += 1
        if length == 0:
            break
        if length > 63 or offset + length > len(message):
            return None
        labels.append(message[offset:offset + length].decode("ascii", "replace"))
        offset += length
    if offset + 4 > len(message):
        return None
    qtype, _qclass = struct.unpack("!HH", message[offset:offset + 4])
    return ident, flags, message[12:offset + 4], ".".join(labels).lower(), qtype


def answer(question, name, address):
    ident, flags, question_bytes, asked, qtype = question
    # A response (QR), recursion desired as asked, recursion available.
    response_flags = 0x8000 | (flags & 0x0100) | 0x0080
    records = b""
    count = 0
    if asked != name:
        response_flags |= RCODE_NXDOMAIN
    elif qtype == TYPE_A:
        # The name by a pointer to the question's, TTL 0: nothing is cached.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 0, 4) + socket.inet_aton(address)
        count = 1
    header = struct.pack("!HHHHHH", ident, response_flags, 1, count, 0, 0)
    return header + question_bytes + records


def main():
    listen_address, name, address, delay = sys.argv[1], sys.argv[2].lower(), sys.argv[3], float(
        sys.argv[4])
    slow = threading.Event()

    def turn_slow(_number, _frame):
        slow.set()
        print("slow", flush=True)

    signal.signal(signal.SIGUSR1, turn_slow)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((listen_address, 53))
    send_lock = threading.Lock()
    print("ready", flush=True)
    while True:
        message, peer = server.recvfrom(4096)
        question = parse_question(message)
        if question is None:
            continue
        print("query %s %d" % (question[3], question[4]), flush=True)
        reply = answer(question, name, address)

        def send(reply=reply, peer=peer):
            with send_lock:
                server.sendto(reply, peer)

        if slow.is_set():
            threading.Timer(delay, send).start()
        else:
            send()


if __name__ == "__main__":
    main()
