#include "agent/startup.h"

int main(int argc, char** argv) { return brivexd_main(argc, argv); }
