// Mac build check: macOS has no <sys/sysinfo.h>; include it only in a __linux__ branch.
#error "<sys/sysinfo.h> does not exist on macOS"
