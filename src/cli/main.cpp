/*
 * Hands the command line to run_cli with the default wiring.
 */
#include "cli/agent_factory.hpp"

int main(int argc, char** argv) {
  return quorvan::cli::run_cli(argc, argv, quorvan::cli::default_wiring());
}
