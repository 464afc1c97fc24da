#!/usr/bin/env python3
"""Servers that answer as an attacker would, for tests of the bounds on what a remote server may send.

  hostile_servers.py ftp-greeting     an FTP greeting of 1 MB lines that never ends
  hostile_servers.py ftp-listing      an FTP server whose LIST never ends (lines of about 300 bytes)
  hostile_servers.py dav-listing      a WebDAV server whose PROPFIND body never ends (chunked)
  hostile_servers.py dav-endless-file
                                      a WebDAV share whose root lists big.bin as 10 bytes; HEAD gives no
                                      length, and GET ignores Range and sends a body that never ends (chunked)
  hostile_servers.py dav-gzip-listing a WebDAV server whose PROPFIND body comes in a gzip transfer coding that
                                      expands without end (a few KiB sent per decoded MiB, as fast as it goes)
  hostile_servers.py dav-redirect --target URL
                                      a WebDAV share under /dav/ (a.txt and the folder sub/) whose GET, HEAD,
                                      PUT, DELETE and MOVE answer with redirects into URL (302 for GET and
                                      HEAD, 307 otherwise): GET and HEAD to URL/api/connections, the others
                                      to URL/api/connections/victim. GET /log gives the requests it saw.
  hostile_servers.py ftp-tree         an FTP server whose every folder holds one more folder (--name, "d" by
                                      default) down to --depth levels below "/" (0: no bottom), whose PWD
                                      always answers "/", and which removes every folder it is asked to
  hostile_servers.py ftp-slash-names  an FTP server whose root lists names holding "/" ("a/b.txt",
                                      "/abs.txt", "../up.txt", the folder "sub/") beside "plain.txt"
  hostile_servers.py ftp-data-port --target URL
                                      an FTP server whose every passive reply names the port of URL for the
                                      data connection, and which answers LIST and STOR as done without using it

Listens on a free loopback port and prints "PORT <n>". "Never ends" stops at --cap MiB (512 by default), so
a client without bounds fails its test instead of taking the machine's memory.
"""
import argparse
import json
import socket
import sys
import threading
import zlib

MIB = 1 << 20


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def send_repeated(conn, block, cap):
    """Sends `block` again and again until `cap` bytes went out or the peer left; True when the cap was reached."""
    sent = 0
    try:
        while sent < cap:
            conn.sendall(block)
            sent += len(block)
        return True
    except OSError:
        return False


def read_line(f):
    line = f.readline()
    return line.decode("latin-1").rstrip("\r\n") if line else None


def ftp_greeting(conn, cap):
    line = b"220-" + b"x" * (MIB - 6) + b"\r\n"
    if send_repeated(conn, line, cap):
        conn.sendall(b"220 ready\r\n")


def ftp_session(conn, step):
    """Greets, then hands each command to `step(verb)`, which answers it or returns False: the login and the
    steps around it (USER, PASS, TYPE, NOOP, PWD, CWD) and QUIT are answered here, anything else with 550."""
    replies = {"USER": b"331 Password?\r\n", "PASS": b"230 In.\r\n", "TYPE": b"200 OK.\r\n", "NOOP": b"200 OK.\r\n",
               "PWD": b'257 "/" is current\r\n', "CWD": b"250 OK.\r\n"}
    f = conn.makefile("rb")
    conn.sendall(b"220 ready\r\n")
    while True:
        line = read_line(f)
        if line is None:
            return
        verb = line.split(" ", 1)[0].upper()
        if verb == "QUIT":
            conn.sendall(b"221 Bye.\r\n")
            return
        if not step(verb):
            conn.sendall(replies.get(verb, b"550 No.\r\n"))


