/*
 * Hosts the page in a GTK window whose WebKit view loads its files from the embedded bundle
 * through the kScheme URI handler and exchanges messages with it. Calls the page posts to the
 * "bridge" handler go to a CallDispatcher. Their answers, like emitted events, wait in a
 * mutex-guarded outbox that Flush drains on the GTK thread into window.__bridgeDeliver. Other
 * threads reach GTK only through Dispatch, which batches closures behind a single idle source. Run
 * builds the context, view and window, runs the main loop until a quit request, then closes calls,
 * runs onStop, joins workers and tears everything down. A page generation counter keeps answers
 * from reaching a document loaded after the call.
 */
#include "shell/webkit_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "infrastructure/platform/open_url.h"

namespace cw::shell {

namespace {

// A page that stops loading must not make events pile up without bound.
constexpr size_t kMaxOutbox = 10000;
// A web process that keeps dying is not restarted for ever.
constexpr int kMaxWebProcessRestarts = 5;

}  // namespace

// State shared between the shell's public methods, the GTK signal handlers and worker threads.
// Three mutexes each guard their own group of fields, and the fields at the end are touched only
// on the GTK thread.
class WebKitShell::Impl {
 public:
  explicit Impl(Options o) : opts(std::move(o)) {}

  // --- Any thread.
  void Dispatch(std::function<void()> fn) {
    // At most one idle source is pending at a time. The first closure after a drain schedules
    // RunQueued, and later ones only join the queue, so closures run in submission order. Once
    // dispatch is closed, new work is discarded without notice.
    std::lock_guard lk(dispatchMu);
    if (dispatchClosed) return;
    queue.push_back(std::move(fn));
    if (!dispatchSource) dispatchSource = g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, this, nullptr);
  }

  // A message for the page; answers carry the page generation of their call.
  void Send(std::string json, bool answer, uint64_t generation) {
    // Past kMaxOutbox the oldest message is dropped, so at most 10000 wait: the 10001st push
    // discards the first. flushScheduled keeps a single Flush pending however many messages arrive
    // before it runs.
    std::lock_guard lk(outMu);
    outbox.push_back({std::move(json), answer, generation});
    if (outbox.size() > kMaxOutbox) outbox.pop_front();
    if (!flushScheduled) {
      flushScheduled = true;
      Dispatch([this] { Flush(); });
    }
  }

  void RequestQuit() {
    std::lock_guard lk(loopMu);
    quitRequested = true;
    if (loop) g_main_loop_quit(loop);
  }

