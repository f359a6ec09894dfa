// An OpenGL 3.3 core context without a window or display, for the tests of
// the GPU renderer, the 3D viewport and anything else that draws. Tests reach
// GL through libepoxy: include <epoxy/gl.h> and draw into your own
// framebuffer objects (a surfaceless context has no default framebuffer).
//
// GL tests run on one thread: the context is current on the thread that
// created it, and that thread must also destroy it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/testdata.hpp"

namespace vtr::testing {

// Draws with the software rasteriser (llvmpipe), so pixels are the same on
// every machine, unless LIBGL_ALWAYS_SOFTWARE is already set. It sets the
// environment: call it at a program's start, before a GL driver loads and
// before other threads run (the test programs' main does).
inline void prefer_software_rasteriser() { ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0); }

class GlContext {
public:
    // Opens Mesa's surfaceless EGL display, creates a 3.3 core profile context
    // and makes it current on the calling thread with no surface, preferring
    // the software rasteriser first for a program whose start did not (the
    // benchmarks). Returns null and writes the reason to `why` (when not null)
    // if an EGL extension, the display, a config or the context is unavailable.
    static std::unique_ptr<GlContext> create(std::string* why);

    // Releases and destroys the context; call on the thread that created it.
    // The display stays initialised for the rest of the process so that
    // contexts created later (or alive at the same time) keep working.
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // GL_RENDERER of the context, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
    std::string renderer() const;

private:
    GlContext(void* display, void* context) : display_(display), context_(context) {}

    void* display_;  // EGLDisplay
    void* context_;  // EGLContext
};

// Ends the current test because no context could be made: a fatal failure
// under CI (running_in_ci(), the rule the model tests follow too), so CI never
// silently skips, else a skip with the reason. Returns from the enclosing void
// function, like FAIL() and GTEST_SKIP().
#define VTR_GL_UNAVAILABLE(why)                                                                \
    do {                                                                                       \
        if (::vtr::testing::running_in_ci())                                                   \
            FAIL() << "no OpenGL context: " << (why) << " (CI is set: GL tests may not skip)"; \
        GTEST_SKIP() << "no OpenGL context: " << (why);                                        \
    } while (false)

// Fixture for GL tests: SetUp makes a context current (or ends the test via
// VTR_GL_UNAVAILABLE) and TearDown destroys it, so every test starts from
// fresh GL state. Derive from it to add per-suite GL objects.
class GlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    GlContext& gl() { return *gl_; }

private:
    std::unique_ptr<GlContext> gl_;
};

}  // namespace vtr::testing
