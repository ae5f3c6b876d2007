// The baseline for the start-up benchmark: a C++ program that prints one line and waits, as
// a plugin waits after its handshake, until it is killed.

#include <unistd.h>

#include <cstdio>

int main() {
  std::fputs("1|4|tcp|127.0.0.1:1\n", stdout);
  std::fflush(stdout);
  pause();
}
