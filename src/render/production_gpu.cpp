// The GPU renderer: one GLSL 3.30 program writing three colour maps, an
// off-screen framebuffer at the scene's size, and synchronous or fenced
// pixel-pack read-back. GL entry points come from libepoxy.
#include "render/production_gpu.hpp"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "project/trace.hpp"

namespace vtr::production {
namespace {

// There is no model matrix, so positions and normals must arrive already posed in the space that
// u_view transforms. Rotating normals with the plain upper 3x3 of the view holds as long as the
// view has no uneven scale; length does not matter, since the fragment stage normalizes. The
// view-space position is passed on because flat shading derives its normal from it.
constexpr const char* kVertexSource = R"(#version 330 core
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_color;
uniform mat4 u_view;
uniform mat4 u_projection;
out vec4 v_color;
out vec2 v_uv;
out vec3 v_normal;
out vec3 v_view_position;
void main() {
    v_color = a_color;
    v_uv = a_uv;
    v_normal = mat3(u_view) * a_normal;
    vec4 view_position = u_view * vec4(a_position, 1.0);
    v_view_position = view_position.xyz;
    gl_Position = u_projection * view_position;
}
)";

constexpr const char* kFragmentSource = R"(#version 330 core
in vec4 v_color;
in vec2 v_uv;
in vec3 v_normal;
in vec3 v_view_position;
uniform bool u_flat;
uniform bool u_double_sided;
uniform vec4 u_color;
uniform float u_cutoff;
uniform vec3 u_light_direction;
uniform float u_specular;
uniform sampler2D u_albedo;
uniform sampler2D u_shiny;
uniform bool u_albedo_enabled;
uniform bool u_shiny_enabled;
layout(location = 0) out vec4 diffuse;
layout(location = 1) out vec4 normal;
layout(location = 2) out vec4 specular;
vec3 srgb_encode(vec3 x) {
    vec3 low = 12.92 * x;
    vec3 high = 1.055 * pow(x, vec3(1.0 / 2.4)) - 0.055;
    return mix(high, low, vec3(lessThan(x, vec3(0.0031308))));
}
void main() {
    vec3 n = normalize(v_normal);
    if (u_flat) {
        n = normalize(cross(dFdx(v_view_position), dFdy(v_view_position)));
        if (!gl_FrontFacing) n = -n;
    } else if (u_double_sided && !gl_FrontFacing) {
        // A double-sided material shows its inner side lit as seen, not from behind.
        n = -n;
    }
    vec4 c = u_color * v_color;
    if (u_albedo_enabled) c *= texture(u_albedo, v_uv);
    if (c.a < u_cutoff) discard;
    float s = u_specular;
    if (u_shiny_enabled) {
        vec3 mask = texture(u_shiny, v_uv).rgb;
        s *= 0.2126 * mask.r + 0.7152 * mask.g + 0.0722 * mask.b;
    }
    diffuse = vec4(srgb_encode(clamp(c.rgb, 0.0, 1.0)), c.a);
    normal = vec4(n * 0.5 + 0.5, c.a);
    specular = vec4(vec3(clamp(s, 0.0, 1.0)), c.a);
}
)";

// 3 position + 3 normal + 2 uv + 4 colour floats. The attribute locations in the vertex shader,
// the offsets in draw_scene and the copies in interleave all depend on this layout and must change
// together.
constexpr GLuint kFloatsPerVertex = 12;
// Index 0, 1 and 2 are diffuse, normal and specular, as in the fragment shader's output locations.
// The same order attaches the textures and selects the attachment for each read-back, so a reorder
// here would swap the maps.
constexpr GLenum kDrawBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};

