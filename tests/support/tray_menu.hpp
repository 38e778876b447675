#pragma once

// The tray menu of a running program, reached the way a tray host reaches
// it: the program's menu exported on the session bus (com.canonical.dbusmenu).

#include <sys/types.h>

#include <string>
#include <vector>

namespace ruk::test {

// The labels of the tray menu's items of the program `pid`, in order; empty
// while the program has no menu on the bus.
std::vector<std::string> tray_menu_labels(pid_t pid);

// Sends the "clicked" event of the item labelled `label`, as a tray host does
// when the operator chooses it; false when there is no such item. Whether
// the program answered is not looked at.
bool click_tray_menu_item(pid_t pid, const std::string& label);

}  // namespace ruk::test
