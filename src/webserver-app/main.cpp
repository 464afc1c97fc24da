#include <cstdio>

int main(int, char**) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::puts("varnolt-webserver: not yet wired");
  return 0;
}
