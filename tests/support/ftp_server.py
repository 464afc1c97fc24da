#!/usr/bin/python3
"""A pyftpdlib FTP server for the tests, on 127.0.0.1 and a port the system picks.

Prints "PORT <n>" once it listens. Options shape the replies the tests need:
  --dos                 LIST answers DOS-style lines
  --idle SECS           drop a control connection idle that long
  --drops FILE          add a line to FILE each time an idle connection has been dropped
  --cut-retr            RETR sends half of the file, then 426
  --silent              accept connections and never answer
  --keep-less           a finished STOR keeps only the first half of what it was sent
  --hide-dot            LIST, MLST, SIZE and MDTM do not show names that start with "."
  --upload-only         RNFR and DELE are refused (550)
  --hold VERB:N[:after] the Nth VERB command (of all connections) waits before it is carried out, or with
                        ":after" is carried out and its reply waits; "HELD VERB ARG" is printed then. It goes
                        on once the --hold-release file exists, and never once its client has left: a test
                        kills the client at a known step.
  --hold-armed FILE     the VERB commands of --hold are counted only once FILE exists, so a test holds the
                        Nth one after a known moment rather than one the page may have asked on its own
  --trace               every command carried out is printed as "DID VERB ARG" (the steps a test may hold)
  --hold-stor NAME      a STOR of NAME, or of a hidden temporary for it (".~NAME.*"), waits for the gate
  --gate DIR            a held RETR or STOR writes DIR/held once and waits until DIR/go exists (without it
                        a held RETR waits for a file named like it plus ".go" beside it)
"""
import argparse
import os
import socket
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer
import logging
logging.basicConfig(level=logging.WARNING)

ap = argparse.ArgumentParser()
ap.add_argument('--root', default='.')
ap.add_argument('--user', default='tester')
ap.add_argument('--password', default='secret')
ap.add_argument('--dos', action='store_true')
ap.add_argument('--idle', type=int, default=0)
ap.add_argument('--drops', default='')
ap.add_argument('--cut-retr', action='store_true')
ap.add_argument('--silent', action='store_true')
# Downloads of files with this name wait until a file named like it plus ".go" appears beside them.
ap.add_argument('--hold-retr', default='')
# RNTO onto an existing file is refused (550), as some servers do.
ap.add_argument('--no-rename-over', action='store_true')
# Uploads of files with this name (or hidden temporaries for it) wait for the gate (--gate).
ap.add_argument('--hold-stor', default='')
ap.add_argument('--gate', default='')
ap.add_argument('--keep-less', action='store_true')
ap.add_argument('--hide-dot', action='store_true')
ap.add_argument('--upload-only', action='store_true')
ap.add_argument('--hold', default='')
ap.add_argument('--hold-release', default='')
ap.add_argument('--hold-armed', default='')
ap.add_argument('--trace', action='store_true')
args = ap.parse_args()

