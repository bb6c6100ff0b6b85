// Mac build check: macOS has no <pty.h>; include it only in a __linux__ branch.
#error "<pty.h> does not exist on macOS"
