#include "app/dialogs.hpp"

#include <fcntl.h>

#include <atomic>
#include <fstream>

#include "app/desktop_fixture.hpp"
#include "support/patience.hpp"

namespace vtr::dialogs {
namespace {

using testing::Inbox;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;
using Path = std::filesystem::path;
using P = DialogPurpose;

// ---- The state machine, with a chooser the test answers ---------------------------

// A stand-in chooser: records each purpose it is opened with and blocks until
// the test gives it its outcome.
struct ScriptedChooser {
    // Cancelled is a successful result without a path, Failed is a returned error with a message,
    // and Throws leaves the picker without any result.
    enum class Outcome { Chosen, Cancelled, Failed, Throws };

    // Guards opened and outcome, which the dialog thread changes inside the picker while the test
    // thread counts openings and sets outcomes.
    std::mutex mutex;
    std::condition_variable released;
    std::vector<DialogPurpose> opened;
    // A single slot: release() fills it and the picker empties it, so each release lets one
    // opening finish.
    std::optional<Outcome> outcome;

    // The returned function keeps a pointer to this chooser, so the chooser must outlive every
    // dialog thread that may still run it.
    SystemDialogs::Picker picker() {
        return [this](const DialogPurpose& purpose) -> PickResult {
            std::unique_lock lock(mutex);
            opened.push_back(purpose);
            // Testing the slot rather than relying on the notification means a release that comes
            // before the wait is not lost.
            released.wait(lock, [&] { return outcome.has_value(); });
            const Outcome o = *outcome;
            // Without this reset the next opening would find the old outcome and return at once
            // instead of blocking until its own release.
            outcome.reset();
            lock.unlock();
            switch (o) {
            case Outcome::Chosen: return std::optional<Path>(Path("/home/u/model.glb"));
            case Outcome::Cancelled: return std::optional<Path>();
            case Outcome::Failed: return Err("kiezer stuk");
            case Outcome::Throws: throw std::runtime_error("chooser broke down");
            }
            return Err("unreachable");
        };
    }
    void release(Outcome o) {
        std::lock_guard lock(mutex);
        outcome = o;
        released.notify_all();
    }
    std::size_t open_count() {
        std::lock_guard lock(mutex);
        return opened.size();
    }
    // Waits for at least n openings but then demands exactly n, so a surplus dialog fails too. The
    // ASSERT leaves only this helper; the calling test carries on after a failure.
    void wait_opened(std::size_t n) {
        testing::eventually([&] { return open_count() >= n; });
        ASSERT_EQ(open_count(), n);
    }
};

// Polls as the frame loop does until the dialog is no longer open.
// A poll's answer is delivered once, so the first one that is not Waiting is
// the one returned.
DialogPoll poll_until_settled(Dialogs& dialogs) {
    DialogPoll poll{DialogPoll::Waiting{}};
    // Stores every poll while testing it, so the answer that ends the wait is kept and not
    // consumed by the check. If time runs out, poll still holds Waiting and the caller's
    // comparison fails as well.
    const auto settled = [&] { return !std::holds_alternative<DialogPoll::Waiting>((poll = dialogs.poll()).value); };
    if (!testing::eventually(settled)) ADD_FAILURE() << "the dialog never closed";
    return poll;
}

const DialogPoll kIdle{DialogPoll::Idle{}};
const DialogPoll kWaiting{DialogPoll::Waiting{}};

TEST(SystemDialogs, OnlyTheFirstStartOpensAndTheDialogOpensInTheNextPoll) {
    ScriptedChooser chooser;
    SystemDialogs dialogs(chooser.picker());
    EXPECT_EQ(dialogs.poll(), kIdle);

    dialogs.start(P{P::BodyModel{Sex::Female}});
    dialogs.start(P{P::OpenProject{}});
    // Gives a dialog thread wrongly launched by start() time to show itself; checking the count at
    // once could pass by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(chooser.open_count(), 0u) << "start alone opens nothing";

    // This poll does two things: it opens the dialog that start() only noted, and it already
    // reports Waiting.
    EXPECT_EQ(dialogs.poll(), kWaiting);
    chooser.wait_opened(1);
    dialogs.start(P{P::ImportPreset{}});  // while open: ignored too
    EXPECT_EQ(dialogs.poll(), kWaiting);

    chooser.release(ScriptedChooser::Outcome::Chosen);
    // The result carries the BodyModel purpose of the first start, which shows that neither later
    // start replaced it.
    EXPECT_EQ(poll_until_settled(dialogs),
              (DialogPoll{DialogPoll::Picked{P{P::BodyModel{Sex::Female}}, Path("/home/u/model.glb")}}));
    EXPECT_EQ(dialogs.poll(), kIdle);
    EXPECT_EQ(chooser.opened, std::vector<DialogPurpose>{P{P::BodyModel{Sex::Female}}});
}

// One service goes through all four outcomes in turn, so each round also proves that the previous
// one left it ready to start again, even after a picker that threw.
TEST(SystemDialogs, EachOutcomeIsDeliveredOnceAndFreesTheService) {
    using O = ScriptedChooser::Outcome;
    const P purpose{P::Shinymap{2, 5}};
    const struct {
        O outcome;
        DialogPoll expected;
    } cases[] = {
        {O::Chosen, DialogPoll{DialogPoll::Picked{purpose, Path("/home/u/model.glb")}}},
        {O::Cancelled, DialogPoll{DialogPoll::Picked{purpose, std::nullopt}}},
        {O::Failed, DialogPoll{DialogPoll::Failed{purpose, "kiezer stuk"}}},  // the message reaches the frame loop
        // A chooser that throws ends its thread without an answer.
        {O::Throws, kIdle},
    };
    ScriptedChooser chooser;
    SystemDialogs dialogs(chooser.picker());
    // The chooser is shared by the rounds and never clears its list, so the expected number of
    // openings runs on: 1, 2, 3, 4.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        dialogs.start(purpose);
        EXPECT_EQ(dialogs.poll(), kWaiting);
        chooser.wait_opened(++opened);
        chooser.release(c.outcome);
        EXPECT_EQ(poll_until_settled(dialogs), c.expected);
        EXPECT_EQ(dialogs.poll(), kIdle);
    }
}

TEST(SystemDialogs, AnOpenDialogOutlivesTheService) {
    ScriptedChooser chooser;
    // The dialog thread's copy of the picker holds `alive` until the thread ends.
    auto alive = std::make_shared<int>(0);
    // Watches the picker's lifetime without extending it. Once the test drops its own pointer
    // below, this expires when the last copy of the picker is destroyed.
    const std::weak_ptr<int> thread_alive = alive;
    {
        SystemDialogs dialogs([pick = chooser.picker(), alive](const DialogPurpose& p) { return pick(p); });
        alive.reset();
        dialogs.start(P{P::OpenProject{}});
        EXPECT_EQ(dialogs.poll(), kWaiting);
        chooser.wait_opened(1);
    }
    // The service went without waiting for its dialog, which is still open.
    EXPECT_FALSE(thread_alive.expired()) << "the dialog thread ended with the service";
    EXPECT_EQ(chooser.open_count(), 1u);
    // The thread answers into a channel nobody reads any more, and ends.
    chooser.release(ScriptedChooser::Outcome::Chosen);
    // This wait also protects the test itself: the dialog thread uses the chooser on this stack,
    // which must not be destroyed before the thread is done with it.
    EXPECT_TRUE(testing::eventually([&] { return thread_alive.expired(); })) << "the dialog thread never ended";
}

// ---- The real choosers ---------------------------------------------------------

// A zenity first in PATH that records its arguments and answers as scripted.
struct FakeZenity {
    // Declared before env, so on destruction PATH is restored first and never names a directory
    // that is already gone.
    TempDir dir;
    ScopedEnv env;

