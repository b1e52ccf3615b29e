// reset/reset.h - the slot reset tool kelr: empties all nine slots of the
// slot file.
#pragma once

// Loads kelhub.ini from the current directory, empties App1 to App9 (adding
// the missing ones) and saves it. A failed file operation ends the program
// with the run-time error report.
void ResetSlots();
