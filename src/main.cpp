#include "cli/entry.h"

int main(int argc, char** argv) { return keldra::runSetup(argc, argv); }