    explicit FakeZenity(const std::string& answer_script) {
        std::filesystem::create_directories(dir / "bin");
        // Writes one argument per line, so an argument with spaces stays recognisable as one. The
        // file is overwritten on each run and therefore shows only the latest call, and it is
        // written before the answer script can exit or kill itself.
        write_script(dir / "bin/zenity", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" + answer_script);
        // The old PATH stays behind the new directory because the scripts still need programs such
        // as sleep and mv.
        env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    }
    // Nothing means the script never ran, which is how tests prove that zenity was not used.
    std::optional<std::string> args() {
        if (!std::filesystem::exists(dir / "args")) return std::nullopt;
        return testing::read_file(dir / "args");
    }
};

// No session bus at all: the address names a socket that does not exist.
struct NoSessionBus {
    TempDir dir;
    ScopedEnv env;
    NoSessionBus() { env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()); }
};

TEST(NativePick, ZenityAsksPerPurposeWhenThereIsNoSessionBus) {
    // The whole record is compared, so the order of the arguments and of the filters counts as
    // well as their text.
    const struct {
        DialogPurpose purpose;
        std::string args;
    } cases[] = {
        {P{P::NewProjectFolder{}}, "--file-selection\n--title=Map voor het nieuwe project\n--directory\n"},
        {P{P::OpenProject{}}, "--file-selection\n--title=Project laden\n--file-filter=Vantorell-project | *.vtd\n"},
        {P{P::BodyModel{Sex::Female}},
         "--file-selection\n--title=Lichaamsmodel\n--file-filter=Model | *.glb *.gltf *.fbx *.obj\n"},
        {P{P::AddPart{3}},
         "--file-selection\n--title=Equipment toevoegen\n--file-filter=Model | *.obj *.fbx *.glb *.gltf\n"
         "--file-filter=glTF/GLB | *.glb *.gltf\n--file-filter=Wavefront OBJ | *.obj\n--file-filter=FBX | *.fbx\n"},
        {P{P::Shinymap{0, 1}}, "--file-selection\n--title=Shinymap\n--file-filter=PNG | *.png\n"},
        {P{P::ImportPreset{}},
         "--file-selection\n--title=Equipment-preset importeren\n--file-filter=Vantorell equipment | *.vte\n"},
        {P{P::FrameExportFolder{}}, "--file-selection\n--title=Map voor frame-export\n--directory\n"},
    };
    NoSessionBus no_bus;
    // The answer holds spaces and double quotes, which must reach the returned path unchanged.
    FakeZenity zenity("printf '%s\\n' '/home/u/Mijn map/met \"tekens\".glb'\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        PickResult picked = native_pick(c.purpose);
        ASSERT_TRUE(picked.ok()) << picked.error();
        EXPECT_EQ(*picked, Path("/home/u/Mijn map/met \"tekens\".glb"));
        EXPECT_EQ(zenity.args(), std::optional<std::string>(c.args));
    }
}

// Exit status 1 is a cancel even if a path was printed, while other nonzero statuses and death by
// signal are failures. Status 0 without output is a failure too. Only the line feed that ends the
// output is dropped: '/tmp/a\nb.vtd\n' keeps the one in the middle.
TEST(NativePick, ZenityOutcomes) {
    const struct {
        const char* name;
        std::string script;
        // Two levels: an empty outer value is a failure, an outer value holding an empty inner one
        // is a cancel, and a filled inner one is the chosen path.
        std::optional<std::optional<Path>> expected;  // nothing: a failure
    } cases[] = {
        {"chosen", "printf '/tmp/a b.vtd\\n'\n", std::optional<Path>(Path("/tmp/a b.vtd"))},
        {"line feed inside the name kept", "printf '/tmp/a\\nb.vtd\\n'\n", std::optional<Path>(Path("/tmp/a\nb.vtd"))},
        {"cancelled", "exit 1\n", std::optional<Path>()},
        {"cancelled with output", "echo /tmp/x.vtd; exit 1\n", std::optional<Path>()},
        {"error exit", "exit 255\n", std::nullopt},
        {"timeout exit", "exit 5\n", std::nullopt},
        {"killed", "kill -9 $$\n", std::nullopt},
        {"no answer", "exit 0\n", std::nullopt},
    };
    NoSessionBus no_bus;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so PATH is put back before the next script goes in front of it.
        FakeZenity zenity(c.script);
        PickResult picked = native_pick(P{P::OpenProject{}});
        if (!c.expected) {
            EXPECT_FALSE(picked.ok());
        } else {
            ASSERT_TRUE(picked.ok()) << picked.error();
            EXPECT_EQ(*picked, *c.expected);
        }
    }
}