def ftp_listing(conn, cap):
    data = None

    def step(verb):
        nonlocal data
        if verb == "PASV":
            data = listener()
            port = data.getsockname()[1]
            conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port // 256, port % 256))
        elif verb == "LIST" and data is not None:
            conn.sendall(b"150 Here it comes.\r\n")
            d, _ = data.accept()
            data.close()
            data = None
            entry = b"-rw-r--r-- 1 owner group 1234 Jan 5 12:34 " + b"n" * 250 + b"\r\n"
            done = send_repeated(d, entry * (MIB // len(entry)), cap)
            d.close()
            if done:
                conn.sendall(b"226 Done.\r\n")
        else:
            return False
        return True

    ftp_session(conn, step)


SLASH_NAMES = [b"-rw-r--r-- 1 owner group 6 Jan 5 12:34 " + n for n in (b"a/b.txt", b"/abs.txt", b"../up.txt")] + [
    b"drwxr-xr-x 2 owner group 0 Jan 5 12:34 sub/", b"-rw-r--r-- 1 owner group 6 Jan 5 12:34 plain.txt"]


def ftp_tree(conn, cap, depth, name, root_lines=None):
    f = conn.makefile("rb")
    conn.sendall(b"220 ready\r\n")
    data = None
    level = 0  # of the folder CWD entered last

    def level_of(path):
        """How deep `path` lies in the tree, or None when it names nothing there."""
        parts = [p for p in path.split("/") if p]
        base = 0 if path.startswith("/") else level
        if any(p != name for p in parts) or (depth and base + len(parts) > depth):
            return None
        return base + len(parts)

    while True:
        line = f.readline()
        if not line:
            return
        line = line.decode("latin-1").rstrip("\r\n")
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            conn.sendall(b"331 Password?\r\n")
        elif verb == "PASS":
            conn.sendall(b"230 In.\r\n")
        elif verb in ("TYPE", "NOOP"):
            conn.sendall(b"200 OK.\r\n")
        elif verb == "PWD":
            conn.sendall(b'257 "/" is current\r\n')
        elif verb == "CWD":
            found = level_of(arg)
            if found is None:
                conn.sendall(b"550 No such folder.\r\n")
            else:
                level = found
                conn.sendall(b"250 OK.\r\n")
        elif verb == "RMD":
            conn.sendall(b"250 Removed.\r\n" if level_of(arg) else b"550 No such folder.\r\n")
        elif verb == "PASV":
            data = listener()
            port = data.getsockname()[1]
            conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port // 256, port % 256))
        elif verb == "LIST" and data is not None:
            conn.sendall(b"150 Here it comes.\r\n")
            d, _ = data.accept()
            data.close()
            data = None
            if root_lines is not None:
                d.sendall(b"".join(line + b"\r\n" for line in root_lines) if level == 0 else b"")
            elif not depth or level < depth:
                d.sendall(b"drwxr-xr-x 2 owner group 0 Jan 5 12:34 %s\r\n" % name.encode())
            d.close()
            conn.sendall(b"226 Done.\r\n")
        elif verb == "QUIT":
            conn.sendall(b"221 Bye.\r\n")
            return
        else:
            conn.sendall(b"550 No.\r\n")


def ftp_data_port(conn, cap, port):
    def step(verb):
        if verb == "PASV":
            conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port // 256, port % 256))
        elif verb == "EPSV":
            conn.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % port)
        elif verb in ("LIST", "STOR"):
            conn.sendall(b"150 Go ahead.\r\n226 Done.\r\n")
        else:
            return False
        return True

    ftp_session(conn, step)


def dav_listing(conn, cap):
    f = conn.makefile("rb")
    while True:
        line = read_line(f)
        if not line:
            break
    conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
    head = b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
    conn.sendall(b"%x\r\n%s\r\n" % (len(head), head))
    entry = b"<D:response><D:href>/dav/" + b"f" * 200 + b"</D:href><D:propstat><D:prop>" \
            b"<D:getcontentlength>1</D:getcontentlength></D:prop></D:propstat></D:response>"
    payload = entry * (MIB // len(entry))
    if send_repeated(conn, b"%x\r\n%s\r\n" % (len(payload), payload), cap):
        tail = b"</D:multistatus>"
        conn.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))


def read_request(f):
    """The request line and the headers (names in lower case) of the next request, None once the peer left."""
    line = read_line(f)
    if not line:
        return None
    headers = {}
    while True:
        h = read_line(f)
        if not h:
            break
        k, _, v = h.partition(":")
        headers[k.strip().lower()] = v.strip()
    return line, headers


def multistatus(items):
    xml = '<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
    for href, is_dir, length in items:
        kind = "<D:collection/>" if is_dir else ""
        xml += ("<D:response><D:href>%s</D:href><D:propstat><D:prop><D:resourcetype>%s</D:resourcetype>"
                "<D:getcontentlength>%d</D:getcontentlength></D:prop></D:propstat></D:response>" % (href, kind, length))
    return (xml + "</D:multistatus>").encode()