// Forgets errors raised by GL code before ours (the GUI, an earlier frame),
// so they are never blamed on a request. Bounded: a lost context may keep
// reporting an error.
void drain_gl_errors() {
    // The bound is tested before glGetError, so at most 64 errors are taken and the loop ends even
    // when the error never clears.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// The first GL error raised since the last drain, as the answer to a request.
Status gl_error_status() {
    // glGetError also clears the flag it returns, so the code is kept in a variable for the
    // message. Further errors are drained below and do not appear in the answer.
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return {};
    drain_gl_errors();
    return Err(fmt::format("productie-GL fout 0x{:x}", static_cast<unsigned>(error)));
}

void send(ReplySender& reply, GpuReply answer) {
    reply.send(std::move(answer));  // a worker that has gone no longer listens
}

GLsync as_sync(void* fence) { return static_cast<GLsync>(fence); }

// A timeout and a failed wait both count as not signalled. With a zero timeout a finished fence
// reports GL_ALREADY_SIGNALED.
bool signalled(GLenum status) { return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED; }

// The caller's framebuffer and viewport, put back when a request ends
// however it ends, with the rest of the state the renderer leaves behind.
class CallerState {
public:
    // Only the framebuffer and viewport are remembered. The destructor sets the other state to
    // fixed values, such as blending on and depth test off, whatever it was before; a caller that
    // needs something else must set it again.
    CallerState() {
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
        glGetIntegerv(GL_VIEWPORT, viewport_);
    }
    ~CallerState() {
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer_));
        glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
        glBindVertexArray(0);
        glUseProgram(0);
        glActiveTexture(GL_TEXTURE0);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_DEPTH_CLAMP);
        glDisable(GL_SCISSOR_TEST);
        glEnable(GL_BLEND);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // While a pack buffer is bound, glReadPixels takes its pointer argument as an offset into
        // that buffer, so a binding left behind would break the caller's own reads to memory.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    CallerState(const CallerState&) = delete;
    CallerState& operator=(const CallerState&) = delete;

private:
    GLint framebuffer_ = 0;
    GLint viewport_[4] = {0, 0, 0, 0};
};

// The driver's info log of a shader or program, or `fallback` when it has none.
template <class GetParameter, class GetLog>
std::string info_log(GLuint object, GetParameter get_parameter, GetLog get_log, const char* fallback) {
    // The reported length includes the terminating NUL, while `written` does not: a 20-character
    // log gives length 21 and written 20, and the resize cuts the NUL off. Without a log the
    // length is 0, and the buffer still gets one byte so the driver has somewhere to write.
    GLint length = 0;
    get_parameter(object, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    GLsizei written = 0;
    get_log(object, static_cast<GLsizei>(log.size()), &written, log.data());
    log.resize(static_cast<std::size_t>(std::max(written, 0)));
    return log.empty() ? std::string(fallback) : log;
}

void set_int(GLuint program, const char* name, GLint value) {
    // The location is -1 for a uniform the linker removed because it affects no output, and then
    // the value is skipped. glUniform writes to the program in use, so `program` must be current
    // when this is called.
    const GLint location = glGetUniformLocation(program, name);
    if (location >= 0) glUniform1i(location, value);
}

void set_float(GLuint program, const char* name, GLfloat value) {
    const GLint location = glGetUniformLocation(program, name);
    if (location >= 0) glUniform1f(location, value);
}

// Missing positions count as zero vertices, and then a single index is enough to fail the check.
// The index count must fit a signed 32-bit GLsizei for glDrawElements. Uvs and colours are not
// compared, because interleave fills in whatever they lack.
bool geometry_consistent(const Draw& draw) {
    const std::size_t count = draw.positions ? draw.positions->size() : 0;
    if ((draw.normals ? draw.normals->size() : 0) != count) return false;
    if (draw.indices.size() > 2147483647u) return false;
    return std::all_of(draw.indices.begin(), draw.indices.end(), [&](std::uint32_t i) { return i < count; });
}

// Interleaves position, normal, uv and colour: 12 floats per vertex.
void interleave(const Draw& draw, std::vector<float>& out) {
    const std::size_t count = draw.positions ? draw.positions->size() : 0;
    out.resize(count * kFloatsPerVertex);
    // Returning here also keeps the dereferences below away from null positions or normals. For a
    // non-zero count the normals must match the positions, which geometry_consistent has to
    // confirm first.
    if (count == 0) return;
    const auto& positions = *draw.positions;
    const auto& normals = *draw.normals;
    const std::size_t uv_count = draw.uvs ? draw.uvs->size() : 0;
    const std::size_t color_count = draw.colors ? draw.colors->size() : 0;
    float* v = out.data();
    for (std::size_t i = 0; i < count; ++i, v += kFloatsPerVertex) {
        std::memcpy(v, positions[i].data(), 3 * sizeof(float));
        std::memcpy(v + 3, normals[i].data(), 3 * sizeof(float));
        // A uv list may be absent or shorter than the positions; the remaining vertices get (0,
        // 0).
        if (i < uv_count) {
            std::memcpy(v + 6, (*draw.uvs)[i].data(), 2 * sizeof(float));
        } else {
            v[6] = 0.0f;
            v[7] = 0.0f;
        }
        if (i < color_count) {
            std::memcpy(v + 8, (*draw.colors)[i].data(), 4 * sizeof(float));
        } else {
            // Opaque white is neutral, because the shader multiplies the vertex colour into the
            // material colour.
            std::fill(v + 8, v + 12, 1.0f);
        }
    }
}

}  // namespace

