// The off-screen GL context: it is a 3.3 core context, and it can do the
// round trip the GPU renderer depends on (one program writing three colour
// maps, a depth texture, depth testing, read-back of every map and depth).
#include "support/gl_context.hpp"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vtr::testing {
namespace {

using GlContextTest = GlTest;
using Rgba = std::array<std::uint8_t, 4>;

TEST_F(GlContextTest, IsACoreProfileOfAtLeastVersion33) {
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    ASSERT_NE(version, nullptr);
    int major = 0;
    int minor = 0;
    ASSERT_EQ(std::sscanf(version, "%d.%d", &major, &minor), 2) << version;
    EXPECT_GE(std::pair(major, minor), std::pair(3, 3)) << version;

    GLint profile = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_NE(profile & GL_CONTEXT_CORE_PROFILE_BIT, 0) << "profile mask " << profile;
    EXPECT_EQ(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT, 0) << "profile mask " << profile;

    EXPECT_FALSE(gl().renderer().empty());
    RecordProperty("renderer", gl().renderer());
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

constexpr const char* vertex_source = R"(#version 330 core
layout(location = 0) in vec3 position;
void main() { gl_Position = vec4(position, 1.0); }
)";

constexpr const char* fragment_source = R"(#version 330 core
uniform vec4 maps[3];
layout(location = 0) out vec4 albedo;
layout(location = 1) out vec4 normal;
layout(location = 2) out vec4 specular;
void main() {
    albedo = maps[0];
    normal = maps[1];
    specular = maps[2];
}
)";

GLuint compile(GLenum stage, const char* source) {
    const GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        std::string log(4096, '\0');
        glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
        ADD_FAILURE() << "shader does not compile: " << log.c_str();
    }
    return shader;
}

GLuint link_program() {
    const GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, vertex_source));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, fragment_source));
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        std::string log(4096, '\0');
        glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
        ADD_FAILURE() << "program does not link: " << log.c_str();
    }
    return program;
}

GLuint texture(GLint internal_format, GLenum format, GLenum type, int width, int height) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, type, nullptr);
    return name;
}

std::array<float, 4> unorm(Rgba bytes) {
    return {bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, bytes[3] / 255.0f};
}

// What one pixel of each map holds: the cleared background or one triangle.
struct Surface {
    std::array<Rgba, 3> maps;  // albedo, normal, specular
    float depth;               // window depth, 0..1
};

TEST_F(GlContextTest, DrawsThreeColourMapsAndDepthIntoAFramebuffer) {
    constexpr int width = 64;
    constexpr int height = 64;
    // Every channel of every map differs, so a swapped attachment or channel shows.
    const Surface background{{{{0, 0, 0, 0}, {1, 2, 3, 4}, {5, 6, 7, 8}}}, 1.0f};
    const Surface near{{{{200, 16, 32, 255}, {128, 129, 255, 254}, {10, 20, 30, 40}}}, 0.25f};
    const Surface far{{{{16, 200, 48, 255}, {64, 192, 96, 253}, {90, 80, 70, 60}}}, 0.75f};

    // Framebuffer: three RGBA8 colour textures and a 24-bit depth texture.
    GLuint colour[3] = {};
    for (GLuint& name : colour) name = texture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, width, height);
    const GLuint depth = texture(GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, width, height);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    for (int i = 0; i < 3; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, colour[i], 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    const GLenum draw_buffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    glDrawBuffers(3, draw_buffers);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});

    // Background: each map its own clear colour, depth at the far plane.
    glViewport(0, 0, width, height);
    for (int i = 0; i < 3; ++i) glClearBufferfv(GL_COLOR, i, unorm(background.maps[i]).data());
    glClearBufferfv(GL_DEPTH, 0, &background.depth);

    // Two overlapping triangles at NDC depth -0.5 and +0.5 (window 0.25 and
    // 0.75). The near one is drawn first, so the overlap keeps it only if the
    // depth test works.
    const float vertices[] = {
        -0.9f, -0.9f, -0.5f, 0.3f, -0.9f, -0.5f, -0.9f, 0.9f, -0.5f,  // near
        -0.3f, -0.9f, 0.5f,  0.9f, -0.9f, 0.5f,  0.9f,  0.9f, 0.5f,   // far
    };
    GLuint vertex_array = 0;
    GLuint vertex_buffer = 0;
    glGenVertexArrays(1, &vertex_array);
    glBindVertexArray(vertex_array);
    glGenBuffers(1, &vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(float), nullptr);
    glEnableVertexAttribArray(0);

    const GLuint program = link_program();
    ASSERT_FALSE(HasFailure());
    glUseProgram(program);
    const GLint maps_location = glGetUniformLocation(program, "maps");
    ASSERT_GE(maps_location, 0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    for (const auto& [surface, first] : {std::pair(&near, 0), std::pair(&far, 3)}) {
        float values[12];
        for (int i = 0; i < 3; ++i) {
            const auto map = unorm(surface->maps[i]);
            std::copy(map.begin(), map.end(), values + 4 * i);
        }
        glUniform4fv(maps_location, 3, values);
        glDrawArrays(GL_TRIANGLES, first, 3);
    }

    // Read every map and the depth texture back, bottom row first.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<Rgba> pixels[3];
    for (int i = 0; i < 3; ++i) {
        pixels[i].resize(width * height);
        glReadBuffer(GL_COLOR_ATTACHMENT0 + i);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels[i].data());
    }
    std::vector<float> depths(width * height, -1.0f);
    glReadPixels(0, 0, width, height, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
    ASSERT_EQ(glGetError(), GLenum{GL_NO_ERROR});

    // Pixel centres chosen at least a pixel away from every triangle edge.
    struct Probe {
        const char* where;
        int x, y;  // from the bottom-left corner
        const Surface* expected;
    };
    const Probe probes[] = {
        {"near triangle only", 8, 8, &near},
        {"both triangles", 28, 8, &near},
        {"far triangle only", 56, 20, &far},
        {"above both triangles", 32, 60, &background},
        {"bottom-left corner", 0, 0, &background},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.where);
        const int at = probe.y * width + probe.x;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pixels[i][at], probe.expected->maps[i]) << "map " << i;
        // 24-bit depth stores 0.25 and 0.75 to within 2^-24.
        EXPECT_NEAR(depths[at], probe.expected->depth, 1e-6f);
    }
}

}  // namespace
}  // namespace vtr::testing
