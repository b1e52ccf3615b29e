// kelcopy/kelcopy.h - the helper behind KELHUB.CMD and KELD.CMD as a
// function, so that a test can run it in a process of its own under a file
// seam that fails (the program kelcopy is main.cpp around it).
#pragma once

// Does what the program kelcopy does for argv (argv[0] its name) and answers
// its exit code.
int KelcopyMain(int argc, char** argv);
