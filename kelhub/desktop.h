// kelhub/desktop.h - kelhub desktop: a freedesktop desktop entry through
// which a file manager's "Open with" serves a file with a Windows program.
#pragma once

// kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove], the words
// after "desktop". Writes (or removes) $XDG_DATA_HOME/applications/
// kelhub-<program>.desktop (default ~/.local/share/applications) whose Exec
// runs "kelhub open --wait PROG %f". 0, 1 on failure, 2 for bad usage.
int DesktopCommand(int argc, char** argv);
