// mptool: the program an operator runs on a Linux station.
#include "app/programmain.h"

int main(int argc, char **argv)
{
    return run_program(argc, argv, nullptr);
}