  // --- GTK thread.
  static gboolean RunQueued(gpointer data) {
    // The queue is swapped out and dispatchSource cleared under the lock before anything runs. A
    // closure that calls Dispatch therefore does not deadlock, and its work starts a new batch
    // with a fresh idle source.
    auto* im = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(im->dispatchMu);
      batch.swap(im->queue);
      im->dispatchSource = 0;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  // Ends dispatching: queued work is dropped, later work is refused.
  void CloseDispatch() {
    // dropped is declared before the guard, so it is destroyed after the lock is released. The
    // discarded closures and their captures are freed outside dispatchMu.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(dispatchMu);
    dispatchClosed = true;
    // Removing the pending idle source keeps RunQueued from running again for this Impl.
    if (dispatchSource) g_source_remove(dispatchSource);
    dispatchSource = 0;
    dropped.swap(queue);
  }

  void Flush() {
    // flushScheduled is cleared first, so a Send arriving during delivery schedules another Flush.
    // Until the page has loaded, messages stay queued and OnLoadChanged flushes them at
    // WEBKIT_LOAD_FINISHED.
    std::deque<Outgoing> batch;
    {
      std::lock_guard lk(outMu);
      flushScheduled = false;
      if (!loaded || !view) return;  // delivered once the page has loaded
      batch.swap(outbox);
    }
    for (auto& m : batch) {
      if (m.answer && m.generation != generation) continue;  // the page that asked is gone
      // One evaluation per message: a page handler that throws loses only its own message.
      std::string script = "window.__bridgeDeliver(" + m.json + ")";
      // m.json is spliced into the call as text and evaluated with no callback, so nothing the
      // page returns or throws comes back here.
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  void OnCall(std::string text) {
    // The generation is read on the GTK thread when the call arrives. The answer is produced on a
    // worker, and Send tags it with that generation so Flush discards it if the page has been
    // reloaded since.
    uint64_t gen = generation;
    // Dropped only while closing, when nobody waits for the answer.
    calls->Submit(std::move(text), [this, gen](Json answer) {
      // With ensure_ascii set and the replace handler, invalid UTF-8 in the answer is replaced
      // instead of making dump throw on the worker.
      Send(answer.dump(-1, ' ', true, Json::error_handler_t::replace), true, gen);
    });
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    // Only string messages are handled, and anything else the page posts is ignored.
    if (!v || !jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    std::string text = s ? s : "";
    g_free(s);
    static_cast<Impl*>(data)->OnCall(std::move(text));
  }

  // The path is unescaped and its leading slashes are stripped, so a request for the scheme's root
  // ("/") becomes "index.html" and "//a.js" becomes "a.js".
  static void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(req);
    char* unescaped = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
    std::string path = unescaped ? unescaped : "";
    g_free(unescaped);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const EmbeddedFile* f = im->opts.ui ? FindEmbedded(im->opts.ui, path) : nullptr;
    // A missing file, or having no bundle at all, finishes the request with G_IO_ERROR_NOT_FOUND,
    // so the request is not left pending.
    if (!f) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // The embedded bytes live as long as the program: no copy, no free.
    GInputStream* stream = g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(f->size), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->size));
    webkit_uri_scheme_response_set_content_type(resp, MimeType(path));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // The page stays on its own files; web addresses open in the user's browser.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    // Other decision types, such as responses, go to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string u = uri ? uri : "";
    // The scheme is the text before the first colon, lowercased. For a string with no colon, find
    // gives npos and the whole string is taken.
    std::string scheme = u.substr(0, u.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only same-window navigations to kScheme or about:blank stay in the view. A new-window
    // request is always refused, even one for the page's own files.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (scheme == kScheme || u == "about:blank"))
      return FALSE;
    // Every other address is ignored in the view. http and https ones are also passed to
    // platform::OpenURL, and a failure there is only logged.
    if (scheme == "http" || scheme == "https") {
      if (auto err = platform::OpenURL(u)) LogWarn("failed to open address", {{"component", "shell"}, {"err", err}});
    }
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // COMMITTED marks the new document, so bumping generation here invalidates every answer still
    // in flight for the old one. Queued events (answer false) are kept for the new page.
    if (ev == WEBKIT_LOAD_COMMITTED) {
      // A new document: answers to the old one's calls must not reach it (ids restart).
      ++im->generation;
      std::lock_guard lk(im->outMu);
      im->loaded = false;
      std::erase_if(im->outbox, [](const Outgoing& m) { return m.answer; });
    } else if (ev == WEBKIT_LOAD_FINISHED) {
      {
        std::lock_guard lk(im->outMu);
        im->loaded = true;
      }
      // Flush is called directly because this handler already runs on the GTK thread.
      im->Flush();
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
    LogError(
        "interface failed to load",
        {{"component", "shell"}, {"uri", std::string(uri ? uri : "")}, {"err", NewError(err ? err->message : "")}});
    // FALSE leaves the failure to WebKit's default handling after logging.
    return FALSE;
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* im = static_cast<Impl*>(data);
    LogError("web process ended", {{"component", "shell"}, {"reason", static_cast<int>(reason)}});
    // Reloading the start page brings back the web process, except after a termination requested
    // through the API. The counter is never reset, so counts 0 to 4 pass and allow five restarts;
    // a sixth death is only logged.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && im->webRestarts++ < kMaxWebProcessRestarts)
      webkit_web_view_load_uri(view, kStartURL);
  }

  static gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer data) {
    // Returning TRUE stops GTK from destroying the window. Run's closing path destroys it after
    // onStop.
    gtk_widget_hide(w);
    static_cast<Impl*>(data)->RequestQuit();
    return TRUE;  // destroyed after the shut-down hook
  }

  static gboolean OnSignal(gpointer data) {
    static_cast<Impl*>(data)->RequestQuit();
    // CONTINUE keeps the source installed until Run removes it, so each further signal repeats the
    // quit request.
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnLoopStarted(gpointer data) {
    auto* im = static_cast<Impl*>(data);
    // Runs as the first idle callback of the loop. started records that onStart was reached, so
    // Run calls onStop only in that case. calls->Open comes after onStart.
    im->started = true;
    if (im->onStart) im->onStart();
    im->calls->Open();
    std::lock_guard lk(im->loopMu);
    // g_main_loop_run marks the loop running when it starts, so a quit requested before then may
    // not stop it. The flag is therefore checked again here, under loopMu.
    if (im->quitRequested) g_main_loop_quit(im->loop);
    return G_SOURCE_REMOVE;
  }

  GtkWidget* AddItem(GtkWidget* menu, const std::string& menuLabel, const char* label, std::function<void()> action,
                     guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
    // Each item is stored in menuItems under its menu label, a newline and its own label, such as
    // "Edit\nCopy", which ActivateMenuItem looks up.
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    if (action) {
      // The action is moved to the heap and tied to the signal connection; the destroy notifier
      // deletes it when that connection is released.
      auto* fn = new std::function<void()>(std::move(action));
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) { (*static_cast<std::function<void()>*>(f))(); }),
          fn, +[](gpointer f, GClosure*) { delete static_cast<std::function<void()>*>(f); }, GConnectFlags(0));
    } else {
      // An item without an action stays visible but insensitive, as Release Notes does when no URL
      // is set.
      gtk_widget_set_sensitive(item, FALSE);
    }
    menuItems[menuLabel + "\n" + label] = item;
    return item;
  }

