#include "app/dialogs.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/os_error.hpp"

namespace vtr::dialogs {

namespace {

// ---- What each purpose shows --------------------------------------------------

struct Filter {
    const char* name;
    std::vector<const char*> extensions;  // without the dot
};

struct ChooserSpec {
    bool folder = false;
    const char* title = "";
    std::vector<Filter> filters;
};

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

ChooserSpec chooser_spec(const DialogPurpose& purpose) {
    using P = DialogPurpose;
    return std::visit(
        Overload{
            [](const P::NewProjectFolder&) { return ChooserSpec{true, "Map voor het nieuwe project", {}}; },
            [](const P::OpenProject&) { return ChooserSpec{false, "Project laden", {{"Vantorell-project", {"vtd"}}}}; },
            [](const P::BodyModel&) {
                return ChooserSpec{false, "Lichaamsmodel", {{"Model", {"glb", "gltf", "fbx", "obj"}}}};
            },
            [](const P::AddPart&) {
                return ChooserSpec{false,
                                   "Equipment toevoegen",
                                   {{"Model", {"obj", "fbx", "glb", "gltf"}},
                                    {"glTF/GLB", {"glb", "gltf"}},
                                    {"Wavefront OBJ", {"obj"}},
                                    {"FBX", {"fbx"}}}};
            },
            [](const P::Shinymap&) { return ChooserSpec{false, "Shinymap", {{"PNG", {"png"}}}}; },
            [](const P::ImportPreset&) {
                return ChooserSpec{false, "Equipment-preset importeren", {{"Vantorell equipment", {"vte"}}}};
            },
            [](const P::FrameExportFolder&) { return ChooserSpec{true, "Map voor frame-export", {}}; },
        },
        purpose.value);
}

// ---- The desktop portal's file chooser ------------------------------------------

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Frees a GLib object or error at the end of a scope.
struct GFree {
    void operator()(GObject* o) const { g_object_unref(o); }
    void operator()(GError* e) const { g_error_free(e); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
    void operator()(gchar* s) const { g_free(s); }
};
template <class T>
using GPtr = std::unique_ptr<T, GFree>;

// True for the call errors that mean the portal is not there to ask: the
// session bus knows no such service (or could not start it), or the service
// has no file chooser.
bool portal_absent(const GError* error) {
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

// What the dialog thread waits for after asking the portal.
struct PortalWait {
    GMainLoop* loop = nullptr;
    bool answered = false;
    guint32 response = 2;
    GPtr<GVariant> results;  // a{sv}
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* wait = static_cast<PortalWait*>(data);
    if (wait->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &wait->response, &results);
    wait->results.reset(results);
    wait->answered = true;
    g_main_loop_quit(wait->loop);
}

// The portal left the bus: no answer will come.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    auto* wait = static_cast<PortalWait*>(data);
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner[0] == '\0') g_main_loop_quit(wait->loop);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    g_main_loop_quit(static_cast<PortalWait*>(data)->loop);
}

// The portal's request object for our token: the unique name without its ':'
// and with '.' as '_'. Subscribing to it before the call means an answer that
// comes quickly is never missed.
std::string request_path(const char* unique_name, std::string_view token) {
    std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

GVariant* portal_options(const ChooserSpec& spec, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The folder mode of OpenFile serves both folder purposes.
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(spec.folder));
    if (!spec.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (const Filter& filter : spec.filters) {
            GVariantBuilder globs;
            g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
            for (const char* ext : filter.extensions) {
                const std::string glob = fmt::format("*.{}", ext);
                g_variant_builder_add(&globs, "(us)", 0u, glob.c_str());
            }
            g_variant_builder_add(&filters, "(s@a(us))", filter.name, g_variant_builder_end(&globs));
        }
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    }
    return g_variant_builder_end(&options);
}

// The portal's answer as a pick: response 0 with a file:// URI is the path,
// 1 is a cancel, anything else a failure.
PickResult portal_result(const PortalWait& wait) {
    if (wait.response == 1) return std::optional<std::filesystem::path>{};
    if (wait.response != 0) return Err(fmt::format("bestandskiezer eindigde met antwoord {}", wait.response));
    const gchar** uris = nullptr;
    if (!wait.results || !g_variant_lookup(wait.results.get(), "uris", "^a&s", &uris) || uris == nullptr) {
        return Err("bestandskiezer gaf geen pad");
    }
    const gchar* first = uris[0];
    GPtr<gchar> filename;
    if (first != nullptr) filename.reset(g_filename_from_uri(first, nullptr, nullptr));
    g_free(uris);
    if (!filename) return Err("bestandskiezer gaf geen lokaal pad");
    return std::optional<std::filesystem::path>{std::filesystem::path(filename.get())};
}

// Makes the thread's own main context the default for GDBus callbacks while
// the dialog waits, and leaves the thread as it found it.
struct ThreadContext {
    GMainContext* context = g_main_context_new();
    ThreadContext() { g_main_context_push_thread_default(context); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

std::atomic<unsigned> g_token_counter{0};

// Asks the portal; nothing when the portal cannot be reached.
std::optional<PickResult> portal_pick(const ChooserSpec& spec) {
    ThreadContext thread_context;

    // A private connection of our own: the shared session connection would end
    // the process when the bus goes away, and the dialog thread must not.
    GError* raw_error = nullptr;
    GPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!address) {
        g_error_free(raw_error);
        return std::nullopt;
    }
    auto* connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error);
    if (connection == nullptr) {
        g_error_free(raw_error);
        return std::nullopt;
    }
    GPtr<GObject> connection_owner(G_OBJECT(connection));

