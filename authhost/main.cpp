// tavrin-authhost: plays the login host for one mechanism of a plug-in bundle. It loads the bundle, hands it
// a callback table built from the options, creates and invokes the mechanism on the GLib main loop, and
// prints one line per callback the plug-in made, then "result=" and the published result's name.
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AuthHostOptions.h"
#include "TavrinMFA/Plugin/AuthorizationPluginInterface.h"
#include "tavrin/platform/Plist.h"

using namespace tavrin::authhost;

namespace {

// Takes the value as the plug-in sent it, so a number outside the four known results still gets a
// printable name, "undefined", and every output line stays well formed.
const char* resultName(AuthorizationResult r) {
  switch (r) {
    case kAuthorizationResultAllow: return "allow";
    case kAuthorizationResultDeny: return "deny";
    case kAuthorizationResultUndefined: return "undefined";
    case kAuthorizationResultUserCanceled: return "user_canceled";
    default: return "undefined";
  }
}

// Allow gives 0, deny 1 and user canceled 4. Undefined and any unknown value share 2.
int exitStatusForResult(AuthorizationResult r) {
  switch (r) {
    case kAuthorizationResultAllow: return kExitAllow;
    case kAuthorizationResultDeny: return kExitDeny;
    case kAuthorizationResultUserCanceled: return kExitUserCanceled;
    default: return kExitUndefined;
  }
}

// Everything the callbacks see. The plug-in may call them from any thread.
struct Host {
  Options options;
  // Guards firstResult, setResultCalls, didDeactivate, invokedAt and publishMs, which callbacks on
  // other threads may touch. The options and the two values are filled before the plug-in is
  // created and only read afterwards, so the callbacks read them without it.
  std::mutex lock;
  // Backing bytes for the data pointers in the two values below. Changing either vector after
  // fillValue would leave its pointer dangling.
  std::vector<char> contextBytes, hintBytes;
  AuthorizationValue contextValue{}, hintValue{};
  std::optional<AuthorizationResult> firstResult;
  // Counts refused calls too, so it can be above zero while firstResult is empty.
  int setResultCalls = 0;
  bool didDeactivate = false;

  // Main-thread state.
  GMainLoop* loop = nullptr;
  const AuthorizationPluginInterface* iface = nullptr;
  AuthorizationMechanismRef mechanism = nullptr;
  bool destroyed = false;
  // True from the start of the invoke until the delayed step has run, even while its timer still
  // waits for SIGUSR2. This keeps quitCheck from ending the loop early.
  bool deactivatePending = false;
  bool destroyPending = false;
  bool destroyDue = false;  // its time came while an invoke was still running on the other thread
  bool delaysStarted = false;
  // Set on the main thread before the worker starts and cleared by the worker once MechanismInvoke
  // has returned. It is atomic because both threads use it without the lock.
  std::atomic<bool> invokeInFlight{false};
  // Empty until the main thread has noted the return of MechanismInvoke, which for a worker
  // happens in invokeReturned.
  std::optional<OSStatus> invokeStatus;
  std::thread invokeThread;
  bool gtkReady = false;
  std::chrono::steady_clock::time_point invokedAt;
  std::optional<double> publishMs;  // invoke to the first published result

  // Clears what one attempt left, for the next mechanism.
  void resetForAttempt() {
    // Runs before MechanismCreate fills the mechanism again, and after the previous attempt's
    // worker was joined. It leaves the options, values and interface alone, since those serve all
    // attempts.
    std::lock_guard<std::mutex> g(lock);
    firstResult.reset();
    setResultCalls = 0;
    didDeactivate = false;
    mechanism = nullptr;
    destroyed = false;
    deactivatePending = destroyPending = destroyDue = delaysStarted = false;
    invokeStatus.reset();
    publishMs.reset();
  }
};

// Global because the callbacks receive nothing of the host's except the engine reference.
Host gHost;
// The engine reference the plug-in gets; only its identity matters.
int gEngineToken;
AuthorizationEngineRef engineRef() { return reinterpret_cast<AuthorizationEngineRef>(&gEngineToken); }

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  // One lock around text, newline and flush keeps lines whole when callbacks print from several
  // threads. The flush lets a reader on a pipe see each line as it happens.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err(const std::string& message) {
  std::fprintf(stderr, "tavrin-authhost: %s\n", message.c_str());
  std::fflush(stderr);
}

