// Mac build check: macOS has no <linux/rtnetlink.h>; include it only in a __linux__ branch.
#error "<linux/rtnetlink.h> does not exist on macOS"
