#include "cli/app.hpp"

int main(int argc, char** argv) {
  quorvan::cli::CliWiring wiring;
  return quorvan::cli::run_cli(argc, argv, wiring);
}
