// The app's process entry.
#include "app/AppHost.h"

int main(int argc, char** argv, char** envp) { return AppMain(argc, argv, envp); }
