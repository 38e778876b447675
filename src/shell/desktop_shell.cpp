// The desktop application: the window "main" with the settings page in a
// WebKitGTK view, served from the program's own scheme; the page's bridge to
// the settings commands and the events sent to it; the tray. Every GTK and
// WebKit call runs on the main thread, which also runs the event loop.
// Built as a module of its own that the program loads when it has a display
// (desktop_loader.cpp): it reaches the program only through DesktopHost.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/embedded.hpp"
#include "shell/page_origin.hpp"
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

// A reply to one call of the page, answered at most once and only while its
// view exists.
struct PendingReply {
  GWeakRef view;
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitWebView* v, WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {
    g_weak_ref_init(&view, v);
  }
  ~PendingReply() {
    g_weak_ref_clear(&view);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const Result<std::string>& result) {
    auto* alive = static_cast<WebKitWebView*>(g_weak_ref_get(&view));
    if (alive == nullptr) return;
    if (result) {
      JSCValue* value = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    g_object_unref(alive);
  }
};

// The text of a message from the page; empty for any other value.
std::string message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  gchar* text = jsc_value_to_string(message);
  std::string out = text;
  g_free(text);
  return out;
}

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' ruk-app:; style-src 'self' ruk-app: 'unsafe-inline'; "
    "font-src 'self' ruk-app:; img-src 'self' ruk-app: data:; connect-src 'self' ruk-app:; "
    "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

