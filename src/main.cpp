// The controller process.
#include "core/run/main_loop.h"

int main(int argc, char** argv) { return PanelMain(argc, argv); }
