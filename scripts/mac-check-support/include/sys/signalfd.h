// Mac build check: macOS has no <sys/signalfd.h>; include it only in a __linux__ branch.
#error "<sys/signalfd.h> does not exist on macOS"
