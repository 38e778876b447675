/*
 * Plays the desktop's side of the tray on the session bus: it reads and clicks the menu a program
 * exports, and runs a watcher that tray items can register with. A menu request finds the bus
 * names of the process, asks them in turn for the layout, and a click goes to the name that
 * answered. The tray host serves its object from a GLib loop in a thread of its own, and one mutex
 * guards what that thread and the callers share. Its loop must have ended and its thread been
 * joined before the loop and the context are released.
 */
#include "tray_menu.hpp"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ruk::test {

namespace {

// The layout request and the click both go to this object; a connection that does not answer for
// it is passed over.
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/ruk_photo_server/Menu";

// Holds one reference to the process's shared session bus connection for the length of a call. The
// connection is null when there is no session bus, so callers test it before they use `call`.
struct Bus {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ~Bus() {
    if (connection != nullptr) g_object_unref(connection);
  }
  // Blocks until the reply, an error or the timeout. Errors are not told apart: each gives null,
  // and so does a reply whose type is not `reply_type`. Floating `args` are consumed by the call,
  // and the caller must unref a reply that is not null.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type, int timeout_ms = 5000) const {
    return g_dbus_connection_call_sync(connection, dest, path, iface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  }
};

// The unique bus names that belong to `pid`.
std::vector<std::string> names_of(const Bus& bus, pid_t pid) {
  std::vector<std::string> found;
  GVariant* names = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (names == nullptr) return found;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) {
    // A connection has one unique name (":1.42") and may own well-known ones too; taking only the
    // unique names lists it once.
    if (name[0] != ':') continue;
    GVariant* owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               g_variant_new("(s)", name), "(u)");
    // A connection can leave the bus between the listing and this question, so a missing answer
    // only skips that name.
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) found.emplace_back(name);
  }
  g_variant_iter_free(iter);
  // The names read in the loop point into this variant, so it is released only after the matches
  // were copied into `found`.
  g_variant_unref(names);
  return found;
}

// The menu's top-level items: (id, label), with the bus name that serves them.
std::pair<std::string, std::vector<std::pair<gint32, std::string>>> menu_items(const Bus& bus,
                                                                              pid_t pid) {
  // The program has several connections on the bus, and one of them answers
  // nothing: the name that served the menu is kept for the next question.
  static std::pair<pid_t, std::string> served_by;
  auto names = names_of(bus, pid);
  // Puts the remembered name in front: with ":1.7" remembered, {":1.5", ":1.7"} becomes {":1.7",
  // ":1.5"}. The process id must match, as the name means nothing for another program. Should the
  // name have gone since, its call gives null and the others are tried.
  if (served_by.first == pid) {
    std::erase(names, served_by.second);
    names.insert(names.begin(), served_by.second);
  }
  for (const auto& name : names) {
    // Asks for the root item (0), one level deep, with an empty property list, which stands for
    // all properties. The timeout is one second instead of five because a silent connection holds
    // up the search for that long.
    GVariant* layout = bus.call(name.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                "(u(ia{sv}av))", 1000);
    if (layout == nullptr) continue;
    served_by = {pid, name};
    std::vector<std::pair<gint32, std::string>> items;
    // The reply is (revision, root item), and an item is (id, properties, children): index 1 is
    // the root and index 2 in it the array of its children.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // The array's elements are variants, so each item has to be unboxed before its tuple can be
      // read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
      const gchar* label = nullptr;
      std::string text;
      // The label points into the properties and is copied before they are released. An item
      // without one, as a separator, keeps its place with an empty text.
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      items.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return {name, items};
  }
  // No connection served a menu: the empty name and list give no labels and no item to click.
  return {};
}

}  // namespace

std::vector<std::string> tray_menu_labels(pid_t pid) {
  Bus bus;
  if (bus.connection == nullptr) return {};
  std::vector<std::string> labels;
  for (const auto& [id, label] : menu_items(bus, pid).second) labels.push_back(label);
  return labels;
}

bool click_tray_menu_item(pid_t pid, const std::string& label) {
  Bus bus;
  if (bus.connection == nullptr) return false;
  // The layout is read afresh for each click, so the id sent is the one the menu has now.
  auto [name, items] = menu_items(bus, pid);
  for (const auto& [id, text] : items) {
    // Labels are compared whole, and with equal labels the first item gets the click.
    if (text != label) continue;
    // An item that ends the program may take the answer with it: what the
    // click did is for the caller to see.
    GVariant* done = bus.call(name.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                              nullptr);
    if (done != nullptr) g_variant_unref(done);
    return true;
  }
  return false;
}

// --- the tray host ---------------------------------------------------------

namespace {

// GDBus checks incoming calls against this description, so `on_call` sees only the two methods
// here, with one string argument. Registration takes the first interface of the node.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

// What the host's thread and the callers share. The loop is built on the context, so the context
// has to stay declared before it.
struct TrayHost::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  mutable std::mutex mutex;
  bool owned = false;
  std::vector<std::string> items;

  // Runs on the host's thread. The sender is put before the service because an item may send a
  // mere object path: ":1.42" and "/Item" are kept as ":1.42 /Item".
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      self->items.push_back(std::string(sender) + " " + service);
    }
    // Both methods are answered, a host's registration too, or the caller would wait for its
    // timeout; null stands for the empty tuple.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Of the three declared properties only the item list is left here. The pointers borrow from
    // `items`, so the lock is held until the variant has copied the strings.
    std::lock_guard lock(self->mutex);
    std::vector<const gchar*> names;
    for (const auto& item : self->items) names.push_back(item.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  void run() {
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this comes before the object and the name are set up.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_property, nullptr, {}};
    guint object = 0;
    guint name = 0;
    // Without a bus the loop still runs, so that the destructor's quit finds it; `owned` then
    // stays false.
    if (bus != nullptr && node != nullptr) {
      // The object is registered before the name is requested, so whoever sees the name can
      // already call it.
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
      // If another process owns the name, the request waits in the bus's queue and `owned` stays
      // false until the name is acquired.
      name = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<State*>(data);
            std::lock_guard lock(self->mutex);
            self->owned = true;
          },
          nullptr, this, nullptr);
    }
    g_main_loop_run(loop);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }
};

TrayHost::TrayHost() : state_(std::make_unique<State>()) {
  // The thread uses the state by raw pointer, which holds because the destructor joins it before
  // the state is freed. The constructor returns at once, so `ready` may still be false.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

TrayHost::~TrayHost() {
  // Queued to the host's own loop: a quit before that loop runs would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  g_source_attach(quit, state_->context);
  g_source_unref(quit);
  // `run` uses the context up to its last line, so the references below are dropped only after the
  // join.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool TrayHost::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

std::vector<std::string> TrayHost::items() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy in order of arrival; an item that registers twice is listed twice.
  return state_->items;
}

}  // namespace ruk::test
