// varnsim: one simulated receiver behind a pseudo-terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(varnsim::kSimUsage, stdout);
    return 0;
  }
  varnsim::SimOptions o;
  std::string err;
  if (!varnsim::ParseSimOptions(args, &o, &err)) {
    std::fprintf(stderr, "varnsim: %s\n%s", err.c_str(), varnsim::kSimUsage);
    return 2;
  }
  return varnsim::RunServer(o);
}
