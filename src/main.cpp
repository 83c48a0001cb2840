/*
 * Hands the command line to lumio::cmd::execute, whose result becomes the exit status.
 */
#include "cmd/cmd.hpp"

int main(int argc, char** argv) { return lumio::cmd::execute(argc, argv); }