    PortalWait wait;
    GPtr<GMainLoop> loop(g_main_loop_new(thread_context.context, FALSE));
    wait.loop = loop.get();

    // Listen for the answer and for the portal leaving before asking.
    const std::string token = fmt::format("vantorell{}_{}", ::getpid(), g_token_counter.fetch_add(1));
    std::string handle = request_path(g_dbus_connection_get_unique_name(connection), token);
    std::vector<guint> subscriptions;
    auto subscribe_response = [&](const std::string& path) {
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            connection, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr));
    };
    subscribe_response(handle);
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &wait, nullptr));
    const gulong closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &wait);
    auto cleanup = [&] {
        g_signal_handler_disconnect(connection, closed_handler);
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
    };

    // Ask the portal for the chooser; it answers at once with the request
    // object and later with a Response signal on it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ss@a{sv})", "", spec.title, portal_options(spec, token)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
    if (reply == nullptr) {
        GPtr<GError> error(raw_error);
        cleanup();
        if (portal_absent(error.get())) return std::nullopt;
        return PickResult(Err(fmt::format("bestandskiezer: {}", error->message)));
    }
    const gchar* returned = nullptr;
    g_variant_get(reply, "(&o)", &returned);
    if (handle != returned) {
        // Portals before the handle_token option choose their own path.
        handle = returned;
        subscribe_response(handle);
    }
    g_variant_unref(reply);

    // Wait for the answer, the portal leaving or the bus closing.
    if (!wait.answered) g_main_loop_run(loop.get());
    cleanup();
    if (!wait.answered) return PickResult(Err("bestandskiezer verdween zonder antwoord"));
    return portal_result(wait);
}

// ---- zenity -------------------------------------------------------------------

// The first executable regular file named `name` in PATH, looked up before the
// fork so the child only calls async-signal-safe functions.
std::optional<std::string> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::vector<std::string> zenity_arguments(const ChooserSpec& spec) {
    std::vector<std::string> args{"zenity", "--file-selection", fmt::format("--title={}", spec.title)};
    if (spec.folder) args.emplace_back("--directory");
    for (const Filter& filter : spec.filters) {
        std::string globs;
        for (const char* ext : filter.extensions) globs += fmt::format(" *.{}", ext);
        args.push_back(fmt::format("--file-filter={} |{}", filter.name, globs));
    }
    return args;
}

// Longest answer read from zenity: a path far longer than PATH_MAX is not one.
constexpr std::size_t kMaxAnswer = 64 * 1024;

