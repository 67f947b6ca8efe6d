/*
 * Starts the whole program through runOrvaneSignApp and returns its exit code.
 */
#include "shell/appmain.h"

int main(int argc, char *argv[]) { return runOrvaneSignApp(argc, argv); }
