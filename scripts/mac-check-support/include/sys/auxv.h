// Mac build check: macOS has no <sys/auxv.h>; include it only in a __linux__ branch.
#error "<sys/auxv.h> does not exist on macOS"