// Declared early because the callbacks below ask for a check, while the check itself needs the
// main-loop code further down.
void requestQuitCheck();
gboolean pressCloseWhenShown(gpointer);

bool isOurEngine(AuthorizationEngineRef e) { return e == engineRef(); }

// Returns the configured status, and only a success status records the result. With
// setResultStatus at -1, an allow is counted and printed but not kept, so the loop may end and the
// run reports result=none with exit status 3.
OSStatus hostSetResult(AuthorizationEngineRef engine, AuthorizationResult result) {
  if (!isOurEngine(engine)) return errAuthorizationInvalidRef;
  const int status = gHost.options.setResultStatus;
  {
    std::lock_guard<std::mutex> g(gHost.lock);
    ++gHost.setResultCalls;
    // The first accepted result wins. Allow followed by deny stays allow, with a count of 2 that
    // main reports on standard error.
    if (status == errAuthorizationSuccess && !gHost.firstResult) {
      gHost.firstResult = result;
      gHost.publishMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gHost.invokedAt).count();
    }
  }
  out("callback=SetResult result=%s status=%d", resultName(result), status);
  // Requested only after the result is stored, so the check that runs later on the main thread is
  // sure to see it.
  requestQuitCheck();
  return status;
}

// Lets the loop end even when no result was ever published, in which case the attempt counts as
// nothing published.
OSStatus hostDidDeactivate(AuthorizationEngineRef engine) {
  if (!isOurEngine(engine)) return errAuthorizationInvalidRef;
  {
    std::lock_guard<std::mutex> g(gHost.lock);
    gHost.didDeactivate = true;
  }
  out("callback=DidDeactivate status=0");
  requestQuitCheck();
  return errAuthorizationSuccess;
}

// Shared by both getters. The tests run in order: foreign engine, null pointers, configured
// status, then the default. With username "u1" and no configured status, key "username" gives
// success and present=1, while any other key gives the internal error and present=0.
OSStatus lookup(const char* name, AuthorizationEngineRef engine, AuthorizationString key,
                const AuthorizationValue** outValue, const std::optional<std::string>& configured,
                std::optional<int> configuredStatus, const AuthorizationValue* value) {
  OSStatus status;
  bool present = false;
  if (!isOurEngine(engine)) status = errAuthorizationInvalidRef;
  else if (outValue == nullptr || key == nullptr) status = errAuthorizationInvalidPointer;
  else if (configuredStatus) status = *configuredStatus;
  else status = (configured && std::strcmp(key, "username") == 0) ? errAuthorizationSuccess : errAuthorizationInternal;
  // The output is cleared on each path that has one, so a failed lookup never leaves the caller's
  // old pointer in place. A configured status of 0 without a username therefore reports success
  // with a null value.
  if (outValue != nullptr) {
    *outValue = nullptr;
    // A success status means key is not null, since that was tested first, so strcmp gets a real
    // string. The value handed out remains owned by the host.
    if (status == errAuthorizationSuccess && configured && std::strcmp(key, "username") == 0) {
      *outValue = value;
      present = true;
    }
  }
  out("callback=%s key=%s status=%d present=%d", name, key ? key : "-", static_cast<int>(status), present ? 1 : 0);
  return status;
}

OSStatus hostGetContextValue(AuthorizationEngineRef engine, AuthorizationString key, AuthorizationContextFlags* flags,
                             const AuthorizationValue** outValue) {
  if (flags != nullptr) *flags = 0;
  return lookup("GetContextValue", engine, key, outValue, gHost.options.contextUsername, gHost.options.contextStatus,
                &gHost.contextValue);
}

OSStatus hostGetHintValue(AuthorizationEngineRef engine, AuthorizationString key, const AuthorizationValue** outValue) {
  return lookup("GetHintValue", engine, key, outValue, gHost.options.hintUsername, gHost.options.hintStatus,
                &gHost.hintValue);
}

