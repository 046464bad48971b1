// mptool-cli: the update engine without the window, for scripted stations.
#pragma once

// The whole program: parses the arguments, installs the backend (the
// simulated line of the working directory with --sim, else the station's),
// runs the command and returns the exit status (see cli_usage).
int cli_main(int argc, char **argv);
