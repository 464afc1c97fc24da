#!/usr/bin/env python3
"""Changes a file the moment a server starts reading it, as another program on the server would.

    changing_file.py PATH append|truncate|rewrite

Prints "ready" once it watches the file, waits for the first read of its bytes (inotify IN_ACCESS;
looking at its size or time is no read), then appends a MiB, cuts the file to half, or writes other
bytes over it at the same size, prints "done" and exits.
"""
import ctypes
import os
import sys

IN_ACCESS = 0x1


def main():
    path, action = sys.argv[1], sys.argv[2]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    if fd < 0 or libc.inotify_add_watch(fd, path.encode(), IN_ACCESS) < 0:
        sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
    print("ready", flush=True)
    os.read(fd, 4096)
    size = os.path.getsize(path)
    if action == "append":
        with open(path, "ab") as f:
            f.write(b"\xa5" * (1 << 20))
    elif action == "truncate":
        os.truncate(path, size // 2)
    elif action == "rewrite":
        with open(path, "r+b") as f:
            block = b"\x5a" * (1 << 20)
            for at in range(0, size, len(block)):
                f.write(block[: size - at])
    else:
        sys.exit(f"unknown action {action}")
    print("done", flush=True)


if __name__ == "__main__":
    main()