// Entries the plug-in has no business calling: reported so a test sees them, and refused.
OSStatus unexpected(const char* name) {
  // Output parameters are left untouched, and no quit check is requested, so such a call does not
  // influence when the attempt ends.
  out("callback=%s status=%d", name, static_cast<int>(errAuthorizationInternal));
  return errAuthorizationInternal;
}
OSStatus hostRequestInterrupt(AuthorizationEngineRef) { return unexpected("RequestInterrupt"); }
OSStatus hostSetContextValue(AuthorizationEngineRef, AuthorizationString, AuthorizationContextFlags,
                             const AuthorizationValue*) { return unexpected("SetContextValue"); }
OSStatus hostSetHintValue(AuthorizationEngineRef, AuthorizationString, const AuthorizationValue*) {
  return unexpected("SetHintValue");
}
OSStatus hostGetArguments(AuthorizationEngineRef, const AuthorizationValueVector**) { return unexpected("GetArguments"); }
OSStatus hostGetSessionId(AuthorizationEngineRef, AuthorizationSessionId*) { return unexpected("GetSessionId"); }
OSStatus hostGetImmutableHintValue(AuthorizationEngineRef, AuthorizationString, const AuthorizationValue**) {
  return unexpected("GetImmutableHintValue");
}
OSStatus hostGetLAContext(AuthorizationEngineRef, const void**) { return unexpected("GetLAContext"); }
OSStatus hostGetTokenIdentities(AuthorizationEngineRef, const void*, const void**) {
  return unexpected("GetTokenIdentities");
}
OSStatus hostGetTKTokenWatcher(AuthorizationEngineRef, const void**) { return unexpected("GetTKTokenWatcher"); }
OSStatus hostRemoveHintValue(AuthorizationEngineRef, AuthorizationString) { return unexpected("RemoveHintValue"); }
OSStatus hostRemoveContextValue(AuthorizationEngineRef, AuthorizationString) { return unexpected("RemoveContextValue"); }

// Has static storage because the plug-in receives its address and may call through it for as long
// as it lives.
AuthorizationCallbacks gCallbacks;

void buildCallbacks() {
  gCallbacks = AuthorizationCallbacks{};
  gCallbacks.version = kAuthorizationCallbacksVersion;
  gCallbacks.SetResult = hostSetResult;
  gCallbacks.RequestInterrupt = hostRequestInterrupt;
  gCallbacks.DidDeactivate = hostDidDeactivate;
  gCallbacks.GetContextValue = hostGetContextValue;
  gCallbacks.SetContextValue = hostSetContextValue;
  // With the hint callback switched off the entry is null, so the plug-in meets a host that does
  // not offer it at all, which differs from one that returns an error.
  gCallbacks.GetHintValue = gHost.options.hintCallback ? hostGetHintValue : nullptr;
  gCallbacks.SetHintValue = hostSetHintValue;
  gCallbacks.GetArguments = hostGetArguments;
  gCallbacks.GetSessionId = hostGetSessionId;
  gCallbacks.GetImmutableHintValue = hostGetImmutableHintValue;
  gCallbacks.GetLAContext = hostGetLAContext;
  gCallbacks.GetTokenIdentities = hostGetTokenIdentities;
  gCallbacks.GetTKTokenWatcher = hostGetTKTokenWatcher;
  gCallbacks.RemoveHintValue = hostRemoveHintValue;
  gCallbacks.RemoveContextValue = hostRemoveContextValue;
}

// The text "ab" gives length 3 as a C string and 2 as bare bytes. Absent text gives a lone NUL or,
// as bytes, length 0 with null data.
void fillValue(const std::optional<std::string>& text, std::vector<char>& storage, AuthorizationValue& value) {
  storage.clear();
  if (text) storage.assign(text->begin(), text->end());
  if (gHost.options.valueFormat == ValueFormat::cString) storage.push_back('\0');
  value.length = storage.size();
  value.data = storage.empty() ? nullptr : storage.data();
}

// ---- main-loop steps ----

void destroyMechanism() {
  // Can be reached from the destroy timer, from a returned worker and from main after the loop.
  // This test makes the later calls do nothing, so a mechanism is destroyed once.
  if (gHost.destroyed || gHost.mechanism == nullptr) return;
  const OSStatus s = gHost.iface->MechanismDestroy(gHost.mechanism);
  // Set whatever status came back, so a failed destroy is reported but not tried again.
  gHost.destroyed = true;
  gHost.mechanism = nullptr;
  if (s != errAuthorizationSuccess) err("MechanismDestroy returned status " + std::to_string(s));
}

