// kelcopy/main.cpp - the program kelcopy: all of it is KelcopyMain.
#include "kelcopy/kelcopy.h"

int main(int argc, char** argv) { return KelcopyMain(argc, argv); }