  GtkWidget* AddMenu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_label(label);
    GtkWidget* menu = gtk_menu_new();
    // Each submenu uses the window's accel group, which is the group AddItem registers shortcuts
    // in.
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
  }

  void EditCommand(const char* command) {
    // view is null before Run creates it and after teardown, when the command does nothing.
    if (view) webkit_web_view_execute_editing_command(view, command);
  }

  GtkWidget* BuildMenu(WebKitShell* shell) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* app = AddMenu(bar, "Cuewise");
    // Captures the shell, not this Impl, because Emit belongs to the shell. It posts event
    // "menu:about" with an empty argument array.
    AddItem(app, "Cuewise", "About Cuewise", [shell] { shell->Emit("menu:about", Json::array()); });
    gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
    AddItem(
        app, "Cuewise", "Quit", [this] { RequestQuit(); }, GDK_KEY_q, GDK_CONTROL_MASK);

    GtkWidget* edit = AddMenu(bar, "Edit");
    AddItem(
        edit, "Edit", "Undo", [this] { EditCommand(WEBKIT_EDITING_COMMAND_UNDO); }, GDK_KEY_z, GDK_CONTROL_MASK);
    AddItem(
        edit, "Edit", "Redo", [this] { EditCommand(WEBKIT_EDITING_COMMAND_REDO); }, GDK_KEY_z,
        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
    AddItem(
        edit, "Edit", "Cut", [this] { EditCommand(WEBKIT_EDITING_COMMAND_CUT); }, GDK_KEY_x, GDK_CONTROL_MASK);
    AddItem(
        edit, "Edit", "Copy", [this] { EditCommand(WEBKIT_EDITING_COMMAND_COPY); }, GDK_KEY_c, GDK_CONTROL_MASK);
    AddItem(
        edit, "Edit", "Paste", [this] { EditCommand(WEBKIT_EDITING_COMMAND_PASTE); }, GDK_KEY_v, GDK_CONTROL_MASK);
    AddItem(
        edit, "Edit", "Select All", [this] { EditCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL); }, GDK_KEY_a,
        GDK_CONTROL_MASK);

    GtkWidget* help = AddMenu(bar, "Help");
    std::function<void()> notes;
    // Release Notes gets an action only when releasesPageURL is set. The URL is copied into the
    // lambda.
    if (!opts.releasesPageURL.empty())
      notes = [url = opts.releasesPageURL] {
        if (auto err = platform::OpenURL(url))
          LogWarn("failed to open release notes", {{"component", "shell"}, {"err", err}});
      };
    AddItem(help, "Help", "Release Notes", std::move(notes));
    // An empty checkForUpdates leaves the item disabled.
    AddItem(help, "Help", "Check for Updates\u2026", opts.checkForUpdates);
    return bar;
  }

  // One message waiting for the page. Events carry generation 0 and are never filtered by
  // generation; answers carry the generation of their call.
  struct Outgoing {
    std::string json;
    bool answer;
    uint64_t generation;
  };

  Options opts;
  const OperationTable* ops = nullptr;
  std::function<void()> onStart;
  // The built-in window object. win points to it unless SetWindow chose another, so win is never
  // null.
  std::unique_ptr<window::X11Window> ownWindow;
  window::X11Window* win = nullptr;       // set before Run, read-only afterwards
  std::unique_ptr<CallDispatcher> calls;  // set by Run before the page can call

  std::mutex dispatchMu;  // guards queue, dispatchSource, dispatchClosed
  std::deque<std::function<void()>> queue;
  guint dispatchSource = 0;
  bool dispatchClosed = false;

  std::mutex loopMu;  // guards loop, quitRequested
  GMainLoop* loop = nullptr;
  bool quitRequested = false;

  std::mutex outMu;  // guards outbox, flushScheduled, loaded
  std::deque<Outgoing> outbox;
  bool flushScheduled = false;
  bool loaded = false;

  // GTK thread only.
  uint64_t generation = 0;
  bool started = false;
  // Restarts of the web process triggered so far, compared against kMaxWebProcessRestarts.
  int webRestarts = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::map<std::string, GtkWidget*> menuItems;
};

