// Stand-in for the Mac's <mach-o/dyld.h> (Mac build check).
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// The path the program was started with; 0, or -1 with *bufsize set to the
// room needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
