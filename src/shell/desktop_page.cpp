// The settings page in a WebKitGTK view, served from the program's own
// scheme: the page's bridge to the settings commands and to its window's
// actions, and the events sent to it. A module of its own that the window's
// module loads when the window is first shown (desktop_page.hpp). Every call
// runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/desktop_page.hpp"
#include "shell/embedded.hpp"
#include "shell/page_origin.hpp"

namespace ruk::shell {

namespace {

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

class Page : public DesktopPage {
 public:
  explicit Page(PageHost host) : host_(std::move(host)) {
    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, &Page::on_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    if (host_.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&Page::on_automation), this);
    }
  }

  GtkWidget* view() override {
    if (view_ != nullptr) return GTK_WIDGET(view_);
    if (made_) return nullptr;
    made_ = true;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ruk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ruk",
                     G_CALLBACK(&Page::on_command_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "rukWindow",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::rukWindow",
                     G_CALLBACK(&Page::on_window_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page has nothing to gain from the GPU: composited on GL, its page
    // process held some 50 MB more and painted its first frame later, the
    // more so on a software GL driver.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (host_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         webkit_web_context_get_default(), "user-content-manager",
                                         content, "settings", settings,
                                         "is-controlled-by-automation",
                                         host_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Page::on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(&Page::on_view_close), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&Page::on_button_press), this);
    // The window destroys the view with itself (closed in UI-only mode).
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Page*>(data)->view_ = nullptr;
                     }),
                     this);
    // Files dragged onto the window are taken by nothing.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    // A window that cannot be resized takes its size from its content.
    gtk_widget_set_size_request(GTK_WIDGET(view_), host_.width, host_.height);
    gtk_container_add(GTK_CONTAINER(host_.window), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_url("/index.html").c_str());
    return GTK_WIDGET(view_);
  }

  void drop() override {
    if (view_ != nullptr) gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
    made_ = false;
  }

  void emit(const std::string& name, const std::string& payload) override {
    if (view_ == nullptr) return;
    // The name and the payload reach the page as arguments of a fixed
    // function, never as script text.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(
        view_,
        "window.dispatchEvent(new CustomEvent('ruk:event', "
        "{detail: {event: name, payload: payload}}));",
        -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  // Whether a call comes from a page of our own scheme.
  bool page_is_ours() const {
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr && is_page_url(uri);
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

  // The page a message came from, or null once the message was refused
  // for coming from a page that is not ours.
  static Page* caller(gpointer data, WebKitScriptMessageReply* reply) {
    auto* self = static_cast<Page*>(data);
    if (self->page_is_ours()) return self;
    webkit_script_message_reply_return_error_message(reply, "调用来源不被允许");
    return nullptr;
  }

  static gboolean on_command_message(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    Page* self = caller(data, reply);
    if (self == nullptr) return TRUE;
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
    CommandCall call;
    call.args = std::move(args);
    // Answered from whichever thread the command ends on.
    call.reply = [pending, on_main = self->host_.on_main](Result<std::string> result) {
      on_main([pending, result = std::move(result)] { pending->answer(result); });
    };
    if (!self->host_.command || !self->host_.command(command, call)) {
      pending->answer(fail("Command " + command + " not found"));
    }
    return TRUE;
  }

  // The window actions the page is offered: show, hide, close and start
  // dragging, and nothing else of the shell; anything else fails.
  static gboolean on_window_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    Page* self = caller(data, reply);
    if (self == nullptr) return TRUE;
    std::string action = message_text(message);
    GtkWindow* window = self->host_.window;
    // Answered before the action: a close in UI-only mode takes the page with it.
    JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(message));
    if (action == "show") {
      webkit_script_message_reply_return_value(reply, done);
      self->host_.show_window();
    } else if (action == "hide") {
      webkit_script_message_reply_return_value(reply, done);
      gtk_widget_hide(GTK_WIDGET(window));
    } else if (action == "close") {
      webkit_script_message_reply_return_value(reply, done);
      gtk_window_close(window);
    } else if (action == "startDragging") {
      webkit_script_message_reply_return_value(reply, done);
      if (self->last_press_.valid) {
        gtk_window_begin_move_drag(window,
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
    auto* self = static_cast<Page*>(data);
    self->last_press_ = {true, event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }

  // The page (or automation) asks to close its view: the same as the close
  // button.
  static void on_view_close(WebKitWebView*, gpointer data) {
    gtk_window_close(static_cast<Page*>(data)->host_.window);
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationBrowserName);
    webkit_application_info_set_version(info, 1, 2, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer page) -> WebKitWebView* {
                       // A driver may attach before the window was ever shown.
                       GtkWidget* view = static_cast<Page*>(page)->view();
                       return view ? WEBKIT_WEB_VIEW(view) : nullptr;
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

  PageHost host_;
  WebKitWebView* view_ = nullptr;
  bool made_ = false;
  ButtonPress last_press_;
};

}  // namespace

}  // namespace ruk::shell

extern "C" [[gnu::visibility("default")]] ruk::shell::DesktopPageFactory ruk_desktop_page_factory() {
  return +[](ruk::shell::PageHost host) -> std::shared_ptr<ruk::shell::DesktopPage> {
    return std::make_shared<ruk::shell::Page>(std::move(host));
  };
}