WebKitShell::WebKitShell(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  // The built-in window object is handed the shell itself.
  impl_->ownWindow = std::make_unique<window::X11Window>(*this);
  impl_->win = impl_->ownWindow.get();
}

WebKitShell::~WebKitShell() {
  // Worker threads are joined before dispatch is closed, so no worker can still call Send once the
  // Impl is gone.
  if (impl_->calls) impl_->calls->Join();
  impl_->CloseDispatch();
}

// Passing null restores the built-in window object.
void WebKitShell::SetWindow(window::X11Window* w) { impl_->win = w ? w : impl_->ownWindow.get(); }

Error WebKitShell::Run(const OperationTable& ops, const std::function<void()>& onStart,
                       const std::function<void()>& onStop) {
  Impl& im = *impl_;
  im.ops = &ops;
  im.onStart = onStart;
  g_set_prgname("cuewise");
  // The title becomes the application name only if none was set before.
  if (!g_get_application_name()) g_set_application_name(im.opts.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    im.CloseDispatch();  // nothing will ever run the queue
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // The error names DISPLAY if it is set and non-empty, else WAYLAND_DISPLAY, else an empty
    // string.
    return Errorf("cannot open display %q", std::string(x && *x ? x : (w ? w : "")));
  }
  // Created only once the display is open and before any page exists, since OnCall uses calls
  // unconditionally.
  im.calls = std::make_unique<CallDispatcher>(ops, im.opts.calls);

  // The page: its files from the embedded bundle, its calls through "bridge".
  // A context of its own: the scheme handler's data lives exactly as long as this Run.
  WebKitWebContext* webctx = webkit_web_context_new();
  // &im is passed with no destroy notifier. This is sound because the context is unreffed before
  // Run returns.
  webkit_web_context_register_uri_scheme(webctx, kScheme, Impl::OnSchemeRequest, &im, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(webctx), kScheme);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bridge", G_CALLBACK(Impl::OnScriptMessage), &im);
  // The name must match the ::bridge detail on the signal connected above and the handler the page
  // posts to.
  webkit_user_content_manager_register_script_message_handler(ucm, "bridge");
  im.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  if (!im.opts.acceleratedCompositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(im.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg;
  // A background string gdk_rgba_parse rejects leaves the view's default colour.
  if (gdk_rgba_parse(&bg, im.opts.background.c_str())) webkit_web_view_set_background_color(im.view, &bg);
  g_signal_connect(im.view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), &im);
  g_signal_connect(im.view, "load-changed", G_CALLBACK(Impl::OnLoadChanged), &im);
  g_signal_connect(im.view, "load-failed", G_CALLBACK(Impl::OnLoadFailed), &im);
  g_signal_connect(im.view, "web-process-terminated", G_CALLBACK(Impl::OnWebProcessTerminated), &im);

  // The window: size limits, menu, always-on-top before it is mapped.
  im.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(im.window);
  gtk_window_set_title(gw, im.opts.title.c_str());
  gtk_window_set_default_size(gw, im.opts.width, im.opts.height);
  GdkGeometry geo{};
  geo.min_width = im.opts.minWidth;
  geo.min_height = im.opts.minHeight;
  gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gw, TRUE);
  im.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(gw, im.accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), im.BuildMenu(this), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(im.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(im.window), box);
  g_signal_connect(im.window, "delete-event", G_CALLBACK(Impl::OnDelete), &im);
  im.win->SetAlwaysOnTop(im.opts.alwaysOnTop);
  im.win->Attach(gw);
  gtk_widget_show_all(im.window);
  webkit_web_view_load_uri(im.view, kStartURL);

  // The signal sources run on the main loop, so SIGINT and SIGTERM reach RequestQuit on the GTK
  // thread.
  guint sigterm = g_unix_signal_add(SIGTERM, Impl::OnSignal, &im);
  guint sigint = g_unix_signal_add(SIGINT, Impl::OnSignal, &im);
  {
    std::lock_guard lk(im.loopMu);
    // loop is set under loopMu, so RequestQuit from another thread either sees null and only sets
    // the flag, or quits this loop.
    im.loop = g_main_loop_new(nullptr, FALSE);
  }
  g_idle_add(Impl::OnLoopStarted, &im);
  g_main_loop_run(im.loop);

  // Closing: no new calls, the shut-down hook, then the window goes.
  g_source_remove(sigterm);
  g_source_remove(sigint);
  gtk_widget_hide(im.window);
  // Close comes before onStop so no new call starts while the hook runs. Join then waits for calls
  // already running.
  im.calls->Close();
  if (im.started && onStop) onStop();
  im.calls->Join();
  // Dispatch is closed before the view and window are destroyed, so no queued closure or Flush can
  // reach them.
  im.CloseDispatch();
  im.win->Detach();
  gtk_widget_destroy(im.window);
  im.window = nullptr;
  im.view = nullptr;
  g_object_unref(webctx);
  g_object_unref(im.accel);
  im.accel = nullptr;
  // The stored items belonged to the destroyed menu bar.
  im.menuItems.clear();
  // Pending work on the default context is run without blocking until none is left, before the
  // loop is freed.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  {
    std::lock_guard lk(im.loopMu);
    g_main_loop_unref(im.loop);
    im.loop = nullptr;
  }
  return {};
}

