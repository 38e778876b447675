// The desktop application: the window "main", which shows the settings page
// (desktop_page.cpp, a module loaded at the window's first show), the tray
// and the folder picker. Every GTK call runs on the main thread, which also
// runs the event loop. Built as a module of its own that the program loads
// when it has a display (desktop_loader.cpp): it reaches the program only
// through DesktopHost.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/desktop_page.hpp"
#include "shell/embedded.hpp"
#include "shell/shell_app.hpp"

namespace ruk::shell {

namespace {

// Runs `fn` on the main thread: at once when already there, else queued to
// the event loop. Never through g_main_context_invoke from another thread,
// which runs the function on that thread while the loop is not yet running.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()) {}
  void run(std::function<void()> fn) const {
    if (std::this_thread::get_id() == id_) {
      fn();
      return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

 private:
  std::thread::id id_;
};

// A page hidden this long is dropped: the engine's processes and the page
// held some 220 MB of the studio computer's memory for the rest of the day
// after one look at the settings, against about 1.1 s to make it again at
// the next show. An input left unsaved in a window closed for ten minutes
// goes with it, as in a settings window that was closed.
constexpr guint kPageDropSeconds = 600;

// In an automation start the page stays (a driver may hold its view) unless
// the test says after how many seconds hidden it goes.
guint page_drop_seconds(bool automation) {
  if (!automation) return kPageDropSeconds;
  const char* value = std::getenv("RUK_TEST_PAGE_DROP_SECONDS");
  if (value == nullptr) return 0;
  char* end = nullptr;
  unsigned long seconds = std::strtoul(value, &end, 10);
  return end != value && *end == '\0' && seconds <= 86400 ? static_cast<guint>(seconds) : 0;
}

class DesktopApp : public ShellApp, public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(ShellOptions& options, const AppContext& context, std::vector<std::string> args,
             DesktopHost host)
      : options_(options), context_(context), args_(std::move(args)), host_(std::move(host)) {
    automation_ = std::find(args_.begin(), args_.end(), kAutomationArgument) != args_.end();
    page_drop_seconds_ = page_drop_seconds(automation_);
  }

  ~DesktopApp() override { cancel_page_drop(); }

  // The browser engine keeps its storage and its cache in folders named
  // after the program under the user's data and cache folders, and makes
  // them (with ~/.local/share and ~/.cache, when missing) with the umask's
  // modes: under a umask of 000 anyone could have written there. Made here
  // first, before anything of the engine runs, they are the user's alone;
  // folders that are there already keep their modes.
  void make_private_folders() const {
    for (const gchar* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
      gchar* folder = g_build_filename(base, context_.identifier.c_str(), nullptr);
      (void)g_mkdir_with_parents(folder, 0700);
      g_free(folder);
    }
  }

  void build() {
    g_set_prgname(context_.identifier.c_str());
    g_set_application_name(context_.product_name.c_str());
    make_private_folders();
    set_default_icon();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, context_.main_window_label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), context_.main_window_title.c_str());
    GdkGeometry hints{};
    hints.min_width = context_.main_window_min_width;
    hints.min_height = context_.main_window_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // GTK 3 has no switch for maximizing alone: a window that cannot be
    // resized is offered no maximize by the window manager either.
    gtk_window_set_resizable(GTK_WINDOW(window_), context_.main_window_resizable);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopApp::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopApp::on_destroy), this);
    g_signal_connect(window_, "hide", G_CALLBACK(&DesktopApp::on_window_hidden), this);
    g_signal_connect_swapped(window_, "show", G_CALLBACK(+[](DesktopApp* self) {
                               self->cancel_page_drop();
                             }),
                             this);
    if (automation_) {
      // The driver reaches the program through the engine's inspector
      // server, which must be there from the start.
      ensure_page();
      watch_main_loop_gaps();
    }
  }

  // The page, its module loaded on the first need: the window's first show,
  // or automation. Null when the module cannot be loaded (said once on
  // standard error); the window then stays empty.
  DesktopPage* ensure_page() {
    if (page_ || page_failed_) return page_.get();
    auto entry = host_.load_page_module ? host_.load_page_module()
                                        : Result<void*>(fail("no page module"));
    if (!entry) {
      page_failed_ = true;
      std::fprintf(stderr, "the settings page cannot be shown: %s\n", entry.error().c_str());
      return nullptr;
    }
    PageHost page_host;
    page_host.window = GTK_WINDOW(window_);
    page_host.width = context_.main_window_width;
    page_host.height = context_.main_window_height;
    page_host.automation = automation_;
    page_host.command = options_.command_handler;
    page_host.on_main = [main = main_](std::function<void()> fn) { main.run(std::move(fn)); };
    page_host.show_window = [this] { show_main_window(); };
    DesktopPageFactory factory = reinterpret_cast<DesktopPageFactory (*)()>(*entry)();
    page_ = factory(std::move(page_host));
    return page_.get();
  }

  // --- AppHandle ---------------------------------------------------------

  void show_main_window() override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak] {
      auto self = weak.lock();
      if (!self || self->window_ == nullptr) return;
      // The page comes into being with the window's first show.
      if (DesktopPage* page = self->ensure_page()) page->view();
      GtkWindow* window = GTK_WINDOW(self->window_);
      gtk_window_deiconify(window);
      gtk_widget_show(self->window_);
      gtk_window_present(window);
    });
  }

  void hide_main_window() override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak] {
      auto self = weak.lock();
      if (self && self->window_ != nullptr) gtk_widget_hide(self->window_);
    });
  }

  void emit(std::string_view event, std::string payload_json) override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak, name = std::string(event), payload = std::move(payload_json)] {
      auto self = weak.lock();
      if (self && self->page_) self->page_->emit(name, payload);
    });
  }

  bool request_exit(int code) override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak, code] {
      if (auto self = weak.lock()) self->quit(code);
    });
    return true;
  }

  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak, done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) {
        done(std::nullopt);
        return;
      }
      self->show_folder_picker(std::move(done));
    });
  }

  Result<bool> build_tray(const TrayLayout& layout) override;
  // The indicator itself, from what build_tray prepared; at once when a
  // tray host is there, else when one appears.
  Result<bool> make_tray_icon();

  // --- ShellApp ----------------------------------------------------------

  void second_start(std::vector<std::string> args, std::string cwd) override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak, args = std::move(args), cwd = std::move(cwd)] {
      auto self = weak.lock();
      if (self && self->options_.single_instance) self->options_.single_instance(*self, args, cwd);
    });
  }

  Result<int> run() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The stop signals have been blocked in every thread since start; they
    // now reach the loop, through GLib's own handler, from the main thread.
    g_unix_signal_add(SIGINT, &DesktopApp::on_stop_signal, this);
    g_unix_signal_add(SIGTERM, &DesktopApp::on_stop_signal, this);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // What arrived before GLib's handler took over.
    if (host_.stop_fd >= 0) {
      g_unix_fd_add(host_.stop_fd, G_IO_IN,
                    +[](gint, GIOCondition, gpointer self) -> gboolean {
                      static_cast<DesktopApp*>(self)->quit(0);
                      return G_SOURCE_CONTINUE;
                    },
                    this);
    }

    if (options_.setup) {
      if (auto ready = options_.setup(shared_from_this()); !ready) return fail(ready.error());
    }
    if (!quit_requested_) g_main_loop_run(loop_);
    return exit_code_;
  }

 private:
  void quit(int code) {
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void set_default_icon() {
    auto bytes = decompress(embedded_icon());
    if (!bytes) return;
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(),
                                                               static_cast<gssize>(bytes->size()),
                                                               nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (icon == nullptr) return;
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  void show_folder_picker(std::function<void(std::optional<std::filesystem::path>)> done) {
    // Tests answer the picker through the environment, and only with the
    // automation switch of the test runs: one folder a line, taken in turn,
    // the last one from then on.
    if (automation_) {
      if (const char* picked = std::getenv("RUK_TEST_PICKED_FOLDER")) {
        std::string_view folders = picked;
        for (std::size_t i = 0; i < test_picks_; ++i) {
          auto line_end = folders.find('\n');
          if (line_end == std::string_view::npos) break;
          folders.remove_prefix(line_end + 1);
        }
        ++test_picks_;
        std::string folder(folders.substr(0, folders.find('\n')));
        done(folder.empty() ? std::nullopt : std::optional<std::filesystem::path>(folder));
        return;
      }
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "选择文件夹", window_ ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
    auto* pending = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(chooser), "ruk-done", pending, [](gpointer p) {
      delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(p);
    });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response,
                                                          gpointer) {
                       auto* callback = static_cast<
                           std::function<void(std::optional<std::filesystem::path>)>*>(
                           g_object_get_data(G_OBJECT(dialog), "ruk-done"));
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = std::filesystem::path(name);
                           g_free(name);
                         }
                       }
                       (*callback)(std::move(chosen));
                       g_object_unref(dialog);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // For the benchmark of the window's responsiveness, and only with the
  // automation switch: a timer every 5 ms on the main loop, whose longest
  // gap between two ticks (anything that held the loop up) is written once a
  // second to the file RUK_BENCH_MAIN_LOOP_GAPS names. A file of that name
  // with ".reset" added starts the count again, so that a bench measures one
  // phase at a time; the writing itself is not counted as a gap.
  void watch_main_loop_gaps() {
    const char* target = std::getenv("RUK_BENCH_MAIN_LOOP_GAPS");
    if (target == nullptr || *target == '\0') return;
    struct Gaps {
      std::filesystem::path file;
      std::function<bool(const std::filesystem::path&, std::string_view)> replace_file;
      std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point written = last;
      std::chrono::microseconds longest{0};
      std::uint64_t ticks = 0;
    };
    auto* gaps = new Gaps{.file = target, .replace_file = host_.replace_file};
    g_timeout_add_full(G_PRIORITY_DEFAULT, 5, +[](gpointer data) -> gboolean {
      auto* g = static_cast<Gaps*>(data);
      auto now = std::chrono::steady_clock::now();
      g->longest = std::max(g->longest,
                            std::chrono::duration_cast<std::chrono::microseconds>(now - g->last));
      g->last = now;
      ++g->ticks;
      if (now - g->written >= std::chrono::seconds(1)) {
        std::error_code ec;
        auto reset = std::filesystem::path(g->file.string() + ".reset");
        if (std::filesystem::remove(reset, ec)) {
          g->longest = std::chrono::microseconds(0);
          g->ticks = 0;
        }
        const std::string text = "longest_gap_us " + std::to_string(g->longest.count()) +
                                 "\nticks " + std::to_string(g->ticks) + "\n";
        (void)g->replace_file(g->file, text);
        g->written = std::chrono::steady_clock::now();
        g->last = g->written;
      }
      return G_SOURCE_CONTINUE;
    }, gaps, +[](gpointer data) { delete static_cast<Gaps*>(data); });
  }

  // --- signal handlers (main thread) --------------------------------------

  static gboolean on_stop_signal(gpointer self) {
    static_cast<DesktopApp*>(self)->quit(0);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    WindowEvent event{WindowEventKind::kCloseRequested};
    if (self->options_.window_event_handler) self->options_.window_event_handler(*self, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_window_hidden(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->cancel_page_drop();
    if (self->page_ == nullptr || self->page_drop_seconds_ == 0) return;
    self->page_drop_timer_ = g_timeout_add_seconds(
        self->page_drop_seconds_,
        +[](gpointer p) -> gboolean {
          auto* app = static_cast<DesktopApp*>(p);
          app->page_drop_timer_ = 0;
          if (app->page_ && app->window_ != nullptr && !gtk_widget_get_visible(app->window_)) {
            app->page_->drop();
          }
          return G_SOURCE_REMOVE;
        },
        self);
  }

  void cancel_page_drop() {
    if (page_drop_timer_ != 0) g_source_remove(page_drop_timer_);
    page_drop_timer_ = 0;
  }

  // The only window is gone (closed in UI-only mode): the application ends.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->window_ = nullptr;
    self->quit(0);
  }

  ShellOptions& options_;
  AppContext context_;
  std::vector<std::string> args_;
  DesktopHost host_;
  bool automation_ = false;
  std::size_t test_picks_ = 0;
  MainThread main_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<DesktopPage> page_;
  bool page_failed_ = false;
  guint page_drop_seconds_ = 0;
  guint page_drop_timer_ = 0;
  AppIndicator* tray_ = nullptr;
  GtkMenu* tray_menu_ = nullptr;
  std::filesystem::path tray_icon_dir_;
  bool tray_icon_written_ = false;
  std::string tray_title_;
  static constexpr const char* kTrayIconName = "ruk-photo-server";
  int exit_code_ = 0;
  bool quit_requested_ = false;
};

constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifier host is there to show the tray: without one (a
// bare X server, Xvfb) the icon has nowhere to go.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kTrayWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

Result<bool> DesktopApp::build_tray(const TrayLayout& layout) {
  // The tray takes its icon from a file: the embedded icon, written where the
  // desktop keeps the user's cached files.
  tray_icon_dir_ = std::filesystem::path(g_get_user_cache_dir()) / "ruk-photo-server" / "icons";
  auto icon = decompress(embedded_icon());
  tray_icon_written_ = false;
  if (icon) {
    tray_icon_written_ = host_.replace_file(tray_icon_dir_ / (std::string(kTrayIconName) + ".png"), *icon);
  }
  tray_title_ = layout.title;

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("创建托盘菜单失败");
  // Held until the indicator takes it, which may be long after the set-up.
  tray_menu_ = GTK_MENU(g_object_ref_sink(menu));
  for (const auto& item : layout.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return fail("创建托盘菜单项失败: " + item.id);
    auto* handler = new std::function<void()>(
        [this, id = item.id, on_item = layout.on_menu_item] {
          if (on_item) on_item(*this, id);
        });
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
        handler, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }

  if (tray_host_present()) return make_tray_icon();
  // Without a host the tray library falls back to an icon of its own, and
  // that fallback reads past the end of a list it asked the toolkit for (it
  // ends its search on "i < count || path[i] == NULL"): under
  // AddressSanitizer the program crashed in the library's main-loop
  // callback. The indicator is made once a host appears; until then there
  // is nothing to show it anyway.
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<DesktopApp*>(data);
        if (self->tray_ == nullptr) (void)self->make_tray_icon();
      },
      nullptr, this, nullptr);
  return false;
}