std::string shader_log(std::uint32_t shader) {
    return info_log(shader, glGetShaderiv, glGetShaderInfoLog, "shadercompilatie mislukt");
}

std::string program_log(std::uint32_t program) {
    return info_log(program, glGetProgramiv, glGetProgramInfoLog, "shader linken mislukt");
}


// ---- Requests -------------------------------------------------------------------

void GpuRequest::service(GpuRenderer& gpu) && {
    // The request is used up: both its scene and its reply move on to submit, which takes over the
    // duty to answer.
    Scene drawn = std::move(scene);
    gpu.submit(std::move(drawn), std::move(reply));
}

void GpuRequest::fail(std::string message) && {
    Scene dropped = std::move(scene);
    send(reply, Err(std::move(message)));
}

// ---- Submit ---------------------------------------------------------------------

void GpuRenderer::submit(Scene scene, ReplySender reply) {
    // Declared first, so it is destroyed after the other locals and restores the caller's state on
    // each return below. Each of those returns has answered the reply once; the read-back kick
    // takes the reply over instead.
    CallerState caller;
    const std::uint32_t width = scene.width;
    const std::uint32_t height = scene.height;
    if (width < 1 || width > kMaxSceneSide || height < 1 || height > kMaxSceneSide) {
        send(reply, Err("ongeldige highres-afmetingen"));
        return;
    }

    trace::Steps step("draw");
    if (Status valid = scene.validate(); !valid) {
        send(reply, valid.failure());
        return;
    }
    // Errors left by other GL code are not this request's.
    drain_gl_errors();
    // The three preparation steps depend on their order: drawing needs the program, its buffers
    // and a framebuffer of the scene's size. A size change may also answer older read-backs before
    // this scene is drawn.
    if (Status made = ensure_program(); !made) {
        send(reply, made.failure());
        return;
    }
    if (Status made = ensure_framebuffer(width, height); !made) {
        send(reply, made.failure());
        return;
    }
    if (Status drawn = draw_scene(scene); !drawn) {
        send(reply, drawn.failure());
        return;
    }

    if (pbo_enabled) {
        // The draw runs on the driver's threads once flushed; the views read
        // back before it are copied out meanwhile, rather than before it
        // while the driver's threads idle. That also makes room: a fourth
        // read-back waits for the oldest, whose set it takes.
        glFlush();
        step.end();
        while (oldest_ready()) complete_oldest();
        while (pending.size() >= kMaxPendingReadbacks) complete_oldest();
        step.next("read-back kick");
        kick_pbo_readback(width, height, std::move(reply));
    } else {
        // Without pixel-pack buffers the pixels are read straight into memory, so this call waits
        // until the GPU has finished the draw and answers before returning.
        send(reply, readback_into_slice(width, height));
    }
}

Status GpuRenderer::ensure_program() {
    // The buffers are checked even when the program exists, since an earlier call may have linked
    // the program and then failed to make them.
    if (program != 0) return ensure_buffers();
    const GLuint made = glCreateProgram();
    if (made == 0) return Err("glCreateProgram mislukt");
    // Zero marks a shader that was not created, so discard_all can run at any point of the build
    // and delete just what exists.
    GLuint shaders[2] = {0, 0};
    const std::pair<GLenum, const char*> stages[2] = {{GL_VERTEX_SHADER, kVertexSource},
                                                      {GL_FRAGMENT_SHADER, kFragmentSource}};
    auto discard_all = [&] {
        for (GLuint shader : shaders)
            if (shader != 0) glDeleteShader(shader);
        glDeleteProgram(made);
    };
    for (int i = 0; i < 2; ++i) {
        shaders[i] = glCreateShader(stages[i].first);
        if (shaders[i] == 0) {
            discard_all();
            return Err("glCreateShader mislukt");
        }
        glShaderSource(shaders[i], 1, &stages[i].second, nullptr);
        glCompileShader(shaders[i]);
        GLint compiled = GL_FALSE;
        glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &compiled);
        if (compiled != GL_TRUE) {
            // The log has to be fetched before discard_all, because it belongs to the shader
            // object deleted there.
            std::string log = shader_log(shaders[i]);
            discard_all();
            return Err(std::move(log));
        }
        glAttachShader(made, shaders[i]);
    }
    glLinkProgram(made);
    GLint linked = GL_FALSE;
    glGetProgramiv(made, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        std::string log = program_log(made);
        discard_all();
        return Err(std::move(log));
    }
    // The linked program no longer needs its shaders. A shader that is still attached is only
    // marked for deletion, so detaching first lets it go at once.
    for (GLuint shader : shaders) {
        glDetachShader(made, shader);
        glDeleteShader(shader);
    }
    // Stored only after a successful link. After a failure `program` stays 0 and the next submit
    // builds it anew.
    program = made;
    return ensure_buffers();
}