TEST(NativePick, WithoutZenityTheChooserFails) {
    NoSessionBus no_bus;
    TempDir empty;
    ScopedEnv env;
    // Replaces PATH entirely, unlike FakeZenity, so a zenity installed on the machine cannot be
    // found.
    env.set("PATH", empty.path().string());
    EXPECT_FALSE(native_pick(P{P::OpenProject{}}).ok());
}

TEST(SystemDialogs, TheRealServiceDeliversZenitysAnswer) {
    NoSessionBus no_bus;
    // The pause keeps the chooser open for a while, so the polling passes through Waiting before
    // the answer comes.
    FakeZenity zenity("sleep 0.2; printf '/srv/p/character.vtd\\n'\n");
    SystemDialogs dialogs;
    dialogs.start(P{P::OpenProject{}});
    EXPECT_EQ(dialogs.poll(), kWaiting);
    EXPECT_EQ(poll_until_settled(dialogs),
              (DialogPoll{DialogPoll::Picked{P{P::OpenProject{}}, Path("/srv/p/character.vtd")}}));
}

// ---- The desktop portal on a private bus -------------------------------------------

constexpr const char* kFileChooserXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// What the fake portal saw of one OpenFile call.
struct PortalCall {
    std::string parent;
    std::string title;
    // Empty when the option was not sent at all, which is different from an explicit false.
    std::optional<bool> directory;
    std::string filters;  // the a(sa(us)) value as GVariant text, empty when absent
    std::vector<std::string> options;  // option names, sorted
};

