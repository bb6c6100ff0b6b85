// Stand-in for the Mac's <net/if_dl.h> (Mac build check): the link-level
// socket address, in the Mac's layout.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#define AF_LINK 18

struct sockaddr_dl {
  uint8_t sdl_len;
  uint8_t sdl_family;
  uint16_t sdl_index;
  uint8_t sdl_type;
  uint8_t sdl_nlen;
  uint8_t sdl_alen;
  uint8_t sdl_slen;
  char sdl_data[12];
};

#define LLADDR(s) ((char*)((s)->sdl_data + (s)->sdl_nlen))