// Each object is made only when its name is still 0, so a retry after a partial failure keeps the
// ones that succeeded.
Status GpuRenderer::ensure_buffers() {
    if (vertex_array == 0) glGenVertexArrays(1, &vertex_array);
    if (vertex_buffer == 0) glGenBuffers(1, &vertex_buffer);
    if (index_buffer == 0) glGenBuffers(1, &index_buffer);
    if (vertex_array == 0 || vertex_buffer == 0 || index_buffer == 0) return Err("GL-buffers aanmaken mislukt");
    return {};
}

Status GpuRenderer::ensure_framebuffer(std::uint32_t width, std::uint32_t height) {
    if (fbo_size[0] == width && fbo_size[1] == height && framebuffer != 0) return {};

    // A new size: every read-back of the old framebuffer finishes first.
    while (!pending.empty()) complete_oldest();
    // GL ignores the name 0 in these deletes, so the first call, with nothing made yet, takes the
    // same path as a resize.
    glDeleteTextures(3, fbo_textures.data());
    fbo_textures = {0, 0, 0};
    glDeleteRenderbuffers(1, &depth_renderbuffer);
    depth_renderbuffer = 0;
    glDeleteFramebuffers(1, &framebuffer);
    framebuffer = 0;
    // The size stays zero until the new framebuffer is proven complete. As submit refuses sides
    // below 1, a zero size never matches a scene, and a failed build is tried again on the next
    // request.
    fbo_size = {0, 0};

    glActiveTexture(GL_TEXTURE0);  // the caller's active unit keeps its binding
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glGenTextures(3, fbo_textures.data());
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, fbo_textures[static_cast<std::size_t>(i)]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glFramebufferTexture2D(GL_FRAMEBUFFER, kDrawBuffers[i], GL_TEXTURE_2D, fbo_textures[static_cast<std::size_t>(i)],
                               0);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenRenderbuffers(1, &depth_renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height));
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    // The draw buffer list is part of the framebuffer object's state; a new object would write
    // only its first colour attachment.
    glDrawBuffers(3, kDrawBuffers);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return Err("productie-FBO onvolledig");
    }
    fbo_size = {width, height};
    return {};
}