// A file chooser portal that records each call and answers with a scripted
// response code and results (nothing: it never answers).
struct FakePortal {
    // The service is declared after calls and answer, so it is built last and destroyed first. Its
    // destructor joins the service thread, whose handler uses both members, while they still
    // exist.
    Inbox<PortalCall> calls;
    std::optional<std::pair<guint32, std::string>> answer;  // response, results as GVariant text
    testing::FakeService service;

    // Passing an empty xml gives a portal that owns the bus name but has no object to receive
    // OpenFile.
    explicit FakePortal(std::optional<std::pair<guint32, std::string>> reply, const char* xml = kFileChooserXml)
        : answer(std::move(reply)),
          service("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", xml,
                  [this](GDBusConnection* connection, GDBusMethodInvocation* invocation, const std::string& sender,
                         const std::string&, GVariant* parameters) { open_file(connection, invocation, sender, parameters); }) {}

    void open_file(GDBusConnection* connection, GDBusMethodInvocation* invocation, const std::string& sender,
                   GVariant* parameters) {
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        // The two strings are borrowed from parameters, but options is a reference of our own that
        // has to be released. The token read further down points into options, so the release must
        // wait until the handle is built.
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        PortalCall call{parent, title, std::nullopt, "", {}};
        // GLib writes a gboolean, which is an int, so the address of a C++ bool must not be passed
        // here.
        gboolean directory = FALSE;
        if (g_variant_lookup(options, "directory", "b", &directory)) call.directory = directory != FALSE;
        if (GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
            gchar* text = g_variant_print(filters, FALSE);
            call.filters = text;
            g_free(text);
            g_variant_unref(filters);
        }
        const gchar* token = "none";
        g_variant_lookup(options, "handle_token", "&s", &token);
        GVariantIter iter;
        g_variant_iter_init(&iter, options);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed, but each value comes as a new reference and is released in every
        // round.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            call.options.emplace_back(key);
            g_variant_unref(value);
        }
        // The order of dictionary entries is up to the sender; sorting lets the tests compare
        // against a fixed list.
        std::sort(call.options.begin(), call.options.end());

        // Builds the request path by the portal convention, which lets a caller work it out and
        // subscribe before it calls. A sender ':1.42' becomes '1_42', giving '.../request/1_42/'
        // followed by the token.
        std::string mangled = sender.substr(1);
        std::replace(mangled.begin(), mangled.end(), '.', '_');
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + mangled + "/" + token;
        // The method reply carries only the request handle. The user's choice follows separately
        // as a Response signal on that handle, sent to the caller alone.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        if (answer) {
            GVariant* results = g_variant_parse(G_VARIANT_TYPE("a{sv}"), answer->second.c_str(), nullptr, nullptr, nullptr);
            g_dbus_connection_emit_signal(connection, sender.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                          "Response", g_variant_new("(u@a{sv})", answer->first, results), nullptr);
        }
        g_variant_unref(options);
        // Recorded last, so a test that has waited for the call knows the reply was already handed
        // to the connection.
        calls.put(std::move(call));
    }
};