gboolean quitCheck(gpointer) {
  // A check queued after the loop already ended finds it released; the drain after the run still runs it.
  if (gHost.loop == nullptr) return G_SOURCE_REMOVE;
  bool published, deactivated;
  {
    std::lock_guard<std::mutex> g(gHost.lock);
    // A refused SetResult also counts as published here; otherwise a run with a failing
    // setResultStatus would last until the timeout.
    published = gHost.firstResult.has_value() || gHost.setResultCalls > 0;
    deactivated = gHost.didDeactivate;
  }
  // Example: a result at 50 ms with deactivation set for 200 ms leaves the loop running at the
  // first check. deactivateNow then clears its flag and asks for another check, which ends it.
  const bool actionsDone = !gHost.deactivatePending && !gHost.destroyPending && !gHost.invokeInFlight;
  const bool invokeFailed = gHost.invokeStatus && *gHost.invokeStatus != errAuthorizationSuccess;
  // A failed invoke ends the loop at once, even with delayed steps pending. Otherwise those steps
  // must be done, no invoke may be running, and there must be a result, a deactivation or a
  // destroyed mechanism.
  if (invokeFailed || (actionsDone && (published || deactivated || gHost.destroyed))) g_main_loop_quit(gHost.loop);
  return G_SOURCE_REMOVE;
}

// g_idle_add may be called from any thread and runs the check on the main loop. That way the
// decision reads the main-thread fields only on their own thread.
void requestQuitCheck() { g_idle_add(quitCheck, nullptr); }

void noteInvokeStatus(OSStatus s) {
  gHost.invokeStatus = s;
  if (s != errAuthorizationSuccess) err("MechanismInvoke returned status " + std::to_string(s));
}

gboolean invokeReturned(gpointer data) {
  // The worker queues this function as its last act, so the join is short. Main may already have
  // joined it if this source runs only in the drain after the loop.
  if (gHost.invokeThread.joinable()) gHost.invokeThread.join();
  noteInvokeStatus(static_cast<OSStatus>(GPOINTER_TO_INT(data)));
  // Completes a destroy that destroyNow put off. destroyPending stayed true in the meantime, so
  // the loop could not end between the worker's return and this step.
  if (gHost.destroyDue) {
    gHost.destroyDue = false;
    destroyMechanism();
    gHost.destroyPending = false;
  }
  requestQuitCheck();
  return G_SOURCE_REMOVE;
}

gboolean deactivateNow(gpointer) {
  gHost.deactivatePending = false;
  // With destroy at 100 ms and deactivate at 200 ms, the loop waits for the second timer, which
  // finds the mechanism gone and only reports that.
  if (gHost.destroyed) {
    err("deactivate skipped: the mechanism was already destroyed");
  } else {
    const OSStatus s = gHost.iface->MechanismDeactivate(gHost.mechanism);
    if (s != errAuthorizationSuccess) err("MechanismDeactivate returned status " + std::to_string(s));
  }
  requestQuitCheck();
  return G_SOURCE_REMOVE;
}

gboolean destroyNow(gpointer) {
  // The mechanism must outlive a call into it that another thread is making.
  if (gHost.invokeInFlight) {
    // destroyPending is left true on purpose: invokeReturned does the destroying, clears it and
    // requests the quit check.
    gHost.destroyDue = true;
    return G_SOURCE_REMOVE;
  }
  destroyMechanism();
  gHost.destroyPending = false;
  requestQuitCheck();
  return G_SOURCE_REMOVE;
}

void startDelays() {
  const Options& o = gHost.options;
  // Arms the timers once per attempt, so a second SIGUSR2 does not schedule a second deactivate or
  // destroy.
  if (gHost.delaysStarted) return;
  gHost.delaysStarted = true;
  if (o.deactivateAfterMs) g_timeout_add(static_cast<guint>(*o.deactivateAfterMs), deactivateNow, nullptr);
  if (o.destroyAfterMs) g_timeout_add(static_cast<guint>(*o.destroyAfterMs), destroyNow, nullptr);
}