def dav_endless_file(conn, cap):
    f = conn.makefile("rb")
    while True:
        request = read_request(f)
        if request is None:
            return
        method = request[0].split(" ")[0]
        if method == "PROPFIND":
            body = multistatus([("/", True, 0), ("/big.bin", False, 10)])
            conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        elif method == "HEAD":
            # A body made as it is sent: no length.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
        elif method == "GET":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            if send_repeated(conn, b"%x\r\n%s\r\n" % (MIB, b"x" * MIB), cap):
                conn.sendall(b"0\r\n\r\n")
            return
        else:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")


def dav_gzip_listing(conn, cap):
    f = conn.makefile("rb")
    if read_request(f) is None:
        return
    conn.sendall(b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                 b"Transfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n")
    # Blanks after the opening tag: no markup ever ends, so nothing in the reply makes an entry.
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    head = packer.compress(b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">')
    block = head + packer.compress(b" " * MIB) + packer.flush(zlib.Z_SYNC_FLUSH)
    more = packer.compress(b" " * MIB) + packer.flush(zlib.Z_SYNC_FLUSH)
    sent = 0
    try:
        while sent < cap:
            conn.sendall(b"%x\r\n%s\r\n" % (len(block), block))
            sent += MIB
            block = more
    except OSError:
        return


def dav_redirect(conn, cap, target, seen):
    f = conn.makefile("rb")
    while True:
        request = read_request(f)
        if request is None:
            return
        line, headers = request
        method, path = line.split(" ")[:2]
        body = b""
        if "content-length" in headers:
            body = f.read(int(headers["content-length"]))
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(read_line(f).split(";")[0], 16)
                if size == 0:
                    read_line(f)
                    break
                body += f.read(size)
                read_line(f)
        seen.append({"method": method, "path": path, "body": body.decode("latin-1")})

        def reply(status, content=b"", extra=""):
            conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status.encode(), len(content), extra.encode())
                         + content)

        if path == "/log":

            reply("200 OK", json.dumps(seen).encode(), "Content-Type: application/json\r\n")
        elif method == "PROPFIND":
            folder = path.rstrip("/")
            items = [(folder + "/", True, 10)]
            if folder == "/dav":
                items += [("/dav/a.txt", False, 10), ("/dav/sub/", True, 10)]
            reply("207 Multi-Status", multistatus(items), "Content-Type: application/xml; charset=utf-8\r\n")
        elif method in ("GET", "HEAD"):
            reply("302 Found", b"", "Location: %s/api/connections\r\n" % target)
        else:
            reply("307 Temporary Redirect", b"", "Location: %s/api/connections/victim\r\n" % target)


def serve(conn, handler, cap):
    # Replies go out at once: a walk of a thousand folders would otherwise wait on delayed acknowledgements.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        handler(conn, cap)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["dav-listing", "dav-redirect", "dav-endless-file", "dav-gzip-listing", "ftp-greeting", "ftp-listing", "ftp-slash-names",
                                    "ftp-tree", "ftp-data-port"])
    p.add_argument("--cap", type=int, default=512, help="MiB after which an endless reply ends")
    p.add_argument("--target", default="http://127.0.0.1:1", help="where dav-redirect sends its redirects")
    p.add_argument("--depth", type=int, default=0, help="ftp-tree: levels below the root (0: no bottom)")
    p.add_argument("--name", default="d", help="ftp-tree: the name of every folder")
    args = p.parse_args()
    seen = []
    modes = {"ftp-greeting": ftp_greeting, "ftp-listing": ftp_listing, "dav-listing": dav_listing,
             "dav-redirect": lambda conn, cap: dav_redirect(conn, cap, args.target, seen),
             "dav-endless-file": dav_endless_file, "dav-gzip-listing": dav_gzip_listing,
             "ftp-tree": lambda conn, cap: ftp_tree(conn, cap, args.depth, args.name),
             "ftp-slash-names": lambda conn, cap: ftp_tree(conn, cap, 1, "sub", SLASH_NAMES),
             "ftp-data-port": lambda conn, cap: ftp_data_port(conn, cap, int(args.target.rsplit(":", 1)[1].strip("/")))}
    s = listener()
    print("PORT %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, modes[args.mode], args.cap * MIB), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
