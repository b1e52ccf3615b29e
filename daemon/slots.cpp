// daemon/slots.cpp - the daemon's static storage: the nine slot records and
// the daemon-wide values. Everything starts empty (zero): no slot staged, no
// start outstanding; the shell sets autoClose and idleTicks before the first
// tick.
#include "daemon/daemon.h"

SlotState slotTable[10];
BOOL autoClose;
std::int16_t idleTicks;
char commandBuffer[512];