gboolean delaySignalReceived(gpointer) {
  startDelays();
  // The source stays installed because the default action of SIGUSR2 ends the process; a repeated
  // signal during the attempt is thus absorbed. GLib calls this from the main loop, not from the
  // signal handler, so adding timers here is allowed.
  return G_SOURCE_CONTINUE;
}

gboolean startInvoke(gpointer) {
  const Options& o = gHost.options;
  // Both flags are set before the invoke. A plug-in that publishes during the call would otherwise
  // let the loop end before its delayed steps.
  gHost.deactivatePending = o.deactivateAfterMs.has_value();
  gHost.destroyPending = o.destroyAfterMs.has_value();
  if (!o.delaysFromSignal) startDelays();
  {
    std::lock_guard<std::mutex> g(gHost.lock);
    // Taken just before the invoke, under the lock, because hostSetResult may read it from another
    // thread.
    gHost.invokedAt = std::chrono::steady_clock::now();
  }
  // Looks for the button every 50 ms. Without a display GTK was not initialised, so there are no
  // windows to search.
  if (o.pressCloseButton && gHost.gtkReady) g_timeout_add(50, pressCloseWhenShown, nullptr);
  if (o.invokeThread == InvokeThread::other) {
    // Must be set before the thread exists; a destroy timer could otherwise take the mechanism
    // away during the call.
    gHost.invokeInFlight = true;
    // Copies for the worker, so that it does not read fields belonging to the main thread.
    AuthorizationMechanismRef mechanism = gHost.mechanism;
    const AuthorizationPluginInterface* iface = gHost.iface;
    gHost.invokeThread = std::thread([mechanism, iface] {
      const OSStatus s = iface->MechanismInvoke(mechanism);
      // Cleared before invokeReturned is queued, so the quit check that function requests no
      // longer sees an invoke in flight.
      gHost.invokeInFlight = false;
      // The status travels inside the pointer value itself, so nothing has to be allocated or
      // freed.
      g_idle_add(invokeReturned, GINT_TO_POINTER(static_cast<int>(s)));
    });
  } else {
    noteInvokeStatus(gHost.iface->MechanismInvoke(gHost.mechanism));
    requestQuitCheck();
  }
  return G_SOURCE_REMOVE;
}

// Only ends the loop. Main still destroys the mechanism, and a result published earlier, while a
// delayed step was pending, is still the one reported.
gboolean timedOut(gpointer) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", gHost.options.timeoutSeconds);
  err(std::string("timed out after ") + buf + " seconds");
  g_main_loop_quit(gHost.loop);
  return G_SOURCE_REMOVE;
}

// Takes the same way out as a timeout, so SIGINT and SIGTERM also lead to the mechanism being
// destroyed.
gboolean interrupted(gpointer) {
  err("interrupted; ending the mechanism");
  g_main_loop_quit(gHost.loop);
  return G_SOURCE_REMOVE;
}

// A user can click only what is drawn fully opaque (the overlay fades in once it is revealed).
bool fullyShown(GtkWidget* widget) {
  if (!gtk_widget_is_drawable(widget)) return false;
  // A parent's opacity applies to its children, so the whole chain is tested: a button at 1.0
  // inside an overlay at 0.5 does not count yet. The limit just below 1 avoids an exact
  // floating-point comparison.
  for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (gtk_widget_get_opacity(w) < 0.999) return false;
  }
  return true;
}

// Finds a fully shown button whose accessible name is "Close" below a widget.
GtkWidget* findCloseButton(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget) && fullyShown(widget)) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
    if (name != nullptr && std::strcmp(name, "Close") == 0) return widget;
  }
  // A GtkButton is itself a container, so one that does not match is searched further like any
  // other. The search goes depth first and stops at the first match.
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = findCloseButton(GTK_WIDGET(c->data));
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  g_list_free(children);
  return found;
}

