#!/usr/bin/env python3
"""A second host for the Logentries provider plugin, in Python 3 with the standard library only.

Written from docs/wire-protocol.md: it launches the plugin, checks the handshake line, runs the
multiplexer (flow control, keep-alive replies), dispenses the provider and creates and destroys
one log set against the local API emulator. Section numbers below are those of that document.

    host.py --plugin build/bin/logentries-plugin --emulator build/bin/le-emulator

Exits 0 when every step did what the document says, 1 with a message otherwise.
"""

import argparse
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import urllib.request

COOKIE_KEY = "VN_PLUGIN_MAGIC_COOKIE"
COOKIE = "d053a5803e1a7ff53a64bf90450e6f455372079ef99d1e06ae5350303d29f29d"
TIMEOUT = 30  # seconds for any one wait: generous, a sanitizer build of the plugin is slow


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---- CBOR records (section 6) ----

def _head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | info]) + struct.pack(fmt, n)
    raise ValueError("integer too large")


def encode(v):
    if v is None:
        return b"\xf6"
    if v is True:
        return b"\xf5"
    if v is False:
        return b"\xf4"
    if isinstance(v, int):
        return _head(0, v) if v >= 0 else _head(1, -1 - v)
    if isinstance(v, float):
        return b"\xfb" + struct.pack(">d", v)
    if isinstance(v, str):
        b = v.encode()
        return _head(3, len(b)) + b
    if isinstance(v, list):
        return _head(4, len(v)) + b"".join(encode(x) for x in v)
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode())  # keys by their bytes
        return _head(5, len(items)) + b"".join(encode(k) + encode(x) for k, x in items)
    raise TypeError("cannot encode %r" % (v,))


def record(**fields):
    """A record with its zero-valued fields left out, as the encoding asks."""
    return {k: v for k, v in fields.items() if v not in (None, "", 0, False, [], {})}


def decode(data):
    v, end = _item(data, 0)
    check(end == len(data), "bytes after the CBOR item")
    return v


def _item(b, i):
    first = b[i]
    major, info = first >> 5, first & 31
    i += 1
    if major == 7:
        simple = {20: False, 21: True, 22: None}
        if info in simple:
            return simple[info], i
        for code, fmt, size in ((25, ">e", 2), (26, ">f", 4), (27, ">d", 8)):
            if info == code:
                return struct.unpack(fmt, b[i:i + size])[0], i + size
        raise Failure("unsupported simple value %d" % info)
    if info < 24:
        n = info
    elif info <= 27:
        size = 1 << (info - 24)
        n = int.from_bytes(b[i:i + size], "big")
        i += size
    else:
        raise Failure("indefinite or reserved length")
    if major == 0:
        return n, i
    if major == 1:
        return -1 - n, i
    if major == 3:
        return b[i:i + n].decode(), i + n
    if major == 4:
        out = []
        for _ in range(n):
            x, i = _item(b, i)
            out.append(x)
        return out, i
    if major == 5:
        out = {}
        for _ in range(n):
            k, i = _item(b, i)
            out[k], i = _item(b, i)
        return out, i
    raise Failure("unsupported CBOR major type %d" % major)


# ---- The multiplexer, client side (section 3) ----

DATA, WINDOW_UPDATE, PING, GO_AWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 0x1, 0x2, 0x4, 0x8
WINDOW = 262144
HEADER = struct.Struct(">BBHII")  # version, type, flags, stream id, length


class Stream:
    def __init__(self, session, sid):
        self.session, self.id = session, sid
        self.buf = bytearray()
        self.send_window = WINDOW
        self.recv_window = WINDOW  # what the plugin may still send
        self.consumed = 0          # read but not yet granted back
        self.remote_closed = self.reset = False
        self.cond = threading.Condition(session.lock)

    def read(self, n):
        """Up to n bytes; b"" at the end of the stream."""
        with self.cond:
            while not self.buf and not (self.remote_closed or self.reset or self.session.dead):
                self.cond.wait()
            if self.reset:
                raise Failure("stream %d was reset" % self.id)
            chunk = bytes(self.buf[:n])
            del self.buf[:n]
            self.consumed += len(chunk)
            grant = 0
            if self.consumed >= WINDOW // 2:  # grant back once half the window is consumed
                grant, self.consumed = self.consumed, 0
                self.recv_window += grant
        if grant:
            self.session.send(WINDOW_UPDATE, 0, self.id, grant)
        return chunk

    def read_exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.read(n - len(out))
            if not chunk:
                raise Failure("stream %d ended inside a message" % self.id)
            out += chunk
        return out

    def write(self, data):
        while data:
            with self.cond:
                while self.send_window == 0 and not (self.reset or self.session.dead):
                    self.cond.wait()
                check(not (self.reset or self.session.dead), "stream %d is gone" % self.id)
                n = min(self.send_window, len(data))
                self.send_window -= n
            self.session.send(DATA, 0, self.id, n, data[:n])
            data = data[n:]

    def close(self):
        self.session.send(WINDOW_UPDATE, FIN, self.id, 0)