if args.silent:
    lsock = socket.socket()
    lsock.bind(('127.0.0.1', 0))
    lsock.listen(16)
    print('PORT', lsock.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = lsock.accept()
        held.append(conn)  # never answered, never closed


class HidingFS(AbstractedFS):
    def listdir(self, path):
        names = super().listdir(path)
        return [n for n in names if not n.startswith('.')] if args.hide_dot else names


def held(path, released):
    """Whether a transfer of `path` waits on: the gate, when there is one, says when it goes on."""
    if not args.gate:
        return not released
    if os.path.exists(os.path.join(args.gate, 'go')):
        return False
    note = os.path.join(args.gate, 'held')
    if not os.path.exists(note):
        with open(note + '.tmp', 'w') as f:
            f.write(os.path.basename(path))
        os.rename(note + '.tmp', note)
    return True


def hidden(path):
    return args.hide_dot and os.path.basename(path).startswith('.')


class Hold:
    """The one command to hold, and how many of its verb have been seen."""

    def __init__(self, asked):
        parts = asked.split(":") if asked else ["", "0"]
        self.verb, self.nth, self.after = parts[0].upper(), int(parts[1]), parts[2:] == ['after']
        self.seen = 0

    def hits(self, cmd):
        if cmd != self.verb or (args.hold_armed and not os.path.exists(args.hold_armed)):
            return False
        self.seen += 1
        return self.seen == self.nth

    @staticmethod
    def released():
        return bool(args.hold_release) and os.path.exists(args.hold_release)


hold = Hold(args.hold)


class Handler(FTPHandler):
    abstracted_fs = HidingFS
    timed_out = False

    def handle_timeout(self):
        self.timed_out = True
        super().handle_timeout()

    # Tests wait for this line rather than for the idle time to pass.
    def on_disconnect(self):
        if self.timed_out and args.drops:
            with open(args.drops, 'a') as f:
                f.write('dropped\n')
    held_replies = None  # replies kept back while a command's answer is held

    def process_command(self, cmd, *a, **kw):
        if args.trace:
            print('DID', cmd, a[0] if a else '', flush=True)
        if not hold.hits(cmd):
            return super().process_command(cmd, *a, **kw)
        if hold.after:
            self.held_replies = []
            super().process_command(cmd, *a, **kw)
        print('HELD', cmd, a[0] if a else '', flush=True)
        self.wait_release(cmd, a, kw)

    def wait_release(self, cmd, a, kw):
        if self._closed:
            return
        if not Hold.released():
            self.ioloop.call_later(0.02, self.wait_release, cmd, a, kw)
        elif self.held_replies is not None:
            replies, self.held_replies = self.held_replies, None
            for r in replies:
                self.push(r)
        else:
            super().process_command(cmd, *a, **kw)

    def ftp_SIZE(self, path):
        if hidden(path):
            self.respond('550 No such file or directory.')
            return
        return super().ftp_SIZE(path)

    def ftp_MLST(self, path):
        if hidden(path):
            self.respond('550 No such file or directory.')
            return
        return super().ftp_MLST(path)

    def ftp_MDTM(self, path):
        if hidden(path):
            self.respond('550 No such file or directory.')
            return
        return super().ftp_MDTM(path)

    def ftp_RNFR(self, path):
        if args.upload_only:
            self.respond('550 Not allowed.')
            return
        return super().ftp_RNFR(path)

    def ftp_DELE(self, path):
        if args.upload_only:
            self.respond('550 Not allowed.')
            return
        return super().ftp_DELE(path)

    def on_file_received(self, file):
        if args.keep_less:
            os.truncate(file, os.path.getsize(file) // 2)

    def push(self, s):
        if self.held_replies is not None:
            self.held_replies.append(s)
            return
        # A reply naming a path whose bytes are not UTF-8 (a CWD's) carries those bytes as they are.
        super(FTPHandler, self).push(s.encode('utf8', 'surrogateescape'))

    def ftp_RNTO(self, path):
        if args.no_rename_over and os.path.exists(path):
            self.respond('550 Cannot rename over an existing file.')
            return
        return super().ftp_RNTO(path)

    def ftp_STOR(self, file, mode='w'):
        name = os.path.basename(file)
        if args.hold_stor and (name == args.hold_stor or name.startswith('.~' + args.hold_stor + '.')) \
                and held(file, False):
            self.ioloop.call_later(0.05, self.ftp_STOR, file, mode)
            return file
        return super().ftp_STOR(file, mode)

    def ftp_LIST(self, path):
        if not args.dos:
            return super().ftp_LIST(path)
        lines = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            stamp = time.strftime('%m-%d-%y  %I:%M%p', time.localtime(os.path.getmtime(full)))
            size = '<DIR>' if os.path.isdir(full) else str(os.path.getsize(full))
            lines.append('%s  %14s %s\r\n' % (stamp, size, name))
        self.push_dtp_data(''.join(lines).encode('utf8'), isproducer=False, cmd='LIST')
        return path

    def ftp_RETR(self, file):
        if args.hold_retr and os.path.basename(file) == args.hold_retr and held(file, os.path.exists(file + '.go')):
            self.ioloop.call_later(0.05, self.ftp_RETR, file)
            return file
        if not args.cut_retr:
            return super().ftp_RETR(file)
        with open(file, 'rb') as f:
            data = f.read()
        # Half of the file, then the data connection closes as if the server had aborted it.
        self.push_dtp_data(data[: len(data) // 2], isproducer=False, cmd='RETR')
        return file


class CutDTP(DTPHandler):
    def handle_close(self):
        if not self._closed and args.cut_retr and getattr(self, 'cmd', None) == 'RETR':
            self._resp = ('426 Connection closed; transfer aborted.', logging.debug)
            self.close()
            return
        super().handle_close()


auth = DummyAuthorizer()
auth.add_user(args.user, args.password, args.root, perm='elradfmwMT')
Handler.authorizer = auth
Handler.dtp_handler = CutDTP
Handler.banner = 'test server ready.'
Handler.permit_foreign_addresses = False
# Names that are not UTF-8 travel with their own bytes both ways, as a server on a Unix disk sends them.
Handler.unicode_errors = 'surrogateescape'
if args.idle:
    Handler.timeout = args.idle
server = FTPServer(('127.0.0.1', 0), Handler)
server.max_cons = 256
print('PORT', server.socket.getsockname()[1], flush=True)
try:
    # A poll without a time limit would not wake for the idle timer: connections would never be dropped.
    server.serve_forever(timeout=0.1, handle_exit=True)
except KeyboardInterrupt:
    pass
