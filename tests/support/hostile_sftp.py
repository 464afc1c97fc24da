#!/usr/bin/env python3
"""An SSH server (python3-paramiko) whose SFTP subsystem answers as an attacker would, for the tests of the
SFTP client's bounds. Any user and password log in. Its host key is made at start.

  hostile_sftp.py endless-listing   every READDIR answers 2000 more names, for ever (up to --cap entries)
  hostile_sftp.py flood             after VERSION, DATA answers to requests never made, for ever (up to --cap MiB)
  hostile_sftp.py odd-names         "/" lists names a folder cannot hold beside good ones
  hostile_sftp.py huge-size         /big.bin stats at 2^64-1 bytes and holds 10
  hostile_sftp.py too-much          a READ answers with more bytes than asked
  hostile_sftp.py growing           /grow.bin stats at --size bytes and reads on for --extra more; the read that
                                    crosses the first size comes back short, as when the file grows meanwhile
  hostile_sftp.py long-names        /dir holds --cap files, each listed with a long name of 24000 bytes (ten
                                    records an answer): far more long names than short ones
  hostile_sftp.py deep-tree         every folder holds one file and one more folder (names --name-len long)
  hostile_sftp.py silent-delete     /tree holds 5 files; a REMOVE is never answered
  hostile_sftp.py banner            no SSH at all: endless lines of text and never a version line
  hostile_sftp.py slow-jumps        /jump.bin holds --size bytes; a READ in it at another offset than where
                                    the handle's last one ended waits --delay ms first (and is logged as JUMP);
                                    with --free-jumps N the server's first N such READs wait for nothing;
                                    every READ waits --pace ms (as in slow-start)
  hostile_sftp.py slow-start        /jump.bin as above; every READ waits --pace ms (one connection is slow, more
                                    go faster) and a handle's first READ past offset 0 waits --delay ms more (a
                                    server starting a reader for it); each READ is logged as "READ <session>",
                                    sessions numbered from 1 in the order they began
  hostile_sftp.py folder --root DIR serves DIR through paramiko's own SFTP server, changed by these options:
      --no-setstat                  SETSTAT and FSETSTAT answer "operation unsupported" (some hosted services)
      --no-posix-rename             posix-rename@openssh.com is unsupported (a plain RENAME never replaces)
      --keep-less                   a file written keeps only the first half of it once closed
      --hold VERB:N[:after]         the Nth VERB request (OPEN, CLOSE, STAT, LSTAT, RENAME, POSIX-RENAME,
                                    REMOVE) waits before it is carried out, or with ":after" before its answer;
                                    "HELD VERB PATH" is printed then. It goes on once --hold-release exists.
                                    VERB@PATH counts only that verb's requests on PATH, a hidden temporary's six
                                    random letters written "*" (/f/.f.bin.*): two connections' requests of one
                                    verb may come in either order, those on one path do not.
      --trace                       each of those requests is printed as "DID VERB PATH"

Listens on a free loopback port and prints "PORT <n>". With --log, every REMOVE, RMDIR and JUMP is appended to
that file (a test checks what the client removed), and so is every READ in slow-start.
"""
import argparse
import re
import socket
import struct
import sys
import threading
import time

MIB = 1 << 20
U64_MAX = (1 << 64) - 1

FXP = dict(INIT=1, VERSION=2, OPEN=3, CLOSE=4, READ=5, WRITE=6, LSTAT=7, FSTAT=8, SETSTAT=9, FSETSTAT=10,
           OPENDIR=11, READDIR=12, REMOVE=13, MKDIR=14, RMDIR=15, REALPATH=16, STAT=17, RENAME=18,
           STATUS=101, HANDLE=102, DATA=103, NAME=104, ATTRS=105, EXTENDED=200)
OK, EOF, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8
S_IFDIR, S_IFREG = 0o040000, 0o100000


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def sstr(b):
    if isinstance(b, str):
        b = b.encode("utf-8", "surrogateescape")
    return u32(len(b)) + b


def attrs(size=None, mode=None, mtime=1700000000):
    flags, body = 0, b""
    if size is not None:
        flags |= 1
        body += u64(size)
    if mode is not None:
        flags |= 4
        body += u32(mode)
    flags |= 8
    body += u32(mtime) + u32(mtime)
    return u32(flags) + body