PickResult zenity_pick(const ChooserSpec& spec) {
    const std::optional<std::string> program = find_in_path("zenity");
    if (!program) return Err("zenity: niet gevonden");
    const std::vector<std::string> args = zenity_arguments(spec);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2];
    int report[2];  // the child writes its exec errno here; closes on a successful exec
    if (::pipe2(out, O_CLOEXEC) != 0) return Err(fmt::format("zenity: {}", last_os_error()));
    files::UniqueFd out_read(out[0]);
    files::UniqueFd out_write(out[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) return Err(fmt::format("zenity: {}", last_os_error()));
    files::UniqueFd report_read(report[0]);
    files::UniqueFd report_write(report[1]);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return Err(fmt::format("zenity: {}", last_os_error()));
    if (child == 0) {
        // The chooser dies with the program: this thread waits for it until it
        // ends, so the signal comes only when the process goes away.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(out[1], STDOUT_FILENO) < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execv(program->c_str(), argv.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(out_write.fd);
    out_write.fd = -1;
    ::close(report_write.fd);
    report_write.fd = -1;

    // Collect the answer; a failed exec shows up on the report pipe.
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_read.fd, &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    std::string answer;
    bool oversized = false;
    char buffer[4096];
    while (got <= 0) {
        const ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswer) oversized = true;
        if (!oversized) answer.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Err(fmt::format("zenity: {}", last_os_error()));
    }
    if (got > 0) return Err(fmt::format("zenity: {}", os_error_text(exec_errno)));

    // Exit 0 is a choice, 1 a cancel; zenity ends the path with one line feed.
    if (!WIFEXITED(status)) return Err("zenity is mislukt");
    if (WEXITSTATUS(status) == 1) return std::optional<std::filesystem::path>{};
    if (WEXITSTATUS(status) != 0) return Err("zenity is mislukt");
    if (oversized) return Err("zenity gaf een te lang pad");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.empty()) return Err("zenity gaf geen pad");
    return std::optional<std::filesystem::path>{std::filesystem::path(answer)};
}

}  // namespace

PickResult native_pick(const DialogPurpose& purpose) {
    const ChooserSpec spec = chooser_spec(purpose);
    if (std::optional<PickResult> answer = portal_pick(spec)) return std::move(*answer);
    return zenity_pick(spec);
}

// ---- The dialog service ----------------------------------------------------------

struct SystemDialogs::Channel {
    std::mutex mutex;
    std::optional<std::variant<DialogPoll::Picked, DialogPoll::Failed>> answer;
    bool sender_gone = false;
};

SystemDialogs::SystemDialogs() : SystemDialogs(native_pick) {}

SystemDialogs::SystemDialogs(Picker pick) : pick_(std::move(pick)) {}

// A dialog thread still open is not waited for: it answers into its own
// channel, which it keeps alive.
SystemDialogs::~SystemDialogs() = default;

void SystemDialogs::start(DialogPurpose purpose) {
    if (receiver_ || pending_) return;
    pending_ = std::move(purpose);
}

DialogPoll SystemDialogs::poll() {
    if (pending_) {
        // Open the pending dialog on a thread of its own.
        DialogPurpose purpose = std::move(*pending_);
        pending_.reset();
        auto channel = std::make_shared<Channel>();
        try {
            std::thread([channel, pick = pick_, purpose]() {
                try {
                    PickResult picked = pick(purpose);
                    std::lock_guard lock(channel->mutex);
                    if (picked.ok())
                        channel->answer = DialogPoll::Picked{purpose, std::move(picked).value()};
                    else
                        channel->answer = DialogPoll::Failed{purpose, std::move(picked).error()};
                } catch (...) {
                    // A chooser that breaks down sends nothing; the poller sees the thread gone.
                }
                std::lock_guard lock(channel->mutex);
                channel->sender_gone = true;
            }).detach();
        } catch (const std::system_error&) {
            // No thread, no dialog: the service is idle again.
            receiver_.reset();
            return DialogPoll{DialogPoll::Idle{}};
        }
        receiver_ = std::move(channel);
    } else if (!receiver_) {
        return DialogPoll{DialogPoll::Idle{}};
    }

    // Look for the answer without waiting.
    std::unique_lock lock(receiver_->mutex);
    if (receiver_->answer) {
        DialogPoll answer = std::visit([](auto& a) { return DialogPoll{std::move(a)}; }, *receiver_->answer);
        lock.unlock();
        receiver_.reset();
        return answer;
    }
    if (receiver_->sender_gone) {
        lock.unlock();
        receiver_.reset();
        return DialogPoll{DialogPoll::Idle{}};
    }
    return DialogPoll{DialogPoll::Waiting{}};
}

}  // namespace vtr::dialogs