Status GpuRenderer::draw_scene(const Scene& scene) {
    // Frame set-up. Depth clamping draws geometry beyond the far plane at
    // depth 1, where the cleared depth is 1 too: LEQUAL keeps it (LESS would
    // drop it), and among coplanar fragments the later draw wins.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glDrawBuffers(3, kDrawBuffers);
    glViewport(0, 0, static_cast<GLsizei>(scene.width), static_cast<GLsizei>(scene.height));
    // glClear obeys the scissor box and the depth and colour masks. The scissor test must be off
    // and the masks open before the clear, or parts of the previous view would remain.
    glDisable(GL_SCISSOR_TEST);
    // Both sides of each triangle are rasterized; the shader uses gl_FrontFacing to decide which
    // way the normal points.
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_CLAMP);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearDepth(1.0);
    // Pixels that no draw touches end with alpha 0 in all three maps.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    if (program == 0) return Err("shader ontbreekt");
    glUseProgram(program);
    if (const GLint at = glGetUniformLocation(program, "u_view"); at >= 0)
        glUniformMatrix4fv(at, 1, GL_FALSE, scene.view.data());
    if (const GLint at = glGetUniformLocation(program, "u_projection"); at >= 0)
        glUniformMatrix4fv(at, 1, GL_FALSE, scene.projection.data());
    // The vertex array comes first because it records the element buffer binding and the attribute
    // pointers made after it. Those pointers refer to the vertex buffer by name, so they stay
    // valid when each draw replaces its contents.
    glBindVertexArray(vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer);
    constexpr GLsizei stride = kFloatsPerVertex * sizeof(float);
    const GLint sizes[4] = {3, 3, 2, 4};
    // Byte offsets of the four attributes: 3 floats end at 12, 6 at 24, 8 at 32, and the 4 colour
    // floats end at 48, which is the stride.
    const std::size_t offsets[4] = {0, 12, 24, 32};
    for (GLuint i = 0; i < 4; ++i) {
        glEnableVertexAttribArray(i);
        glVertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsets[i]));
    }

    // Opaque draws, then the blended ones twice: their colour over what is
    // behind them, then their depth alone.
    struct Pass {
        bool blend;
        bool blended_draws;
        bool depth_write;
        bool color_write;
    };
    // The second pass tests depth against the opaque draws but writes none, so blended surfaces do
    // not hide each other; they mix in the order of scene.draws. The third pass then adds the
    // nearest blended surface to the depth that is read back. Writing depth during the second pass
    // would drop a farther surface drawn after a nearer one.
    constexpr Pass passes[3] = {{false, false, true, true}, {true, true, false, true}, {false, true, true, false}};
    for (const Pass& pass : passes) {
        if (pass.blend) {
            glEnable(GL_BLEND);
            // Alpha has its own factors so that coverage adds up: 0.5 over 0.5 gives 0.5 + 0.5 *
            // 0.5 = 0.75. With the colour factors it would be 0.25 + 0.25 = 0.5.
            glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        } else {
            glDisable(GL_BLEND);
        }
        glDepthMask(pass.depth_write ? GL_TRUE : GL_FALSE);
        const GLboolean color = pass.color_write ? GL_TRUE : GL_FALSE;
        glColorMask(color, color, color, color);
        for (const Draw& draw : scene.draws) {
            // The test picks out the draws of this pass. A blended draw passes it twice, so its
            // geometry is also interleaved and uploaded twice.
            if (draw.blend != pass.blended_draws) continue;
            if (!geometry_consistent(draw)) return Err("ongeldige GPU-geometrie");

            interleave(draw, vertices_);
            // glBufferData gives the buffer new contents without disturbing draws already issued,
            // so one vertex and one index buffer serve the whole scene.
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices_.size() * sizeof(float)), vertices_.data(),
                         GL_STREAM_DRAW);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(draw.indices.size() * sizeof(std::uint32_t)),
                         draw.indices.data(), GL_STREAM_DRAW);
            // Uniforms keep their value from one draw to the next, so each draw sets all of its
            // material values, including the zeros.
            if (const GLint at = glGetUniformLocation(program, "u_color"); at >= 0) glUniform4fv(at, 1, draw.color.data());
            set_float(program, "u_specular", draw.specular);
            set_float(program, "u_cutoff", draw.cutoff);
            set_int(program, "u_flat", draw.flat ? 1 : 0);
            set_int(program, "u_double_sided", draw.double_sided ? 1 : 0);
            // The sRGB format makes sampling return linear albedo, which the shader multiplies
            // with the colours and encodes at the end. The shiny map is uploaded as plain RGBA8,
            // so its values reach the luminance weighting unconverted.
            bind_texture(GL_TEXTURE0, "u_albedo", "u_albedo_enabled", draw.albedo, GL_SRGB8_ALPHA8);
            bind_texture(GL_TEXTURE1, "u_shiny", "u_shiny_enabled", draw.shiny, GL_RGBA8);
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(draw.indices.size()), GL_UNSIGNED_INT, nullptr);
        }
    }
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Runs after the last pass, when the textures of opaque and blended draws alike have been
    // marked as used.
    drop_unused_textures();
    return {};
}

// ---- Textures ------------------------------------------------------------------------

