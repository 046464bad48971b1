// mptool-sim: the tool on a simulated line of emulated enclosures.
#include "app/programmain.h"

int main(int argc, char **argv)
{
    return run_program(argc, argv, nullptr);
}
