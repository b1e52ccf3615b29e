// journal/standin.h - stand-ins: a file whose path no request can carry (a
// character the OEM code page lacks, bytes that are not UTF-8, what the
// request format cannot hold, a path too long for DOS) is named to its
// request through a link in a folder of its own on the prefix's stand-in
// drive K: (PREFIX/standins), under a name a request can carry. kelhub makes
// them; the sweep removes each once its request has ended. Each folder has
// a note, run/standins/ID: who made it and the file its link leads to.
#pragma once

#include <string_view>

#include "journal/journal.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"

// The length of a stand-in folder's name.
inline constexpr std::size_t kStandInIdLength = 7;
using StandInId = Text<kStandInIdLength>;

// The stand-in drive's folder in root, made when missing, with drive K:
// mapped to it. False (errno EEXIST) when K: is mapped to another folder,
// else with errno of what failed.
bool StandInDrive(HostPath& root);

// Whether the DOS path dos lies on the stand-in drive.
bool OnStandInDrive(std::string_view dos);
// The folder of a stand-in's DOS path, "K:\ID\NAME" (either case of K);
// empty when dos is none.
std::string_view StandInFolderOf(std::string_view dos);

// Makes a new stand-in folder under root, noted as made by this process
// for the file real; id receives its name.
bool MakeStandInFolder(const HostPath& root, std::string_view real, StandInId& id);
// Removes stand-in id: the link in its folder, the folder and its note. A
// folder that holds anything else (a program saved there) stays, logged.
void RemoveStandIn(std::string_view id);
// Removes (with remove false: counts) every stand-in whose request has
// ended: its maker is gone, and neither the slot file, a request without an
// outcome nor a copy record without one names it.
unsigned SweepStandIns(bool remove);