def packet(kind, body):
    return u32(len(body) + 1) + bytes([kind]) + body


def status(rid, code, msg=""):
    return packet(FXP["STATUS"], u32(rid) + u32(code) + sstr(msg) + sstr(""))


def name_packet(rid, entries):
    body = u32(rid) + u32(len(entries))
    for name, long_name, a in entries:
        body += sstr(name) + sstr(long_name) + a
    return packet(FXP["NAME"], body)


class Reader:
    def __init__(self, chan):
        self.chan, self.buf = chan, b""

    def exactly(self, n):
        while len(self.buf) < n:
            got = self.chan.recv(65536)
            if not got:
                raise EOFError
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def packet(self):
        (length,) = struct.unpack(">I", self.exactly(4))
        data = self.exactly(length)
        return data[0], data[1:]


class Body:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        (v,) = struct.unpack(">I", self.data[self.at:self.at + 4])
        self.at += 4
        return v

    def u64(self):
        (v,) = struct.unpack(">Q", self.data[self.at:self.at + 8])
        self.at += 8
        return v

    def str(self):
        n = self.u32()
        v = self.data[self.at:self.at + n]
        self.at += n
        return v


class Sftp:
    """One SFTP session on `chan`: a small tree of its own plus the mode's misbehaviour."""

    sessions = 0
    jumps = 0
    sessions_lock = threading.Lock()

    def __init__(self, chan, args):
        self.chan, self.args, self.mode = chan, args, args.mode
        with Sftp.sessions_lock:
            Sftp.sessions += 1
            self.number = Sftp.sessions
        self.handles, self.next_handle = {}, 0
        self.grown = False
        self.next_at = {}  # handle -> where its last read ended

    def send(self, data):
        self.chan.sendall(data)

    def log(self, line):
        if self.args.log:
            with open(self.args.log, "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(line + "\n")

    def handle(self, what):
        self.next_handle += 1
        h = b"h%d" % self.next_handle
        self.handles[h] = what
        return h

    def file_attrs(self, path):
        if self.mode == "huge-size" and path == b"/big.bin":
            return attrs(U64_MAX, S_IFREG | 0o644)
        if self.mode == "growing" and path == b"/grow.bin":
            return attrs(self.args.size, S_IFREG | 0o644)
        if self.mode in ("slow-jumps", "slow-start") and path == b"/jump.bin":
            return attrs(self.args.size, S_IFREG | 0o644)
        if self.mode == "too-much" and path == b"/f.bin":
            return attrs(1000, S_IFREG | 0o644)
        if path in (b"/", b".") or self.is_dir(path):
            return attrs(0, S_IFDIR | 0o755)
        if path.endswith(b".txt") or path.endswith(b".bin"):
            return attrs(5, S_IFREG | 0o644)
        return None

    def is_dir(self, path):
        if path in (b"/", b"."):
            return True
        if self.mode == "deep-tree":
            return path.startswith(b"/top") and not path.endswith(b".txt")
        if self.mode == "silent-delete":
            return path == b"/tree"
        return path == b"/dir"

    def listing(self, path):
        """The entries of a folder: a list, or a generator for an endless one."""
        d, f = attrs(0, S_IFDIR | 0o755), attrs(5, S_IFREG | 0o644)
        if self.mode == "odd-names" and path in (b"/", b"."):
            return [(b"a.txt", b"", f), (b"", b"", f), (b"b.txt", b"", f), (b"a/b.txt", b"", f),
                    (b"/abs.txt", b"", f), (b"dir/", b"", d), (b"c.txt", b"", f)]
        if self.mode == "endless-listing":
            # Short names without attributes: the client's bound is reached in little time.
            none = u32(0)
            return ((b"e%08d" % i, b"", none) for i in range(self.args.cap))
        if self.mode == "long-names" and path == b"/dir":
            return [(b"f%05d.txt" % i, b"-" * 24000, f) for i in range(self.args.cap)]
        if self.mode in ("deep-tree", "silent-delete") and path in (b"/", b"."):
            return [(b"top" if self.mode == "deep-tree" else b"tree", b"", d)]
        if self.mode == "deep-tree" and self.is_dir(path):
            return [(b"f.txt", b"", f), (b"d" * self.args.name_len, b"", d)]
        if self.mode == "silent-delete" and path == b"/tree":
            return [(b"f%d.txt" % i, b"", f) for i in range(5)]
        if path in (b"/", b"."):
            names = {"huge-size": b"big.bin", "growing": b"grow.bin", "too-much": b"f.bin", "slow-jumps": b"jump.bin",
                     "slow-start": b"jump.bin"}
            if self.mode in names:
                return [(names[self.mode], b"", self.file_attrs(b"/" + names[self.mode]))]
        return []

    def content(self, path, offset, length):
        if self.mode == "huge-size":
            data = b"0123456789"
        elif self.mode == "growing":
            total = self.args.size + self.args.extra
            first = self.args.size
            end = min(offset + length, total)
            # The first request to cross the starting size sees the file as it was; later ones see it grown.
            if not self.grown and offset < first < end:
                self.grown = True
                end = first
            return bytes((i % 251) for i in range(offset, end)) if offset < end else None
        elif self.mode == "too-much":
            return b"x" * (length + 100) if offset < 1000 else None
        elif self.mode in ("slow-jumps", "slow-start"):
            return jump_content(self.args.size)[offset:offset + length] or None
        else:
            data = b"hello"
        return data[offset:offset + length] if offset < len(data) else None

    def run(self):
        r = Reader(self.chan)
        kind, body = r.packet()
        if kind != FXP["INIT"]:
            return
        self.send(packet(FXP["VERSION"], u32(3)))
        if self.mode == "flood":
            # DATA answers of 30000 bytes to request ids nobody used.
            sent, i = 0, 0
            filler = b"x" * 30000
            while sent < self.args.cap * MIB:
                one = packet(FXP["DATA"], u32(0x40000000 + i) + sstr(filler))
                self.send(one)
                sent += len(one)
                i += 1
            return
        while True:
            kind, data = r.packet()
            b = Body(data)
            rid = b.u32()
            self.answer(kind, rid, b)

    def answer(self, kind, rid, b):
        if kind == FXP["REALPATH"]:
            path = b.str()
            canon = b"/" if path in (b".", b"") else path
            self.send(name_packet(rid, [(canon, b"", attrs(0, S_IFDIR | 0o755))]))
        elif kind in (FXP["STAT"], FXP["LSTAT"]):
            path = b.str()
            a = self.file_attrs(path)
            self.send(packet(FXP["ATTRS"], u32(rid) + a) if a else status(rid, NO_SUCH_FILE, "no such file"))
        elif kind == FXP["OPENDIR"]:
            path = b.str()
            if not self.is_dir(path):
                self.send(status(rid, NO_SUCH_FILE, "no such file"))
                return
            entries = self.listing(path)
            self.send(packet(FXP["HANDLE"], u32(rid) + sstr(self.handle(iter(entries)))))
        elif kind == FXP["READDIR"]:
            it = self.handles.get(b.str())
            batch = []
            for e in it:
                batch.append(e)
                if len(batch) == (10 if self.mode == "long-names" else 2000):
                    break
            self.send(name_packet(rid, batch) if batch else status(rid, EOF, "end"))
        elif kind == FXP["OPEN"]:
            path = b.str()
            if self.file_attrs(path) is None:
                self.send(status(rid, NO_SUCH_FILE, "no such file"))
                return
            self.send(packet(FXP["HANDLE"], u32(rid) + sstr(self.handle(path))))
        elif kind == FXP["READ"]:
            h = b.str()
            path = self.handles.get(h)
            offset, length = b.u64(), b.u32()
            if self.mode == "slow-jumps" and offset != self.next_at.get(h, 0) and offset < self.args.size:
                with Sftp.sessions_lock:
                    Sftp.jumps += 1
                    free = Sftp.jumps <= self.args.free_jumps
                if not free:
                    self.log("JUMP %d" % offset)
                    time.sleep(self.args.delay / 1000)
            if self.mode == "slow-start" and offset < self.args.size:
                self.log("READ %d" % self.number)
                if h not in self.next_at and offset > 0:
                    time.sleep(self.args.delay / 1000)
            if self.mode in ("slow-jumps", "slow-start") and offset < self.args.size:
                time.sleep(self.args.pace / 1000)
            data = self.content(path, offset, length)
            self.next_at[h] = offset + len(data or b"")
            self.send(packet(FXP["DATA"], u32(rid) + sstr(data)) if data else status(rid, EOF, "end"))
        elif kind == FXP["FSTAT"]:
            path = self.handles.get(b.str())
            self.send(packet(FXP["ATTRS"], u32(rid) + (self.file_attrs(path) or attrs(0, S_IFREG | 0o644))))
        elif kind == FXP["CLOSE"]:
            self.handles.pop(b.str(), None)
            self.send(status(rid, OK))
        elif kind in (FXP["REMOVE"], FXP["RMDIR"]):
            path = b.str()
            self.log(("REMOVE " if kind == FXP["REMOVE"] else "RMDIR ") + path.decode("utf-8", "surrogateescape"))
            if self.mode == "silent-delete" and kind == FXP["REMOVE"]:
                return
            self.send(status(rid, OK))
        elif kind == FXP["EXTENDED"]:
            self.send(status(rid, UNSUPPORTED, "unsupported"))
        else:
            self.send(status(rid, FAILURE, "not here"))


_jump = {}


def jump_content(size):
    """The bytes of /jump.bin: i % 251 at offset i, made once."""
    if size not in _jump:
        _jump[size] = (bytes(range(251)) * (size // 251 + 1))[:size]
    return _jump[size]
def folder_sftp(args):
    """An SFTP interface over the folder args.root, with the changes of the folder mode's options."""
    import os
    import paramiko
    from paramiko.sftp import SFTP_FAILURE, SFTP_OK, SFTP_OP_UNSUPPORTED

    root = args.root
    verb, nth, after = (args.hold.split(":") + ["0", ""])[:3] if args.hold else ("", "0", "")
    seen, lock = {}, threading.Lock()

    def on_path(name, path):
        """The verb with its path, a hidden temporary's random letters as "*"."""
        return name + "@" + re.sub(r"(/\.[^/]+\.)[A-Za-z0-9]{6}$", r"\1*", path)

    def real(path):
        return os.path.join(root, os.path.normpath("/" + path).lstrip("/"))

    def wait(name, path):
        print("HELD", name, path, flush=True)
        while not (args.hold_release and os.path.exists(args.hold_release)):
            time.sleep(0.02)

    def step(name, path, op):
        """Carries out one request, traced and held as asked."""
        if args.trace:
            print("DID", name, path, flush=True)
        with lock:
            keys = (name, on_path(name, path))
            for key in keys:
                seen[key] = seen.get(key, 0) + 1
            held = verb in keys and seen[verb] == int(nth)
        if held and after != "after":
            wait(name, path)
        out = op()
        if held and after == "after":
            wait(name, path)
        return out

    def attempt(op, *paths):
        """op's result on the real paths (SFTP_OK for none), or the SFTP code of its failure."""
        try:
            out = op(*map(real, paths))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return SFTP_OK if out is None else out

    def attributes(stat, path, name=None):
        a = paramiko.SFTPAttributes.from_stat(stat(path))
        if name is not None:
            a.filename = name
        return a

    class Handle(paramiko.SFTPHandle):
        path, written = "", False

        def stat(self):
            return attempt(lambda: attributes(os.fstat, self.readfile.fileno()))

        def chattr(self, attr):
            return SFTP_OP_UNSUPPORTED if args.no_setstat else SFTP_OK

        def write(self, offset, data):
            self.written = True
            return super().write(offset, data)

        def close(self):
            def closing():
                super(Handle, self).close()
                if self.written and args.keep_less:
                    os.truncate(self.path, os.path.getsize(self.path) // 2)
            step("CLOSE", self.path[len(root):], closing)

    class Folder(paramiko.SFTPServerInterface):
        def canonicalize(self, path):
            return os.path.normpath("/" + path)

        def list_folder(self, path):
            return attempt(lambda d: [attributes(os.lstat, os.path.join(d, n), n) for n in os.listdir(d)], path)

        def stat(self, path):
            return step("STAT", path, lambda: attempt(lambda p: attributes(os.stat, p), path))

        def lstat(self, path):
            return step("LSTAT", path, lambda: attempt(lambda p: attributes(os.lstat, p), path))

        def open(self, path, flags, attr):
            mode = attr.st_mode if attr is not None and attr.st_mode is not None else 0o644

            def opened(p):
                h = Handle(flags)
                kind = "r+b" if flags & os.O_RDWR else ("wb" if flags & os.O_WRONLY else "rb")
                h.readfile = h.writefile = os.fdopen(os.open(p, flags, mode & 0o7777), kind)
                h.path = p
                return h

            return step("OPEN", path, lambda: attempt(opened, path))

        def remove(self, path):
            return step("REMOVE", path, lambda: attempt(os.remove, path))

        def rename(self, old, new):
            # Plain SFTP renames never replace a file; posix-rename does.
            return step("RENAME", old, lambda: SFTP_FAILURE if os.path.lexists(real(new)) else attempt(os.rename, old, new))

        def posix_rename(self, old, new):
            if args.no_posix_rename:
                return SFTP_OP_UNSUPPORTED
            return step("POSIX-RENAME", old, lambda: attempt(os.replace, old, new))

        def mkdir(self, path, attr):
            return attempt(os.mkdir, path)

        def rmdir(self, path):
            return attempt(os.rmdir, path)

        def chattr(self, path, attr):
            return SFTP_OP_UNSUPPORTED if args.no_setstat else SFTP_OK

    return Folder


def serve_ssh(conn, args, host_key):
    import paramiko

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "password"

        def check_auth_password(self, username, password):
            return paramiko.AUTH_SUCCESSFUL

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

        def check_channel_subsystem_request(self, channel, name):
            if name != "sftp":
                return False
            if args.mode == "folder":
                return super().check_channel_subsystem_request(channel, name)
            threading.Thread(target=run_sftp, args=(channel, args), daemon=True).start()
            return True

    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    if args.mode == "folder":
        t.set_subsystem_handler("sftp", paramiko.SFTPServer, args.folder)
    t.start_server(server=Server())
    while t.is_active():
        time.sleep(0.2)


def run_sftp(chan, args):
    try:
        Sftp(chan, args).run()
    except (EOFError, OSError, Exception):
        pass
    finally:
        try:
            chan.close()
        except Exception:
            pass


def banner(conn, args):
    line = b"this is no ssh server, only text\r\n"
    block = line * 100
    sent = 0
    while sent < args.cap * MIB:
        conn.sendall(block)
        sent += len(block)
        time.sleep(0.01)


def shared_host_key():
    """One host key for every run on this machine: a client that met a port before finds the same key there."""
    import os
    import tempfile
    import paramiko
    path = os.path.join(tempfile.gettempdir(), "varnolt-hostile-sftp-host-key")
    try:
        return paramiko.ECDSAKey.from_private_key_file(path)
    except (OSError, paramiko.SSHException):
        key = paramiko.ECDSAKey.generate()
        part = "%s.%d" % (path, os.getpid())
        key.write_private_key_file(part)
        os.replace(part, path)
        return paramiko.ECDSAKey.from_private_key_file(path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["endless-listing", "flood", "odd-names", "huge-size", "too-much", "growing",
                                    "long-names", "deep-tree", "silent-delete", "banner", "slow-jumps", "slow-start",
                                    "folder"])
    p.add_argument("--cap", type=int, default=0, help="entries (endless-listing, long-names) or MiB (flood, banner)")
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--extra", type=int, default=100000)
    p.add_argument("--name-len", type=int, default=1)
    p.add_argument("--delay", type=int, default=500, help="ms (slow-jumps, slow-start)")
    p.add_argument("--pace", type=int, default=0, help="ms (slow-start)")
    p.add_argument("--free-jumps", type=int, default=0, help="slow-jumps")
    p.add_argument("--log", default="")
    p.add_argument("--root", default=".", help="folder: the folder served")
    for flag in ("--no-setstat", "--no-posix-rename", "--keep-less", "--trace"):
        p.add_argument(flag, action="store_true")
    p.add_argument("--hold", default="")
    p.add_argument("--hold-release", default="")
    args = p.parse_args()
    if not args.cap:
        args.cap = {"endless-listing": 3_000_000}.get(args.mode, 512)
    host_key = None if args.mode == "banner" else shared_host_key()
    # One for all connections: a held step is counted over all of them.
    args.folder = folder_sftp(args) if args.mode == "folder" else None
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print("PORT %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        target = banner if args.mode == "banner" else serve_ssh
        extra = () if args.mode == "banner" else (host_key,)

        def serve(conn=conn, target=target, extra=extra):
            try:
                target(conn, args, *extra)
            except Exception:
                pass
            finally:
                conn.close()

        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
