#!/usr/bin/env python3
"""Changes a file the moment a server starts reading it, as another program on the server would.

    changing_file.py PATH append|truncate|rewrite|rewrite-in-second open|access

Prints "ready" once it watches the file, waits for its first opening or the first read of its bytes
(inotify IN_OPEN or IN_ACCESS; looking at its size or time is neither), then appends a MiB, cuts the
file to half, or writes other bytes over its first MiB (the size stays), prints "done" and exits.
rewrite-in-second rewrites as rewrite does, then sets the file's time back into the second it had, half a
second from where it was in it: a same-size rewrite within one second of the last write, made sure. A
server that opens the file to answer a HEAD is watched for reads (and must read with read(2): a file
mapped into memory is read unseen); one that sends the file with a single sendfile call is watched for
the opening, since its read is told only once it ended.
"""
import ctypes
import os
import struct
import sys

IN_ACCESS = 0x1
IN_OPEN = 0x20
IN_IGNORED = 0x8000


def main():
    path, action, event = sys.argv[1], sys.argv[2], sys.argv[3]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    if fd < 0 or libc.inotify_add_watch(fd, path.encode(), IN_OPEN if event == "open" else IN_ACCESS) < 0:
        sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
    print("ready", flush=True)
    # The watch ends (IN_IGNORED) when the file goes: it was never read then.
    mask = struct.unpack_from("iIII", os.read(fd, 4096))[1]
    if mask & IN_IGNORED:
        sys.exit("the file went away before it was read")
    size = os.path.getsize(path)
    if action == "append":
        with open(path, "ab") as f:
            f.write(b"\xa5" * (1 << 20))
    elif action == "truncate":
        os.truncate(path, size // 2)
    elif action in ("rewrite", "rewrite-in-second"):
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.write(b"\x5a" * min(size, 1 << 20))
        if action == "rewrite-in-second":
            second, part = divmod(before.st_mtime_ns, 10**9)
            os.utime(path, ns=(before.st_atime_ns, second * 10**9 + (part + 5 * 10**8) % 10**9))
    else:
        sys.exit(f"unknown action {action}")
    print("done", flush=True)


if __name__ == "__main__":
    main()
