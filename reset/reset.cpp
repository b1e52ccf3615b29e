// reset/reset.cpp - emptying the nine slots.
#include "reset/reset.h"

#include "slotfile/linetable.h"

// Clears App1 to App9 with the "/L" marker, under the lock that loadTable takes and saveTable
// releases.
void ResetSlots() {
  loadTable("kelhub.ini");
  char key[] = "App0";
  for (char digit = '1'; digit <= '9'; ++digit) {
    key[3] = digit;
    keyValue(key, "/L");
  }
  saveTable();
}
