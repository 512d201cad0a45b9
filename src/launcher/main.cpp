/*
 * Hands the command line to launcher_main, which never returns here.
 */
#include "launcher/launcher.hpp"

int main(int argc, char **argv)
{
    launcher_main(argc, argv);
}
