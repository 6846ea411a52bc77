/*
 * Opens the named X display for each call and closes it before returning, either to send a window
 * a WM_DELETE_WINDOW request or only to test that the display opens.
 */
#include "support/x11_close.h"

#include <X11/Xlib.h>

namespace voramo::testing {

bool x11_request_close(const std::string& display, unsigned long window) {
  Display* dpy = ::XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = ::XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(::XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // A nonzero result means the event was sent, not that the window closed.
  const bool sent = ::XSendEvent(dpy, window, False, NoEventMask, &ev) != 0;
  ::XFlush(dpy);
  ::XCloseDisplay(dpy);
  return sent;
}

bool x11_can_connect(const std::string& display) {
  Display* dpy = ::XOpenDisplay(display.c_str());
  if (!dpy) return false;
  ::XCloseDisplay(dpy);
  return true;
}

}  // namespace voramo::testing
