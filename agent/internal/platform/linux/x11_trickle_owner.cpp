#include "agent/internal/platform/linux/x11_trickle_owner.hpp"

#include <poll.h>

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace quillowmar::platform {

TrickleOwner::TrickleOwner(const std::string& display, std::chrono::milliseconds every, int pieces,
                           std::function<void(const std::string&)> event)
    : dpy_(XOpenDisplay(display.empty() ? nullptr : display.c_str())),
      every_(every),
      pieces_(pieces),
      event_(std::move(event)) {
  if (dpy_ == nullptr) return;
  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
  XSync(dpy_, False);
  if (event_) event_("owner");
  th_ = std::thread([this] { Serve(); });
}

TrickleOwner::~TrickleOwner() {
  Stop();
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

void TrickleOwner::Stop() {
  stop_ = true;
  if (th_.joinable()) th_.join();
}

void TrickleOwner::Serve() {
  const Atom incr = XInternAtom(dpy_, "INCR", False);
  Window requestor = 0;
  Atom property = 0;
  while (!stop_) {
    if (XPending(dpy_) == 0) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      (void)::poll(&p, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == SelectionClear) {
      lost_ = true;
      if (event_) event_("lost");
      return;
    }
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      requestor = req.requestor;
      property = req.property;
      XSelectInput(dpy_, requestor, PropertyChangeMask);
      long size = 1 << 20;
      XChangeProperty(dpy_, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                      1);
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.property = req.property;
      reply.xselection.time = req.time;
      XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
      XFlush(dpy_);
      if (event_) event_("request");
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window == requestor &&
               ev.xproperty.atom == property && sent_ < pieces_) {
      std::this_thread::sleep_for(every_);
      XChangeProperty(dpy_, requestor, property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
      XFlush(dpy_);
      const int n = ++sent_;
      if (event_) event_("piece " + std::to_string(n));
    }
  }
}

}  // namespace quillowmar::platform
