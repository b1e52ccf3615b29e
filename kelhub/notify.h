// kelhub/notify.h - kelhub open --notify: the outcome shown as a desktop
// notification (notify-send), for a request filed from a desktop entry,
// whose user has no terminal to read it on.
#pragma once

// Whether the arguments of kelhub open hold --notify.
bool WantsNotify(int argc, char** argv);
// From here on, what kelhub writes to standard output and error is kept as
// well as passed on. False (nothing changed) when it cannot be kept.
bool BeginNotifyCapture();
// Shows the last thing kelhub said (its outcome, its refusal) as a
// notification through notify-send when it is on PATH, titled by whether the
// request was filed, naming the file and the program (as given to kelhub
// open, either may be null) when the line does not; else (or when
// notify-send fails: no notification server) writes it to the log. Answers
// rc.
int EndNotifyCapture(int rc, const char* program, const char* file);
