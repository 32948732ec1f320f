/*
 * Hands the command line to the daemon and returns its exit status.
 */
#include "daemon/daemon.hpp"

int main(int argc, char** argv) { return kestrum::daemon::run(argc, argv); }
