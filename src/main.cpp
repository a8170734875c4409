// The controller process.
#include "core/main_loop.h"

int main(int argc, char** argv) { return PanelMain(argc, argv); }
