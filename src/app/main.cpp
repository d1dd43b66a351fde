// velmora-karaoke: the program's entry point.

#include <iostream>

#include "app/cli.hpp"
#include "app/launch.hpp"

int main(int argc, char** argv) {
  int status = 0;
  auto options = vk::parse_args(argc, argv, status);
  // No options means that parsing has already settled the outcome, and status holds its exit code.
  if (!options) return status;
  return vk::run_launch(vk::plan_launch(*options, vk::packaged_build()), std::cout, std::cerr);
}