TEST(NativePick, ThePortalIsAskedPerPurpose) {
    const struct {
        DialogPurpose purpose;
        const char* title;
        bool directory;
        const char* filters;
    } cases[] = {
        {P{P::NewProjectFolder{}}, "Map voor het nieuwe project", true, ""},
        {P{P::OpenProject{}}, "Project laden", false, "[('Vantorell-project', [(0, '*.vtd')])]"},
        {P{P::BodyModel{Sex::Male}}, "Lichaamsmodel", false,
         "[('Model', [(0, '*.glb'), (0, '*.gltf'), (0, '*.fbx'), (0, '*.obj')])]"},
        {P{P::AddPart{1}}, "Equipment toevoegen", false,
         "[('Model', [(0, '*.obj'), (0, '*.fbx'), (0, '*.glb'), (0, '*.gltf')]), "
         "('glTF/GLB', [(0, '*.glb'), (0, '*.gltf')]), ('Wavefront OBJ', [(0, '*.obj')]), ('FBX', [(0, '*.fbx')])]"},
        {P{P::Shinymap{1, 0}}, "Shinymap", false, "[('PNG', [(0, '*.png')])]"},
        {P{P::ImportPreset{}}, "Equipment-preset importeren", false, "[('Vantorell equipment', [(0, '*.vte')])]"},
        {P{P::FrameExportFolder{}}, "Map voor frame-export", true, ""},
    };
    // The bus must come before the portal: the fake service connects to the address the bus puts
    // in the environment, and it leaves again before the bus is stopped.
    PrivateBus bus;
    FakeZenity zenity("exit 7\n");  // must not be used while the portal answers
    FakePortal portal(std::pair<guint32, std::string>{0, "{'uris': <['file:///tmp/Mijn%20model%20%C3%A9.glb']>}"});
    // One portal collects the calls of all cases, so case n reads entry n. The pick may return
    // just before the service thread records its call, hence the wait.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        PickResult picked = native_pick(c.purpose);
        ASSERT_TRUE(picked.ok()) << picked.error();
        // The URI's escapes are decoded to bytes: %20 becomes a space and %C3%A9 the two UTF-8
        // bytes of é.
        EXPECT_EQ(*picked, Path("/tmp/Mijn model \xC3\xA9.glb"));
        std::optional<PortalCall> call = portal.calls.wait(n++);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->parent, "");
        EXPECT_EQ(call->title, c.title);
        EXPECT_EQ(call->directory, c.directory);
        EXPECT_EQ(call->filters, c.filters);
        // The directory option is expected even when it is false, whereas filters must be left out
        // for folders. Comparing the full list also catches an option nobody expected.
        std::vector<std::string> options{"directory", "handle_token"};
        if (c.filters[0] != '\0') options = {"directory", "filters", "handle_token"};
        EXPECT_EQ(call->options, options);
    }
    EXPECT_EQ(zenity.args(), std::nullopt);
}

// Response 0 yields a path only with a file URI; another scheme, an empty list or no uris entry is
// a failure. Response 1 is a cancel and 2 a failure.
TEST(NativePick, PortalResponses) {
    const struct {
        guint32 response;
        const char* results;
        std::optional<std::optional<Path>> expected;  // nothing: a failure
    } cases[] = {
        {0, "{'uris': <['file:///home/u/p/character.vtd']>}", std::optional<Path>(Path("/home/u/p/character.vtd"))},
        {1, "@a{sv} {}", std::optional<Path>()},
        {2, "@a{sv} {}", std::nullopt},
        {0, "{'uris': <['https://example.org/model.glb']>}", std::nullopt},
        {0, "{'uris': <@as []>}", std::nullopt},
        {0, "@a{sv} {}", std::nullopt},
    };
    PrivateBus bus;
    FakeZenity zenity("exit 7\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.response) + " " + c.results);
        // The previous case's portal has left the bus by now, so the same name can be claimed
        // again.
        FakePortal portal(std::pair<guint32, std::string>{c.response, c.results});
        PickResult picked = native_pick(P{P::OpenProject{}});
        if (!c.expected) {
            EXPECT_FALSE(picked.ok());
        } else {
            ASSERT_TRUE(picked.ok()) << picked.error();
            EXPECT_EQ(*picked, *c.expected);
        }
    }
    // Once the portal has taken the request, even a failed answer must not bring up a second
    // chooser.
    EXPECT_EQ(zenity.args(), std::nullopt);
}

