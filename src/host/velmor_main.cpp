#include <cstdio>
#include <cstdlib>

#include "host/gtk_host.h"

int main(int argc, char** argv) {
  velmor::host::RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  int code = velmor::host::run(options);
  std::fflush(nullptr);
  // Worker threads may still be parked in their pools: leave without unwinding them.
  std::_Exit(code);
}
