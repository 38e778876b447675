#pragma once

// A program's top-level windows as the X server sees them, for the tests and
// benchmarks that watch the window as an operator does.

#include <sys/types.h>

#include <optional>

// Xlib's own names stay out of the files that include this one: its macros
// (None, Status, Bool) clash with ordinary code.
struct _XDisplay;

namespace ruk::test {

// An X window's id (Xlib's Window).
using XWindow = unsigned long;

class XWindows {
 public:
  XWindows();
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // False when the display cannot be opened.
  bool connected() const { return display_ != nullptr; }
  _XDisplay* display() const { return display_; }

  // The program's window that is on screen (at least 1,000 pixels wide: the
  // settings window, not a menu).
  std::optional<XWindow> shown_window_of(pid_t pid) const;

  // Asks the window to close, as a window manager's close button does.
  void close(XWindow w) const;

 private:
  std::optional<pid_t> pid_of(XWindow w) const;
  _XDisplay* display_;
};

}  // namespace ruk::test