TEST(NativePick, ZenityStandsInWhenTheBusHasNoFileChooser) {
    PrivateBus bus;
    FakeZenity zenity("printf '/tmp/x.vtd\\n'\n");
    {
        SCOPED_TRACE("no portal service");
        PickResult picked = native_pick(P{P::OpenProject{}});
        ASSERT_TRUE(picked.ok()) << picked.error();
        EXPECT_EQ(*picked, Path("/tmp/x.vtd"));
    }
    {
        SCOPED_TRACE("a portal without the file chooser");
        // Removes the record of the first block, so the final check proves that zenity ran a
        // second time.
        std::filesystem::remove(zenity.dir / "args");
        FakePortal portal(std::nullopt, "");
        PickResult picked = native_pick(P{P::OpenProject{}});
        ASSERT_TRUE(picked.ok()) << picked.error();
        EXPECT_EQ(*picked, Path("/tmp/x.vtd"));
        EXPECT_TRUE(zenity.args());
    }
}

TEST(NativePick, APortalThatLeavesWithoutAnswerEndsTheDialog) {
    PrivateBus bus;
    FakeZenity zenity("exit 7\n");
    auto portal = std::make_unique<FakePortal>(std::nullopt);
    // native_pick blocks the test thread, so the portal has to be taken away from another one. It
    // first waits for the call: leaving earlier would be the case of a missing portal, where
    // zenity steps in.
    std::thread leave([&] {
        EXPECT_TRUE(portal->calls.wait(0));
        portal->service.stop();
    });
    EXPECT_FALSE(native_pick(P{P::OpenProject{}}).ok());
    // The thread uses portal, so it must end before the pointer goes out of scope. The
    // destructor's second stop() finds no joinable thread and returns.
    leave.join();
    EXPECT_EQ(zenity.args(), std::nullopt);
}

// ---- A zenity child never outlives the program ---------------------------------------

// Started again as a child of the test below: opens a chooser through the
// fake zenity, waits until it runs and exits while it is open.
const bool kZenityHolder = [] {
    // This runs during static initialisation, before main. In a normal run the variable is unset
    // and the tests proceed; in the child the process exits here and no test starts.
    const char* pid_file = std::getenv("VTR_TEST_HOLD_ZENITY");
    if (pid_file == nullptr) return false;
    // Detached because the pick blocks for as long as the chooser is open, and the process has to
    // exit in the middle of it.
    std::thread([] { (void)native_pick(P{P::NewProjectFolder{}}); }).detach();
    testing::eventually([&] { return std::filesystem::exists(pid_file); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::_exit(std::filesystem::exists(pid_file) ? 0 : 3);
}();

// Counts a zombie as gone: the orphan has ended, even if its new parent has not collected it yet.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or a ')', so the last
    // one is sought. In '123 (sleep) Z 1' it is at index 10 and the state letter at 12.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(NativePick, ZenityDiesWithTheProgram) {
    NoSessionBus no_bus;
    TempDir dir;
    // Writing under a temporary name and renaming means the final file is never seen without its
    // pid. The exec keeps that pid, so it names the sleeping process itself rather than a shell
    // waiting for it.
    FakeZenity zenity("echo $$ > '" + (dir / "zenity.pid.tmp").string() + "'\nmv '" + (dir / "zenity.pid.tmp").string() +
                      "' '" + (dir / "zenity.pid").string() + "'\nexec sleep 60\n");
    ScopedEnv env;
    env.set("VTR_TEST_HOLD_ZENITY", (dir / "zenity.pid").string());
    char* argv[] = {const_cast<char*>("holder"), nullptr};
    pid_t holder = 0;
    // Starts this same executable, which inherits the dead bus address, the fake PATH and the
    // variable that turns it into the holder.
    ASSERT_EQ(::posix_spawn(&holder, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the chooser never started";

    const pid_t zenity_pid = std::stoi(testing::read_file(dir / "zenity.pid"));
    const bool gone = testing::eventually([&] { return process_gone(zenity_pid); });
    // Cleans up after a failure, so the sleeping process does not linger behind the test run.
    if (!gone) ::kill(zenity_pid, SIGKILL);
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vtr::dialogs
