#!/usr/bin/env python3
"""Runs a WebDAV server as Debian ships it, sharing one folder on a loopback port, in the foreground.

    debian_webdav.py apache-debian|nginx|lighttpd ROOT DATA PORT USER PASS

Each server reads its package's own settings file where it is installed, with the least changed to share
DATA on 127.0.0.1:PORT: its port, process id and log files go under ROOT, and a share is added where the
file includes its sites (no other line changes). apache-debian is apache2.conf as Debian ships it, with its
`<FilesMatch "^\\.ht">` refusal, the modules Debian enables by default (tests/support/apache-modules.txt)
plus dav and dav_fs, and basic auth for USER; nginx uses its dav and dav_ext modules; lighttpd mod_webdav.
nginx and lighttpd keep a request body in ROOT/body until it is whole.
The server replaces this process (same pid), so a caller waits for it to listen and stops it by its pid;
it never touches the system service.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def apache_modules():
    with open(os.path.join(HERE, "apache-modules.txt")) as f:
        mods = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    lines = []
    for m in mods + ["dav", "dav_fs"]:
        lines.append(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so")
        conf = f"/etc/apache2/mods-available/{m}.conf"
        if os.path.exists(conf):
            lines.append(f"Include {conf}")
    return lines


def rewritten(path, change):
    """The lines of a packaged settings file, each passed through `change` (a list of lines back)."""
    with open(path) as f:
        return "\n".join(out for line in f.read().split("\n") for out in change(line)) + "\n"


def apache(root, data, port, user, password):
    htpasswd = os.path.join(root, "htpasswd")
    subprocess.run(["htpasswd", "-b", "-c", "-m", htpasswd, user, password], check=True, capture_output=True)
    share = [f"DavLockDB {root}/davlock", f'Alias /dav "{data}"', f'<Directory "{data}">', "  Dav On",
             "  AuthType Basic", '  AuthName "varnolt tests"', f"  AuthUserFile {htpasswd}", "  Require valid-user",
             "</Directory>"]

    def change(line):
        l = line.strip()
        if l == "IncludeOptional mods-enabled/*.load":
            return apache_modules()
        if l == "IncludeOptional mods-enabled/*.conf":
            return []
        if l == "Include ports.conf":
            return [f"Listen 127.0.0.1:{port}"]
        if l == "IncludeOptional sites-enabled/*.conf":
            return share
        return [line]

    conf = os.path.join(root, "apache2.conf")
    with open(conf, "w") as f:
        f.write(rewritten("/etc/apache2/apache2.conf", change))
    for d in ("run", "lock", "logs"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # What Debian's /etc/apache2/envvars sets, aimed at this server's own folder.
    os.environ.update(APACHE_RUN_USER="www-data", APACHE_RUN_GROUP="www-data",
                      APACHE_PID_FILE=f"{root}/run/apache2.pid", APACHE_RUN_DIR=f"{root}/run",
                      APACHE_LOCK_DIR=f"{root}/lock", APACHE_LOG_DIR=f"{root}/logs", LANG="C")
    return ["/usr/sbin/apache2", "-d", "/etc/apache2", "-f", conf, "-DFOREGROUND"]


def nginx(root, data, port):
    os.makedirs(os.path.join(root, "body"), exist_ok=True)
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    # Without client_max_body_size nginx refuses a body over 1 MiB: no file of any size could be stored.
    share = ["server {", f"  listen 127.0.0.1:{port};", f"  root {data};", f"  client_body_temp_path {root}/body;",
             "  client_max_body_size 0;", "  location / {", "    dav_methods PUT DELETE MKCOL COPY MOVE;",
             "    dav_ext_methods PROPFIND OPTIONS;", "  }", "}"]

    def change(line):
        l = line.strip()
        if l.startswith("pid "):
            return [f"pid {root}/nginx.pid;"]
        if l.startswith("error_log "):
            return [f"error_log {root}/logs/error.log;"]
        if l.startswith("access_log "):
            return [f"access_log {root}/logs/access.log;"]
        if l.startswith("include /etc/nginx/sites-enabled/"):
            return share
        return [line]

    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(rewritten("/etc/nginx/nginx.conf", change))
    return ["/usr/sbin/nginx", "-c", conf, "-e", f"{root}/logs/error.log", "-g", "daemon off;"]


def lighttpd(root, data, port):
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    os.makedirs(os.path.join(root, "body"), exist_ok=True)
    values = {"server.port": f'{port}\nserver.bind = "127.0.0.1"', "server.document-root": f'"{data}"',
              "server.pid-file": f'"{root}/lighttpd.pid"', "server.errorlog": f'"{root}/logs/error.log"',
              "server.upload-dirs": f'( "{root}/body" )'}

    def change(line):
        key = line.split("=")[0].strip()
        if key in values:
            return [f"{key} = {values[key]}"]
        # It would listen on [::] at the port the file names (80) besides.
        if line.strip().startswith('include_shell "/usr/share/lighttpd/use-ipv6.pl'):
            return []
        return [line]

    conf = os.path.join(root, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(rewritten("/etc/lighttpd/lighttpd.conf", change))
        f.write('include "/etc/lighttpd/conf-available/10-webdav.conf"\n'
                f'webdav.sqlite-db-name := "{root}/webdav.db"\n'
                'webdav.activate = "enable"\nwebdav.is-readonly = "disable"\n')
    return ["/usr/sbin/lighttpd", "-D", "-f", conf]


def main():
    kind, root, data, port, user, password = sys.argv[1:7]
    if kind == "apache-debian":
        argv = apache(root, data, port, user, password)
    elif kind == "nginx":
        argv = nginx(root, data, port)
    elif kind == "lighttpd":
        argv = lighttpd(root, data, port)
    else:
        sys.exit(f"unknown server {kind}")
    # The server drops root for www-data: everything it keeps or serves must be its to write.
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            os.chmod(os.path.join(top, name), 0o777 if name in dirs else 0o666)
    os.chmod(root, 0o777)
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
