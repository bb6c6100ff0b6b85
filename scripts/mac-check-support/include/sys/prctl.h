// Mac build check: macOS has no <sys/prctl.h>; include it only in a __linux__ branch.
#error "<sys/prctl.h> does not exist on macOS"