void GpuRenderer::bind_texture(std::uint32_t unit, const char* sampler, const char* enabled,
                               const equipment::SharedTexture& texture, std::int32_t internal_format) {
    // A sampler uniform takes the unit's index, not its enum: GL_TEXTURE1 becomes 1.
    set_int(program, sampler, static_cast<GLint>(unit - GL_TEXTURE0));
    set_int(program, enabled, texture ? 1 : 0);
    // The unit first: an upload binds its new texture to the active unit.
    glActiveTexture(unit);
    // For a missing texture `uploaded` returns 0, which unbinds whatever the previous draw left on
    // this unit.
    glBindTexture(GL_TEXTURE_2D, uploaded(texture, internal_format));
}

GLuint GpuRenderer::uploaded(const equipment::SharedTexture& texture, GLint internal_format) {
    if (!texture) return 0;
    for (UploadedTexture& kept : textures_) {
        // The format is part of the key: an image used both as albedo and as shiny map needs two
        // GL textures, one decoded from sRGB and one not.
        if (kept.source == texture && kept.internal_format == internal_format) {
            kept.used = true;
            return kept.name;
        }
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Only level 0 is uploaded. The default minification filter expects mipmaps, and with it the
    // texture would be incomplete and not sample its image.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Uvs outside 0..1 wrap around, so 1.25 samples the same place as 0.25.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, static_cast<GLsizei>(texture->width),
                 static_cast<GLsizei>(texture->height), 0, GL_RGBA, GL_UNSIGNED_BYTE, texture->rgba.data());
    // The entry starts as used, so the sweep at the end of this same draw keeps it.
    textures_.push_back(UploadedTexture{texture, internal_format, name, true});
    return name;
}

void GpuRenderer::release_textures() {
    for (const UploadedTexture& kept : textures_) glDeleteTextures(1, &kept.name);
    textures_.clear();
}

void GpuRenderer::drop_unused_textures() {
    // A mark-and-sweep over one scene: a used texture loses its mark and stays, an unmarked one is
    // deleted. A texture drawn in scene 1 but not in scene 2 therefore survives the first sweep
    // and goes in the second.
    std::erase_if(textures_, [](UploadedTexture& kept) {
        if (kept.used) {
            kept.used = false;
            return false;
        }
        glDeleteTextures(1, &kept.name);
        return true;
    });
}

// ---- Read-back --------------------------------------------------------------------

namespace {

// Buffers of finished views, for the next read-backs: the three pending ones
// and the one being completed need no more than four sets.
constexpr std::size_t kRecycledSets = 4;

// The pool is shared by the thread that completes read-backs and whichever threads hand buffers
// back, so `sets` is touched only with the mutex held.
struct RecycledBuffers {
    std::mutex mutex;
    std::vector<Buffers> sets;
};

RecycledBuffers& recycled() {
    static RecycledBuffers* pool = new RecycledBuffers();  // never destroyed: threads may outlive statics
    return *pool;
}

// A set of buffers with memory to reuse, or empty ones.
Buffers recycled_buffers() {
    RecycledBuffers& pool = recycled();
    std::lock_guard lock(pool.mutex);
    if (pool.sets.empty()) return {};
    // The set keeps its old contents and dimensions; whoever takes it must overwrite all of them,
    // as complete_oldest does.
    Buffers out = std::move(pool.sets.back());
    pool.sets.pop_back();
    return out;
}

}  // namespace

void recycle_buffers(Buffers buffers) {
    RecycledBuffers& pool = recycled();
    std::lock_guard lock(pool.mutex);
    // When the pool is full the set is simply not kept, and its memory is freed with the
    // parameter.
    if (pool.sets.size() < kRecycledSets) pool.sets.push_back(std::move(buffers));
}

void drop_recycled_buffers() {
    // Locals are destroyed in reverse order, so declaring this before the lock makes the mutex
    // open first. The swap leaves the pool empty and usable.
    std::vector<Buffers> dropped;  // freed outside the lock
    RecycledBuffers& pool = recycled();
    std::lock_guard lock(pool.mutex);
    dropped.swap(pool.sets);
}

// Reads from the framebuffer that is bound, so it has to follow draw_scene within the same submit.
Result<Buffers> GpuRenderer::readback_into_slice(std::uint32_t width, std::uint32_t height) {
    Buffers out;
    out.width = width;
    out.height = height;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<std::uint8_t>* maps[3] = {&out.diffuse, &out.normal, &out.specular};
    for (int i = 0; i < 3; ++i) {
        maps[i]->resize(pixels * 4);
        glReadBuffer(kDrawBuffers[i]);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, maps[i]->data());
        // The row length is counted in elements of the vector: width * 4 for the byte maps, but
        // just width for the float depth below. For a width of 100 that is 400 and 100.
        flip_rows(std::span(*maps[i]), static_cast<std::size_t>(width) * 4, height);
    }
    out.depth.assign(pixels, 1.0f);
    glReadPixels(0, 0, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, out.depth.data());
    flip_rows(std::span(out.depth), width, height);
    // GL keeps an error until it is asked for. When submit comes straight here, this check
    // therefore covers the draw as well as the reads.
    if (Status clean = gl_error_status(); !clean) return clean.failure();
    return out;
}