class DesktopApp : public ShellApp, public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(ShellOptions& options, const AppContext& context, std::vector<std::string> args,
             DesktopHost host)
      : options_(options), context_(context), args_(std::move(args)), host_(std::move(host)) {
    automation_ = std::find(args_.begin(), args_.end(), kAutomationArgument) != args_.end();
  }

  void build() {
    g_set_prgname(context_.identifier.c_str());
    g_set_application_name(context_.product_name.c_str());
    set_default_icon();

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, &DesktopApp::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&DesktopApp::on_automation),
                       this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ruk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ruk",
                     G_CALLBACK(&DesktopApp::on_command_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "rukWindow",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::rukWindow",
                     G_CALLBACK(&DesktopApp::on_window_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopApp::on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(&DesktopApp::on_view_close), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&DesktopApp::on_button_press), this);
    // Files dragged onto the window are taken by nothing.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, context_.main_window_label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), context_.main_window_title.c_str());
    // A window that cannot be resized takes its size from its content.
    gtk_widget_set_size_request(GTK_WIDGET(view_), context_.main_window_width,
                                context_.main_window_height);
    GdkGeometry hints{};
    hints.min_width = context_.main_window_min_width;
    hints.min_height = context_.main_window_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // GTK 3 has no switch for maximizing alone: a window that cannot be
    // resized is offered no maximize by the window manager either.
    gtk_window_set_resizable(GTK_WINDOW(window_), context_.main_window_resizable);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopApp::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopApp::on_destroy), this);

    webkit_web_view_load_uri(view_, page_url("/index.html").c_str());
    if (automation_) watch_main_loop_gaps();
  }

  // --- AppHandle ---------------------------------------------------------

  void show_main_window() override {
    std::weak_ptr<DesktopApp> weak = shared_from_this();
    main_.run([weak] {
      auto self = weak.lock();
      if (!self || self->window_ == nullptr) return;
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
      if (!self || self->view_ == nullptr) return;
      // The name and the payload reach the page as arguments of a fixed
      // function, never as script text.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "name", "s", name.c_str());
      g_variant_dict_insert(&args, "payload", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(
          self->view_,
          "window.dispatchEvent(new CustomEvent('ruk:event', "
          "{detail: {event: name, payload: payload}}));",
          -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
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

  // Whether a call comes from a page of our own scheme.
  bool page_is_ours() const {
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr && is_page_url(uri);
  }

  // --- signal handlers (main thread) --------------------------------------

  static gboolean on_stop_signal(gpointer self) {
    static_cast<DesktopApp*>(self)->quit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    if (uri != nullptr && is_page_url(uri)) {
      file = find_page_file(webkit_uri_scheme_request_get_path(request));
    }
    // The headers given replace the response's own, the content type
    // included: it goes into both.
    const char* content_type = file ? file->content_type.c_str() : "text/plain";
    WebKitURISchemeResponse* response;
    if (!file) {
      GInputStream* empty = g_memory_input_stream_new();
      response = webkit_uri_scheme_response_new(empty, 0);
      g_object_unref(empty);
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    } else {
      auto* bytes = new std::string(std::move(file->bytes));
      GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); },
                                                bytes);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
      g_object_unref(stream);
      g_bytes_unref(data);
      webkit_uri_scheme_response_set_status(response, 200, "OK");
    }
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, content_type, nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_page_url(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean on_command_message(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (!self->page_is_ours()) {
      webkit_script_message_reply_return_error_message(reply, "调用来源不被允许");
      return TRUE;
    }
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    bool valid = false;
    auto parsed = nlohmann::json::parse(message_text(message), nullptr, false);
    if (parsed.is_object() && parsed.contains("command") && parsed["command"].is_string()) {
      command = parsed["command"].get<std::string>();
      auto found = parsed.find("args");
      if (found == parsed.end() || found->is_null()) {
        valid = true;
      } else if (found->is_object()) {
        args = std::move(*found);
        valid = true;
      }
    }
    if (!valid) {
      webkit_script_message_reply_return_error_message(reply, "无效的命令调用");
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(self->view_, reply,
                                                  jsc_value_get_context(message));
    const MainThread& main = self->main_;
    CommandCall call;
    call.args = std::move(args);
    call.reply = [pending, &main](Result<std::string> result) {
      main.run([pending, result = std::move(result)] { pending->answer(result); });
    };
    if (!self->options_.command_handler || !self->options_.command_handler(command, call)) {
      pending->answer(fail("Command " + command + " not found"));
    }
    return TRUE;
  }

  // The window actions the page is offered: show, hide, close and start
  // dragging, and nothing else of the shell; anything else fails.
  static gboolean on_window_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (!self->page_is_ours()) {
      webkit_script_message_reply_return_error_message(reply, "调用来源不被允许");
      return TRUE;
    }
    std::string action = message_text(message);
    if (self->window_ == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "窗口不存在");
      return TRUE;
    }
    // Answered before the action: a close in UI-only mode takes the page with it.
    JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(message));
    if (action == "show") {
      webkit_script_message_reply_return_value(reply, done);
      self->show_main_window();
    } else if (action == "hide") {
      webkit_script_message_reply_return_value(reply, done);
      gtk_widget_hide(self->window_);
    } else if (action == "close") {
      webkit_script_message_reply_return_value(reply, done);
      gtk_window_close(GTK_WINDOW(self->window_));
    } else if (action == "startDragging") {
      webkit_script_message_reply_return_value(reply, done);
      if (self->last_press_.valid) {
        gtk_window_begin_move_drag(GTK_WINDOW(self->window_),
                                   static_cast<gint>(self->last_press_.button),
                                   static_cast<gint>(self->last_press_.x_root),
                                   static_cast<gint>(self->last_press_.y_root),
                                   self->last_press_.time);
      }
    } else {
      webkit_script_message_reply_return_error_message(reply, ("不支持的窗口操作: " + action).c_str());
    }
    g_object_unref(done);
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->last_press_ = {true, event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }

  // The page (or automation) asks to close its view: the same as the close
  // button.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    WindowEvent event{WindowEventKind::kCloseRequested};
    if (self->options_.window_event_handler) self->options_.window_event_handler(*self, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  // The only window is gone (closed in UI-only mode): the application ends.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->quit(0);
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationBrowserName);
    webkit_application_info_set_version(info, 1, 2, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                       return static_cast<DesktopApp*>(app)->view_;
                     }),
                     data);
  }

  struct ButtonPress {
    bool valid = false;
    guint button = 0;
    gdouble x_root = 0;
    gdouble y_root = 0;
    guint32 time = 0;
  };

  ShellOptions& options_;
  AppContext context_;
  std::vector<std::string> args_;
  DesktopHost host_;
  bool automation_ = false;
  std::size_t test_picks_ = 0;
  MainThread main_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  ButtonPress last_press_;
  int exit_code_ = 0;
  bool quit_requested_ = false;
};

// Whether a StatusNotifier host is there to show the tray: without one (a
// bare X server, Xvfb) the icon has nowhere to go.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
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
  std::filesystem::path icon_dir =
      std::filesystem::path(g_get_user_cache_dir()) / "ruk-photo-server" / "icons";
  std::string icon_name = "ruk-photo-server";
  auto icon = decompress(embedded_icon());
  bool icon_written = false;
  if (icon) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    icon_written = host_.replace_file(icon_dir / (icon_name + ".png"), *icon);
  }
  // The indicator's fallback icon looks for its folder in the default icon
  // theme's search path and, when the folder is not there, reads past the
  // end of that list (libayatana-appindicator 0.5): it is put there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
  // Without its image the icon is still built, as an empty one.
  tray_ = app_indicator_new_with_path("ruk-photo-server", icon_written ? icon_name.c_str() : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icon_dir.c_str());
  if (tray_ == nullptr) return fail("创建托盘图标失败");
  app_indicator_set_title(tray_, layout.title.c_str());

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("创建托盘菜单失败");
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
  app_indicator_set_menu(tray_, GTK_MENU(menu));
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return tray_host_present();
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