class Session:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.write_lock = threading.Lock()
        self.streams = {}
        self.next_id = 1  # the client's ids are odd
        self.dead = None
        self.pings = {}
        self.pings_answered = 0
        self.reader = threading.Thread(target=self._recv_loop, daemon=True)
        self.reader.start()

    def send(self, typ, flags, sid, length, body=b""):
        with self.write_lock:
            self.sock.sendall(HEADER.pack(0, typ, flags, sid, length) + body)

    def open_stream(self):
        with self.lock:
            sid = self.next_id
            self.next_id += 2
            stream = self.streams[sid] = Stream(self, sid)
        self.send(WINDOW_UPDATE, SYN, sid, 0)
        return stream

    def ping(self, ping_id):
        done = threading.Event()
        with self.lock:
            self.pings[ping_id] = done
        self.send(PING, SYN, 0, ping_id)
        check(done.wait(TIMEOUT), "no reply to ping %d" % ping_id)

    def _read_full(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _recv_loop(self):
        try:
            while True:
                version, typ, flags, sid, length = HEADER.unpack(self._read_full(HEADER.size))
                check(version == 0 and typ <= GO_AWAY, "bad frame header")
                body = self._read_full(length) if typ == DATA else b""
                if typ == PING:
                    if flags & SYN:  # keep-alive: answer at once, from this loop (3.4)
                        self.send(PING, ACK, 0, length)
                        with self.lock:
                            self.pings_answered += 1
                    else:
                        with self.lock:
                            done = self.pings.pop(length, None)
                        if done:
                            done.set()
                elif typ == GO_AWAY:
                    check(length == 0, "the plugin sent GoAway %d" % length)
                else:
                    self._stream_frame(typ, flags, sid, length, body)
        except (EOFError, OSError, Failure) as e:
            with self.lock:
                self.dead = e or "closed"
                for s in self.streams.values():
                    s.cond.notify_all()

    def _stream_frame(self, typ, flags, sid, length, body):
        with self.lock:
            stream = self.streams.get(sid)
        if stream is None:
            if flags & SYN:  # the plugin dials a callback; this host serves none (README)
                self.send(WINDOW_UPDATE, RST, sid, 0)
            return
        with self.lock:
            if flags & FIN:
                stream.remote_closed = True
            if flags & RST:
                stream.reset = True
            if typ == WINDOW_UPDATE:
                stream.send_window += length
            elif length:
                check(length <= stream.recv_window, "the plugin overran stream %d's window" % sid)
                stream.recv_window -= length
                stream.buf += body
            stream.cond.notify_all()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(TIMEOUT)


# ---- RPC framing (section 5) ----

class RpcClient:
    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.seq = 0
        self.pending = {}
        threading.Thread(target=self._read_loop, daemon=True).start()

    def _part(self):
        (n,) = struct.unpack(">I", self.stream.read_exactly(4))
        check(n <= 64 << 20, "over-long part")
        return decode(self.stream.read_exactly(n))

    def _read_loop(self):
        try:
            while True:
                header, body = self._part(), self._part()
                with self.lock:
                    q = self.pending.pop(header.get("Seq", 0), None)
                if q:
                    q.put((body, header.get("Error", "")))
        except Failure as e:
            with self.lock:
                waiting, self.pending = list(self.pending.values()), {}
            for q in waiting:
                q.put((None, "stream ended: %s" % e))

    def send(self, method, arg):
        """Sends a request; the queue gets (reply, error text) when the response arrives."""
        q = queue.Queue(1)
        with self.lock:
            self.seq += 1
            seq = self.seq
            self.pending[seq] = q
        header, body = encode(record(ServiceMethod=method, Seq=seq)), encode(arg)
        self.stream.write(struct.pack(">I", len(header)) + header + struct.pack(">I", len(body)) + body)
        return q

    def call(self, method, arg):
        """(reply, error text of the framing); the text is empty on success."""
        q = self.send(method, arg)
        try:
            return q.get(timeout=TIMEOUT)
        except queue.Empty:
            raise Failure("no reply to %s" % method)


def dial(session, broker_id):
    """Opens a stream for an id the plugin reserved (4.2)."""
    stream = session.open_stream()
    stream.write(struct.pack("<I", broker_id))
    (ack,) = struct.unpack("<I", stream.read_exactly(4))
    check(ack == broker_id, "bad ack: %d (expected %d)" % (ack, broker_id))
    return stream


def drain(stream, sink):
    while True:
        chunk = stream.read(65536)
        if not chunk:
            return
        sink.append(chunk)


# ---- Launch (section 1) and the run against the emulator ----

def start_emulator(path):
    emu = subprocess.Popen([path, "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = emu.stdout.readline().strip()
    check(line.startswith("listening on "), "emulator said %r" % line)
    return emu, line[len("listening on "):]


def launch(path, env_extra):
    env = dict(os.environ, **env_extra)
    env.update({COOKIE_KEY: COOKIE, "PLUGIN_MIN_PORT": "0", "PLUGIN_MAX_PORT": "0"})
    proc = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    log = []
    log_reader = threading.Thread(target=lambda: log.extend(proc.stderr), daemon=True)
    log_reader.start()
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(TIMEOUT)
    check(line and line[0], "no handshake line; the plugin's log:\n%s" % b"".join(log).decode())
    parts = line[0].decode().strip().split("|", 3)
    check(len(parts) == 4 and parts[0] == "1" and parts[1] == "4" and parts[2] == "tcp",
          "bad handshake line %r" % line[0])
    host, port = parts[3].rsplit(":", 1)
    return proc, log_reader, log, (host, int(port))


def run(plugin_path, emulator_path):
    emu, url = start_emulator(emulator_path)
    proc = None
    try:
        proc, log_reader, log, address = launch(plugin_path, {"LOGENTRIES_API_URL": url,
                                                  "LOGENTRIES_ACCOUNT_KEY": ""})
        session = Session(socket.create_connection(address, timeout=None))
        control = session.open_stream()  # 4.1: control, stdout, stderr, in this order
        outputs = [], []
        for sink in outputs:
            threading.Thread(target=drain, args=(session.open_stream(), sink), daemon=True).start()
        ctl = RpcClient(control)
        session.ping(0)

        broker_id, err = ctl.call("Dispenser.Dispense", "provider")
        check(err == "" and broker_id == 1, "dispense: %r %r" % (broker_id, err))
        _, err = ctl.call("Dispenser.Dispense", "resource")
        check(err == "unknown plugin type: resource", "dispense of a wrong kind: %r" % err)
        prov = RpcClient(dial(session, broker_id))

        def plugin_call(method, arg):
            reply, err = prov.call(method, arg)
            check(err == "", "%s failed at the RPC level: %s" % (method, err))
            return reply

        types = plugin_call("Plugin.Resources", None)
        check(sorted(t["Name"] for t in types) == ["logentries_log", "logentries_logset"],
              "resource types %r" % types)

        def config(**values):
            return record(Raw=values, Config=values)

        ok = plugin_call("Plugin.ValidateResource",
                         record(Type="logentries_logset", Config=config(name="py-host")))
        check("Errors" not in ok and "Warnings" not in ok, "valid log set refused: %r" % ok)
        bad = plugin_call("Plugin.ValidateResource",
                          record(Type="logentries_logset", Config=config(location="x")))
        check(len(bad.get("Errors", [])) == 1 and "name" in bad["Errors"][0]["Message"],
              "log set without a name: %r" % bad)

        reply = plugin_call("Plugin.Configure", config(account_key="py-host-key"))
        check("Error" not in reply, "configure: %r" % reply)

        info = record(Id="logentries_logset.py", ModulePath=["root"], Type="logentries_logset")
        reply = plugin_call("Plugin.Diff", record(Info=info, Config=config(name="py-host")))
        check("Error" not in reply, "diff: %r" % reply)
        attrs = reply["Diff"]["Attributes"]
        check(attrs["name"].get("New") == "py-host" and attrs["location"].get("New") == "nonlocation",
              "planned attributes %r" % attrs)

        # A plan whose request and reply are both larger than a stream's window (3.3): both
        # sides must wait for and grant window to get it through.
        big = "x" * (3 * WINDOW)
        big_plan = plugin_call("Plugin.Diff", record(Info=info, Config=config(name=big)))
        check(big_plan["Diff"]["Attributes"]["name"].get("New") == big, "large plan garbled")

        reply = plugin_call("Plugin.Apply", record(Info=info, Diff=reply["Diff"]))
        check("Error" not in reply, "create: %r" % reply)
        state = reply["State"]
        check(state.get("ID") and state["Attributes"]["name"] == "py-host", "state %r" % state)
        with urllib.request.urlopen(url.rstrip("/") + "/_emulator/state", timeout=TIMEOUT) as r:
            sets = json.load(r)["log_sets"]
        check([(s["key"], s["name"]) for s in sets] == [(state["ID"], "py-host")],
              "the emulator holds %r" % sets)

        reply = plugin_call("Plugin.Apply", record(Info=info, State=state, Diff=record(Destroy=True)))
        check("Error" not in reply and not reply.get("State", {}).get("ID"), "destroy: %r" % reply)
        with urllib.request.urlopen(url.rstrip("/") + "/_emulator/state", timeout=TIMEOUT) as r:
            check(json.load(r)["log_sets"] == [], "the log set is still there")

        ctl.send("Control.Quit", True)
        status = proc.wait(TIMEOUT)  # the reply may never come (8.1): wait for the exit
        session.close()
        check(status == 0, "exit status %d" % status)
        log_reader.join(TIMEOUT)  # the plugin's standard error ends with the process
        text = b"".join(log).decode(errors="replace")
        check("Sanitizer" not in text, "the plugin's log has a sanitizer report:\n" + text)
        print("python host: ok (%d keep-alive pings answered)" % session.pings_answered)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        emu.terminate()
        emu.wait(TIMEOUT)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--emulator", required=True)
    args = ap.parse_args()
    try:
        run(args.plugin, args.emulator)
    except Failure as e:
        print("python host: FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