void GpuRenderer::answer_synchronously(std::uint32_t width, std::uint32_t height, ReplySender& reply,
                                       const std::string* first) {
    Result<Buffers> read = readback_into_slice(width, height);
    // The earlier reason is reported only when this read fails too, joined as "first; second". If
    // the read succeeds, the requester gets its view and hears nothing of it.
    if (!read && first) {
        send(reply, Err(fmt::format("{}; {}", *first, read.error())));
        return;
    }
    send(reply, std::move(read));
}

void GpuRenderer::kick_pbo_readback(std::uint32_t width, std::uint32_t height, ReplySender reply) {
    const auto k = static_cast<std::uint32_t>(next_set % 3);
    ++next_set;
    PboSet& set = pbo_sets[k];
    // Four bytes per pixel fits both RGBA8 and one 32-bit depth float, so all four buffers share
    // one size: 262144 bytes for 256 x 256.
    const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * 4;

    // The set's buffers at this size, made when missing or resized.
    for (std::size_t i = 0; i < 4; ++i) {
        if (set.names[i] != 0 && set.sizes[i] != bytes) {
            glDeleteBuffers(1, &set.names[i]);
            set.names[i] = 0;
            set.sizes[i] = 0;
        }
        if (set.names[i] != 0) continue;
        GLuint name = 0;
        glGenBuffers(1, &name);
        if (name == 0) {
            pbo_enabled = false;
            const std::string why = "pixel-pack-buffer aanmaken mislukt";
            answer_synchronously(width, height, reply, &why);
            return;
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, name);
        // The null pointer reserves storage without filling it; the reads below supply the
        // contents.
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
        set.names[i] = name;
        set.sizes[i] = bytes;
    }

    // Queue the reads of the three colour maps and the depth.
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, set.names[static_cast<std::size_t>(i)]);
        glReadBuffer(kDrawBuffers[i]);
        // With a pack buffer bound, the null pointer means offset 0 in that buffer. The call only
        // queues the copy instead of waiting for the pixels.
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, set.names[3]);
    glReadPixels(0, 0, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

    // A failed draw or read is answered now, never queued as good data.
    if (Status clean = gl_error_status(); !clean) {
        send(reply, clean.failure());
        return;
    }

    // Placed after the last read, so once it signals, the draw and all four copies are finished.
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (fence == nullptr) {
        // Without a fence there is no telling when the copies are done. This view is read again
        // from the framebuffer, which still holds it, and later submits go straight to the
        // synchronous path.
        pbo_enabled = false;
        drain_gl_errors();
        answer_synchronously(width, height, reply, nullptr);
        return;
    }
    // Without a flush a zero-timeout poll may never see the fence signalled.
    glFlush();
    // New entries join at the back and complete_oldest takes from the front, so queued views are
    // answered in the order they were drawn. `k` tells it which set holds the pixels.
    pending.push_back(PendingReadback{fence, std::move(reply), k, width, height});
}

bool GpuRenderer::oldest_ready() {
    if (pending.empty()) return false;
    const PendingReadback& oldest = pending.front();
    // An entry without a fence has nothing to wait for, and complete_oldest skips the wait for it
    // as well.
    if (oldest.fence == nullptr) return true;
    return signalled(glClientWaitSync(as_sync(oldest.fence), 0, 0));
}

