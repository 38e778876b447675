#pragma once

// The tray menu of a running program, reached the way a tray host reaches
// it: the program's menu exported on the session bus (com.canonical.dbusmenu).

#include <sys/types.h>

#include <string>
#include <vector>

#include <memory>

namespace ruk::test {

// A tray host on the session bus, as a desktop's panel provides one: owns
// org.kde.StatusNotifierWatcher and takes every item's registration, from a
// thread of its own, for as long as it lives.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the name is ours on the bus.
  bool ready() const;
  // The items that registered with it (their bus name and path, as sent).
  std::vector<std::string> items() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The labels of the tray menu's items of the program `pid`, in order; empty
// while the program has no menu on the bus.
std::vector<std::string> tray_menu_labels(pid_t pid);

// Sends the "clicked" event of the item labelled `label`, as a tray host does
// when the operator chooses it; false when there is no such item. Whether
// the program answered is not looked at.
bool click_tray_menu_item(pid_t pid, const std::string& label);

}  // namespace ruk::test
