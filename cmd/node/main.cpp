#include <cstdio>

int main() {
  std::puts("tarnwell-node 0.1.0");
  return 0;
}
