// The floor of serving one small file per request: a single-threaded HTTP/1.1 server that, for each request
// on a keep-alive connection, opens the file, takes its size from fstat, writes the head and sendfile's the
// body, then closes it. No parsing beyond the end of the head, no routing; a thread of its own per
// connection, so several clients are served at once with nothing between them.
// Usage: stream_floor PORT FILE   (listens on 127.0.0.1, prints "ready" once it does)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static void serve(int c, const char* path) {
  char buf[8192];
  size_t have = 0;
  for (;;) {
    char* end;
    while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
      if (have == sizeof buf) return;
      ssize_t n = read(c, buf + have, sizeof buf - have);
      if (n <= 0) return;
      have += (size_t)n;
    }
    size_t used = (size_t)(end + 4 - buf);
    memmove(buf, buf + used, have - used);
    have -= used;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    char head[256];
    int h = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\n\r\n",
                     (long long)st.st_size);
    if (write(c, head, (size_t)h) != h) return;
    off_t off = 0;
    while (off < st.st_size)
      if (sendfile(c, fd, &off, (size_t)(st.st_size - off)) <= 0) return;
    close(fd);
  }
}

static const char* g_path;

static void* connection(void* arg) {
  int c = (int)(long)arg;
  serve(c, g_path);
  close(c);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-reply must not end the server
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 1024) != 0) return 1;
  g_path = argv[2];
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, 0, connection, (void*)(long)c) != 0) {
      close(c);
      continue;
    }
    pthread_detach(t);
  }
}
