#include <cstdio>
#include <string>

#include "src/cmd/orvik/build_info.h"

int main(int, char**) {
  std::string line = "orvik " + std::string(orvik::buildinfo::kVersion) + "\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
