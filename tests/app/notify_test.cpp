#include "app/notify.hpp"

#include "app/desktop_fixture.hpp"

namespace vtr::notify {
namespace {

using testing::Inbox;
using testing::PrivateBus;

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

// A notification service that records every Notify call as GVariant text.
struct FakeNotifications {
    // Declared before the service, so it exists before the handler can first run and is destroyed
    // after the service.
    Inbox<std::string> calls;
    testing::FakeService service{"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                                 [this](GDBusConnection*, GDBusMethodInvocation* invocation, const std::string&,
                                        const std::string& method, GVariant* parameters) {
                                     // TRUE prints type annotations, such as uint32 0 and @as [],
                                     // which the expected text contains. The caller owns the
                                     // returned string, hence the g_free.
                                     gchar* text = g_variant_print(parameters, TRUE);
                                     calls.put(method + " " + text);
                                     g_free(text);
                                     g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
                                 }};
};

TEST(Notify, OneNotifyCallWithExactlyTheListedFields) {
    PrivateBus bus;
    FakeNotifications service;
    show(Toast{"Render klaar", "Body male: 2400 cellen in 3 min"});
    const std::optional<std::string> call = service.calls.wait();
    ASSERT_TRUE(call) << "no notification arrived";
    EXPECT_EQ(*call,
              "Notify ('Vantorell Renderer', uint32 0, 'vantorell-renderer', 'Vantorell Renderer: Render klaar', "
              "'Body male: 2400 cellen in 3 min', @as [], {'desktop-entry': <'vantorell-renderer'>}, -1)");
    // Leaves time for an unwanted second call; the call already waited for still counts in the
    // size.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.calls.size(), 1u);
}

TEST(Notify, ARecorderTakesTheToastsInsteadOfTheDesktop) {
    PrivateBus bus;
    FakeNotifications service;
    {
        ToastRecorder recorder;
        show(Toast{"a", "1"});
        show(Toast{"b", "2"});
        EXPECT_EQ(recorder.toasts(), (std::vector<Toast>{{"a", "1"}, {"b", "2"}}));
    }
    // Without this pause a late call could arrive after the check for zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.calls.size(), 0u);
}

}  // namespace
}  // namespace vtr::notify
