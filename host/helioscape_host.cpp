// helioscape-host: a stand-in for the 3D host application. It loads the plug-in modules from its
// plug-ins folder, starts them as a host does and runs one command.
#include "host/host_cli.h"

int main(int argc, char** argv) {
    return standin::RunHost(argc, argv);
}