gboolean pressCloseWhenShown(gpointer) {
  // Stops the polling once the attempt's mechanism is gone; otherwise the timer would go on
  // forever when no such button appears.
  if (gHost.destroyed || gHost.mechanism == nullptr) return G_SOURCE_REMOVE;
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* button = nullptr;
  for (GList* w = windows; w != nullptr && button == nullptr; w = w->next) button = findCloseButton(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (button == nullptr) return G_SOURCE_CONTINUE;
  // Printed before the click, because the plug-in may make callbacks during it and their lines
  // should follow this one.
  out("action=press-close-button");
  gtk_button_clicked(GTK_BUTTON(button));
  return G_SOURCE_REMOVE;
}

// Skips names starting with a dot, which covers "." and "..". For /proc/self/fd the count includes
// the descriptor opendir holds itself, so three open descriptors read as 4. A folder that cannot
// be opened gives 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// stat follows links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The executable named by the bundle's Info.plist, else the bundle's name without ".bundle".
std::string bundleExecutablePath(const std::string& bundle) {
  std::string dir = bundle;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string name;
  if (auto info = tavrin::platform::readPlistFile(dir + "/Contents/Info.plist")) {
    if (const auto* dict = info->asDict()) {
      auto it = dict->find("CFBundleExecutable");
      // An empty name, or one with a slash, is ignored in favour of the fallback, so the plist can
      // name only an entry directly inside Contents/MacOS.
      if (it != dict->end() && it->second.asString() && !it->second.asString()->empty() &&
          it->second.asString()->find('/') == std::string::npos) {
        name = *it->second.asString();
      }
    }
  }
  if (name.empty()) {
    const auto slash = dir.find_last_of('/');
    name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // "Foo.bundle" becomes "Foo". A name that is just ".bundle" is kept, since cutting it would
    // leave nothing.
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".bundle") == 0) name.resize(name.size() - 7);
  }
  return dir + "/Contents/MacOS/" + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = parseOptions(args, &error);
  if (!options) {
    err(error + " (see --help)");
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  // Stored before fillValue and buildCallbacks, which read the options from here.
  gHost.options = *options;
  const Options& o = gHost.options;

  if (!isDirectory(o.bundle)) {
    err("bundle not found: " + o.bundle);
    return kExitBundleNotLoadable;
  }
  const std::string executable = bundleExecutablePath(o.bundle);
  if (!isRegularFile(executable)) {
    err("bundle has no executable: " + executable);
    return kExitBundleNotLoadable;
  }

  // The plug-in may open windows as soon as it is invoked; without a display it still runs on plain GLib.
  gHost.gtkReady = gtk_init_check(&argc, &argv);
  if (!gHost.gtkReady) err("no display available; running a plain GLib main loop");

  // RTLD_NOW resolves the symbols during the load, so a missing function shows up here as exit
  // status 65 and not in the middle of an attempt.
  void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    err("cannot load " + executable + ": " + (why ? why : "unknown error"));
    return kExitBundleNotLoadable;
  }
  auto create = reinterpret_cast<AuthorizationPluginCreateFunction>(dlsym(handle, "AuthorizationPluginCreate"));
  if (create == nullptr) {
    err("bundle does not export AuthorizationPluginCreate: " + executable);
    return kExitNoEntryPoint;
  }

  // Filled once, before the plug-in exists, and never again, so pointers handed out in one attempt
  // stay valid in the next.
  fillValue(o.contextUsername, gHost.contextBytes, gHost.contextValue);
  fillValue(o.hintUsername, gHost.hintBytes, gHost.hintValue);
  buildCallbacks();

  AuthorizationPluginRef plugin = nullptr;
  const AuthorizationPluginInterface* iface = nullptr;
  const OSStatus createStatus = create(&gCallbacks, &plugin, &iface);
  // All five entries are tested here because later code calls them without looking. If one is
  // missing although creation succeeded, the message shows the success status, 0.
  if (createStatus != errAuthorizationSuccess || iface == nullptr || iface->PluginDestroy == nullptr ||
      iface->MechanismCreate == nullptr || iface->MechanismInvoke == nullptr ||
      iface->MechanismDeactivate == nullptr || iface->MechanismDestroy == nullptr) {
    err("AuthorizationPluginCreate failed with status " + std::to_string(createStatus));
    return kExitPluginCreateFailed;
  }
  gHost.iface = iface;

  // One attempt per mechanism; with --repeat each attempt also reports what the process holds afterwards.
  const int attempts = o.repeat.value_or(1);
  int exitStatus = kExitNothingPublished;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    gHost.resetForAttempt();
    const OSStatus mechStatus = iface->MechanismCreate(plugin, engineRef(), o.mechanism.c_str(), &gHost.mechanism);
    // A success status with a null mechanism counts as a failure too, since there would be nothing
    // to invoke.
    if (mechStatus != errAuthorizationSuccess || gHost.mechanism == nullptr) {
      err("MechanismCreate for \"" + o.mechanism + "\" failed with status " + std::to_string(mechStatus));
      iface->PluginDestroy(plugin);
      return kExitMechanismCreateFailed;
    }

    gHost.loop = g_main_loop_new(nullptr, FALSE);
    // Queued, not called directly, so the invoke happens inside the running loop.
    g_idle_add(startInvoke, nullptr);
    const guint timeoutId = g_timeout_add(static_cast<guint>(o.timeoutSeconds * 1000.0), timedOut, nullptr);
    const guint sigint = g_unix_signal_add(SIGINT, interrupted, nullptr);
    const guint sigterm = g_unix_signal_add(SIGTERM, interrupted, nullptr);
    // Stays 0 when the delays count from the invoke. GLib source ids are above zero, so 0 can mean
    // "not installed" in the clean-up below.
    const guint sigusr2 = o.delaysFromSignal ? g_unix_signal_add(SIGUSR2, delaySignalReceived, nullptr) : 0;
    g_main_loop_run(gHost.loop);
    // Each of these may already be gone: it removed itself when it fired.
    for (const guint id : {timeoutId, sigint, sigterm, sigusr2}) {
      if (id == 0) continue;
      // Looked up first because removing an id that no longer exists makes GLib log a critical
      // message.
      if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
    }
    g_main_loop_unref(gHost.loop);
    // quitCheck takes a null loop as the sign that the run is over.
    gHost.loop = nullptr;

    // An invoke on the other thread returns promptly (its work is queued to this thread); wait for it before
    // the mechanism goes away.
    if (gHost.invokeThread.joinable()) gHost.invokeThread.join();
    // destroyMechanism follows at once, so an invokeReturned still in the queue must not find a
    // destroy left to do.
    if (gHost.destroyDue) gHost.destroyDue = false;
    destroyMechanism();
    // Let the plug-in's queued clean-up (window teardown, listener close) run before counting.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }

    std::optional<AuthorizationResult> result;
    std::optional<double> publishMs;
    int calls;
    {
      std::lock_guard<std::mutex> g(gHost.lock);
      result = gHost.firstResult;
      publishMs = gHost.publishMs;
      calls = gHost.setResultCalls;
    }
    if (calls > 1) err("SetResult was called " + std::to_string(calls) + " times");
    // Stricter than the test in quitCheck: a result that was published before the invoke returned
    // an error still decides the exit status. The drain above has already run any queued
    // invokeReturned, so a worker's status is known here.
    const bool invokeFailed = gHost.invokeStatus && *gHost.invokeStatus != errAuthorizationSuccess && !result;
    exitStatus = invokeFailed ? kExitInvokeFailed : result ? exitStatusForResult(*result) : kExitNothingPublished;
    if (o.repeat) {
      size_t windows = 0;
      if (gHost.gtkReady) {
        GList* list = gtk_window_list_toplevels();
        windows = g_list_length(list);
        g_list_free(list);
      }
      char ms[32] = "-";
      if (publishMs) std::snprintf(ms, sizeof ms, "%.1f", *publishMs);
      // Counted after the drain, so numbers that keep rising from one attempt to the next point to
      // something the plug-in did not release. publishMs shows "-" when there was no result.
      out("attempt=%d result=%s publishMs=%s fds=%zu threads=%zu windows=%zu", attempt,
          result ? resultName(*result) : "none", ms, countEntries("/proc/self/fd"), countEntries("/proc/self/task"),
          windows);
    }
    if (invokeFailed) break;
  }
  // Comes after the last mechanism was destroyed, since each of them was created from this
  // plug-in.
  iface->PluginDestroy(plugin);
  // The bundle stays loaded: its queued main-loop sources may still reference its code.

  std::optional<AuthorizationResult> last;
  {
    std::lock_guard<std::mutex> g(gHost.lock);
    // No reset follows the last attempt, so this is that attempt's result, just as exitStatus is
    // that attempt's status.
    last = gHost.firstResult;
  }
  out("result=%s", last ? resultName(*last) : "none");
  return exitStatus;
}