Result<bool> DesktopApp::make_tray_icon() {
  // A host that goes away later sends the library down the same fallback:
  // with our icon folder in the toolkit's search path its search ends at
  // that entry, inside the list.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** search_path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &search_path, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = tray_icon_dir_ == search_path[i];
  g_strfreev(search_path);
  if (!listed) gtk_icon_theme_append_search_path(theme, tray_icon_dir_.c_str());

  // Without its image the icon is still built, as an empty one.
  tray_ = app_indicator_new_with_path("ruk-photo-server", tray_icon_written_ ? kTrayIconName : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      tray_icon_dir_.c_str());
  if (tray_ == nullptr) return fail("创建托盘图标失败");
  app_indicator_set_title(tray_, tray_title_.c_str());
  app_indicator_set_menu(tray_, tray_menu_);
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Result<std::shared_ptr<ShellApp>> make_desktop_app(ShellOptions& options,
                                                   const AppContext& context,
                                                   const std::vector<std::string>& args,
                                                   DesktopHost host) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto app = std::make_shared<DesktopApp>(options, context, args, std::move(host));
  app->build();
  return std::shared_ptr<ShellApp>(std::move(app));
}

}  // namespace

}  // namespace ruk::shell

extern "C" [[gnu::visibility("default")]] ruk::shell::DesktopAppFactory ruk_desktop_app_factory() {
  return &ruk::shell::make_desktop_app;
}
