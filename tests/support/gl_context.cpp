#include "support/gl_context.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vtr::testing {
namespace {

// EGL extension strings are space-separated names; match whole names only,
// so "EGL_KHR_create_context" does not match "EGL_KHR_create_context_no_error".
bool has_extension(const char* extensions, std::string_view name) {
    if (!extensions) return false;
    std::string_view rest(extensions);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (rest.substr(0, space) == name) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

std::string egl_failure(std::string_view call) {
    return fmt::format("{} failed (EGL error 0x{:04X})", call, static_cast<unsigned>(eglGetError()));
}

std::unique_ptr<GlContext> fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return nullptr;
}

}  // namespace

std::unique_ptr<GlContext> GlContext::create(std::string* why) {
    // Before the driver loads.
    prefer_software_rasteriser();

    if (!epoxy_has_egl()) {
        return fail(why, "libEGL cannot be loaded");
    }

    // A display that needs no X server or Wayland compositor.
    const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    for (const char* name : {"EGL_EXT_platform_base", "EGL_MESA_platform_surfaceless"}) {
        if (!has_extension(client_extensions, name)) {
            return fail(why, fmt::format("EGL client extension {} missing", name));
        }
    }
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        return fail(why, egl_failure("eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA)"));
    }
    // Initialising an initialised display is a no-op, and the display is
    // never terminated: terminating it would destroy every other live context.
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        return fail(why, egl_failure("eglInitialize"));
    }

    // Desktop GL with a chosen version and profile, current without a surface.
    const char* display_extensions = eglQueryString(display, EGL_EXTENSIONS);
    const bool egl15 = major > 1 || (major == 1 && minor >= 5);
    if (!egl15 && !has_extension(display_extensions, "EGL_KHR_create_context")) {
        return fail(why, fmt::format("EGL {}.{} without EGL_KHR_create_context", major, minor));
    }
    if (!has_extension(display_extensions, "EGL_KHR_surfaceless_context")) {
        return fail(why, "EGL extension EGL_KHR_surfaceless_context missing");
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return fail(why, egl_failure("eglBindAPI(EGL_OPENGL_API)"));
    }

    // Any config that renders desktop GL; the colour and depth formats come
    // from the tests' own framebuffer objects, never from the config.
    const EGLint config_attributes[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_SURFACE_TYPE, 0,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint config_count = 0;
    if (!eglChooseConfig(display, config_attributes, &config, 1, &config_count)) {
        return fail(why, egl_failure("eglChooseConfig"));
    }
    if (config_count < 1) {
        return fail(why, "no EGL config renders desktop OpenGL");
    }

    // The same version and profile the application window asks for.
    const EGLint context_attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3,
        EGL_CONTEXT_MINOR_VERSION, 3,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
        EGL_NONE,
    };
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) {
        return fail(why, egl_failure("eglCreateContext(OpenGL 3.3 core)"));
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        const std::string reason = egl_failure("eglMakeCurrent(no surface)");
        eglDestroyContext(display, context);
        return fail(why, reason);
    }
    return std::unique_ptr<GlContext>(new GlContext(display, context));
}

GlContext::~GlContext() {
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglReleaseThread();
}

std::string GlContext::renderer() const {
    const auto* text = glGetString(GL_RENDERER);
    return text ? reinterpret_cast<const char*>(text) : "";
}

void GlTest::SetUp() {
    std::string why;
    gl_ = GlContext::create(&why);
    if (!gl_) VTR_GL_UNAVAILABLE(why);
}

void GlTest::TearDown() {
    gl_.reset();
}

}  // namespace vtr::testing
