// Mac build check: macOS has no <mntent.h>; include it only in a __linux__ branch.
#error "<mntent.h> does not exist on macOS"
