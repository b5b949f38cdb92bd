// Vantrel Desktop: opens the window on the embedded interface. Takes no arguments.
#include "shell/startup.h"

int main() { return vantrel::shell::run_desktop(vantrel::shell::assemble_application()); }
