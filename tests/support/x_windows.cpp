/*
 * Finds a process's large on-screen window on an X display and asks it to close. `shown_window_of`
 * walks the root window's children, matches each one's owner through `pid_of`, and yields an id
 * that `close` accepts. They share the connection opened in the constructor, which is null when no
 * display could be opened; `close` needs it non-null, so check `connected()` first.
 */
#include "x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ruk::test {

XWindows::XWindows() : display_(XOpenDisplay(nullptr)) {
  // Windows come and go between listing them and reading their properties
  // (a menu, the engine's own): such a read fails and is passed over,
  // where Xlib's own handler would end the process.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
}

XWindows::~XWindows() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<pid_t> XWindows::pid_of(XWindow w) const {
  // With True the atom is looked up, not created: None means no client has ever named it, so no
  // window can carry it.
  Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // Xlib returns 32-bit properties as an array of long, eight bytes each on 64-bit Linux, hence
  // the read through unsigned long.
  pid_t pid = count == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) : -1;
  XFree(data);
  return pid;
}

std::optional<XWindow> XWindows::shown_window_of(pid_t pid) const {
  if (display_ == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(display_), parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (pid_of(children[i]) == pid && XGetWindowAttributes(display_, children[i], &attrs) &&
        attrs.map_state == IsViewable && attrs.width >= 1000) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

void XWindows::close(XWindow w) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, w, False, NoEventMask, &event);
  // XSendEvent only queues the request; unflushed, it could sit in the client's buffer while the
  // caller waits.
  XFlush(display_);
}

}  // namespace ruk::test
