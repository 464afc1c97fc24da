// One request per new connection, in a row: connect to 127.0.0.1:PORT, send GET /api/health with
// "Connection: close", read to the server's close, close; N times. Prints the mean wall time per request in
// nanoseconds, and fails on any answer other than 200.
// Usage: connect_loop PORT N
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int port = atoi(argv[1]);
  const long n = atol(argv[2]);
  char request[256];
  const int len = snprintf(request, sizeof request,
                           "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) return perror("connect"), 1;
    if (write(fd, request, (size_t)len) != len) return perror("write"), 1;
    char buf[4096];
    size_t have = 0;
    ssize_t got;
    while ((got = read(fd, buf + have, sizeof buf - 1 - have)) > 0) have += (size_t)got;
    buf[have] = 0;
    if (strncmp(buf, "HTTP/1.1 200 ", 13) != 0) return fprintf(stderr, "answer: %.80s\n", buf), 1;
    close(fd);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.0f\n", ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / (double)n);
  return 0;
}