void GpuRenderer::complete_oldest() {
    if (pending.empty()) return;
    // The entry leaves the queue before anything can fail, so each return below answers its reply
    // once and no later call meets it again.
    PendingReadback done = std::move(pending.front());
    pending.pop_front();
    drain_gl_errors();

    if (done.fence != nullptr) {
        const trace::Span span("read-back wait");
        // Returns at once if the fence has already signalled. Otherwise, as when submit needs room
        // or the framebuffer changes size, it blocks for up to kFenceWaitNs.
        const GLenum status = glClientWaitSync(as_sync(done.fence), GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
        // Deleted before the status is examined, so the error return does not leak the fence.
        glDeleteSync(as_sync(done.fence));
        if (status == GL_TIMEOUT_EXPIRED || status == GL_WAIT_FAILED) {
            send(done.reply, Err(fmt::format("PBO-readback wachtstatus 0x{:x}", static_cast<unsigned>(status))));
            return;
        }
    }

    const trace::Span span("read-back");
    // Reusing a set avoids allocating four large vectors per view. Its old size is irrelevant, as
    // the dimensions are set here and each map is assigned in full.
    Buffers out = recycled_buffers();
    out.width = done.width;
    out.height = done.height;
    const std::size_t pixels = static_cast<std::size_t>(done.width) * done.height;
    const PboSet& set = pbo_sets[done.set];
    std::vector<std::uint8_t>* maps[3] = {&out.diffuse, &out.normal, &out.specular};
    for (std::size_t i = 0; i < 3; ++i) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, set.names[i]);
        const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(pixels * 4), GL_MAP_READ_BIT);
        if (mapped == nullptr) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            drain_gl_errors();
            send(done.reply, Err("PBO map mislukt"));
            return;
        }
        // GL's rows run bottom-up; they are copied out top-down.
        assign_flipped(*maps[i], static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(done.width) * 4,
                       done.height);
        // The buffer must be unmapped before GL may write to it again, which happens when a later
        // read-back reuses this set.
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, set.names[3]);
    const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(pixels * sizeof(float)),
                                          GL_MAP_READ_BIT);
    if (mapped == nullptr) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        drain_gl_errors();
        send(done.reply, Err("PBO depth-map mislukt"));
        return;
    }
    assign_flipped(out.depth, static_cast<const float*>(mapped), done.width, done.height);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

    if (Status clean = gl_error_status(); !clean) {
        send(done.reply, clean.failure());
        return;
    }
    send(done.reply, std::move(out));
}

// ---- Lifecycle ----------------------------------------------------------------------

void GpuRenderer::destroy() {
    while (!pending.empty()) complete_oldest();
    // The pack buffers may go only now, after the loop above has copied out and answered the views
    // that were waiting in them.
    for (PboSet& set : pbo_sets) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (set.names[i] != 0) glDeleteBuffers(1, &set.names[i]);
            set.names[i] = 0;
            set.sizes[i] = 0;
        }
    }
    next_set = 0;
    // Names are set to zero after each delete, so a second destroy does nothing and a later submit
    // would build everything again through the ensure functions.
    glDeleteTextures(3, fbo_textures.data());
    fbo_textures = {0, 0, 0};
    glDeleteRenderbuffers(1, &depth_renderbuffer);
    depth_renderbuffer = 0;
    glDeleteFramebuffers(1, &framebuffer);
    framebuffer = 0;
    fbo_size = {0, 0};
    glDeleteProgram(program);
    program = 0;
    glDeleteVertexArrays(1, &vertex_array);
    vertex_array = 0;
    glDeleteBuffers(1, &vertex_buffer);
    vertex_buffer = 0;
    glDeleteBuffers(1, &index_buffer);
    index_buffer = 0;
    vertices_ = {};
    release_textures();
}

// ---- Frame loop ---------------------------------------------------------------------

void service_frame(GpuRenderer& gpu, channel::Receiver<GpuRequest>* requests, bool have_context) {
    if (!have_context) {
        // Without a receiver nobody is waiting for an answer. With one, the whole queue is refused
        // at once, so no requester is left waiting for a context that is absent.
        if (!requests) return;
        while (std::optional<GpuRequest> request = requests->try_recv())
            std::move(*request).fail(std::string(kNoGlContext));
        return;
    }
    if (requests) {
        // The limit keeps a long queue from holding up the frame; requests beyond it stay in the
        // channel for the next call.
        for (std::size_t i = 0; i < kRequestsPerFrame; ++i) {
            std::optional<GpuRequest> request = requests->try_recv();
            if (!request) break;
            std::move(*request).service(gpu);
        }
    } else {
        // No render, so no scene follows that would use them again.
        gpu.release_textures();
    }
    // Finished read-backs are answered oldest first; this never waits.
    while (gpu.oldest_ready()) gpu.complete_oldest();
}

}  // namespace vtr::production