void WebKitShell::Emit(const std::string& name, const Json& args) {
  // An event is sent with answer false and generation 0, so it survives a reload and reaches
  // whichever page is loaded.
  impl_->Send(EventMessage(name, args).dump(-1, ' ', true, Json::error_handler_t::replace), false, 0);
}

void WebKitShell::SetTitle(const std::string& title) {
  Dispatch([im = impl_.get(), title] {
    // window is null before Run builds it and after teardown; the title is then dropped.
    if (im->window) gtk_window_set_title(GTK_WINDOW(im->window), title.c_str());
  });
}

void WebKitShell::SetAlwaysOnTop(bool on) { impl_->win->SetAlwaysOnTop(on); }

void WebKitShell::Hide() { impl_->win->Hide(); }

void WebKitShell::Quit() { impl_->RequestQuit(); }

void WebKitShell::ShowMessageDialog(const std::string& title, const std::string& message) {
  Dispatch([im = impl_.get(), title, message] {
    GtkWidget* dlg =
        gtk_message_dialog_new(im->window ? GTK_WINDOW(im->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                               GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    // The dialog destroys itself on any response, so nothing waits for the click.
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
  });
}

void WebKitShell::Dispatch(std::function<void()> fn) { impl_->Dispatch(std::move(fn)); }

void WebKitShell::ActivateMenuItem(std::vector<std::string> labels) {
  Dispatch([im = impl_.get(), labels = std::move(labels)] {
    // Exactly two labels are needed, menu then item; any other count does nothing. An unknown or
    // insensitive item is not activated.
    if (labels.size() != 2) return;
    auto it = im->menuItems.find(labels[0] + "\n" + labels[1]);
    if (it != im->menuItems.end() && gtk_widget_get_sensitive(it->second))
      gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  });
}

void WebKitShell::ActivateAccelerator(std::string accelerator) {
  Dispatch([im = impl_.get(), accelerator] {
    guint key = 0;
    GdkModifierType mods{};
    // A string gtk_accelerator_parse cannot read leaves key 0 and nothing happens. Otherwise the
    // key goes to the window's accel groups as if pressed.
    gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    if (im->window && key) gtk_accel_groups_activate(G_OBJECT(im->window), key, mods);
  });
}

void WebKitShell::EvaluateScript(std::string script, std::function<void(Expected<std::string>)> done) {
  Dispatch([im = impl_.get(), script = std::move(script), done = std::move(done)]() mutable {
    // Without a view, done still gets an error instead of a value.
    if (!im->view) return done(Fail(NewError("no page")));
    // done moves to the heap, and the async callback takes ownership through unique_ptr, freeing
    // it on both the error and the success path.
    auto* cb = new std::function<void(Expected<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        im->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Expected<std::string>)>> fn(
              static_cast<std::function<void(Expected<std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            (*fn)(Fail(NewError(err ? err->message : "evaluation failed")));
            if (err) g_error_free(err);
            return;
          }
          // undefined becomes "null". Any other value is serialised with jsc_value_to_json, and a
          // null result from it also yields "null".
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*fn)(out);
        },
        cb);
  });
}

}  // namespace cw::shell
