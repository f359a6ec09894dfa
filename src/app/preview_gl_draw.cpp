// The viewport's OpenGL side: program, upload and the draw of one pending
// frame with its equipment layers, all inside the painter's rectangle.
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/preview_gl.hpp"
#include "render/production_gpu.hpp"

namespace vtr::preview_gl {
namespace {

constexpr const char* kVertexSource = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec4 a_joints;
layout(location = 3) in vec4 a_weights;
layout(location = 4) in vec2 a_uv;
uniform mat4 u_model;
uniform mat4 u_view_proj;
uniform mat4 u_bones[128];
out vec2 v_uv;
out vec3 v_world;
out vec3 v_normal;
void main() {
    ivec4 j = clamp(ivec4(a_joints), 0, 127);
    mat4 skin = a_weights.x * u_bones[j.x] + a_weights.y * u_bones[j.y]
              + a_weights.z * u_bones[j.z] + a_weights.w * u_bones[j.w];
    vec4 world = u_model * skin * vec4(a_pos, 1.0);
    v_world = world.xyz;
    v_uv = a_uv;
    v_normal = transpose(inverse(mat3(u_model * skin))) * a_normal;
    gl_Position = u_view_proj * world;
}
)";

constexpr const char* kFragmentSource = R"(#version 330 core
in vec2 v_uv;
in vec3 v_world;
in vec3 v_normal;
uniform vec4 u_color;
uniform sampler2D u_albedo;
uniform sampler2D u_shiny;
uniform bool u_albedo_enabled;
uniform bool u_shiny_enabled;
uniform float u_specular;
uniform float u_cutoff;
uniform vec3 u_eye;
uniform bool u_blend;
out vec4 frag;
void main() {
    vec3 n = normalize(v_normal);
    vec3 l = normalize(vec3(0.35, 0.85, 0.4));
    float shade = 0.28 + 0.72 * max(dot(n, l), 0.0);
    vec4 color = u_color;
    if (u_albedo_enabled) color *= texture(u_albedo, v_uv);
    if (color.a < u_cutoff) discard;
    float strength = u_specular;
    if (u_shiny_enabled) strength *= dot(texture(u_shiny, v_uv).rgb, vec3(0.2126, 0.7152, 0.0722));
    float highlight = pow(max(dot(reflect(-l, n), normalize(u_eye - v_world)), 0.0), 32.0) * strength;
    frag = vec4(clamp(color.rgb * shade + highlight, 0.0, 1.0), u_blend ? color.a : 1.0);
}
)";

constexpr std::size_t kBoneSlots = preview::kMaxJoints;
constexpr std::size_t kFloatsPerVertex = 16;

GLint uniform(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

void delete_texture(std::uint32_t& name) {
    if (name != 0) {
        const GLuint doomed = name;
        name = 0;
        glDeleteTextures(1, &doomed);
    }
}

void delete_textures(std::vector<std::uint32_t>& names) {
    for (std::uint32_t& name : names) delete_texture(name);
    names.clear();
}

// The state the window's painter expects after our draw, put back on every
// way out of a paint: its own reset does not cover the texture unit or depth
// clamping, and a unit other than 0 left active garbles its later draws.
class PainterState {
public:
    PainterState() = default;
    ~PainterState() {
        glBindVertexArray(0);
        glActiveTexture(GL_TEXTURE0);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_DEPTH_CLAMP);
        glDisable(GL_SCISSOR_TEST);
        glEnable(GL_BLEND);
        glDepthMask(GL_TRUE);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    PainterState(const PainterState&) = delete;
    PainterState& operator=(const PainterState&) = delete;
};

// The interleaved vertex data: position, normal, joints as floats, weights,
// texture coordinate; the data model's defaults where a list is short.
std::vector<float> interleave(const PendingFrame& frame) {
    const std::size_t count = frame.positions.size();
    std::vector<float> data(count * kFloatsPerVertex);
    for (std::size_t i = 0; i < count; ++i) {
        float* v = data.data() + i * kFloatsPerVertex;
        const Vec3& p = frame.positions[i];
        const Vec3 n = i < frame.normals.size() ? frame.normals[i] : Vec3{0.0f, 1.0f, 0.0f};
        const std::array<std::uint16_t, 4> j =
            i < frame.joints.size() ? frame.joints[i] : std::array<std::uint16_t, 4>{0, 0, 0, 0};
        const Vec4 w = i < frame.weights.size() ? frame.weights[i] : Vec4{1.0f, 0.0f, 0.0f, 0.0f};
        const Vec2 uv = i < frame.uvs.size() ? frame.uvs[i] : Vec2{0.0f, 0.0f};
        v[0] = p[0], v[1] = p[1], v[2] = p[2];
        v[3] = n[0], v[4] = n[1], v[5] = n[2];
        for (std::size_t k = 0; k < 4; ++k) v[6 + k] = static_cast<float>(j[k]);
        for (std::size_t k = 0; k < 4; ++k) v[10 + k] = w[k];
        v[14] = uv[0], v[15] = uv[1];
    }
    return data;
}

// Uploads an optional texture into the active unit; 0 for none.
Result<std::uint32_t> upload_optional(const equipment::SharedTexture& texture) {
    if (!texture) return std::uint32_t{0};
    return upload_texture(*texture);
}

// Binds `texture` on `unit` and says whether one is bound.
void bind_on(GLenum unit, std::uint32_t texture) {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

Result<std::uint32_t> compile(ShaderKind kind, std::string_view source) {
    const GLuint shader = glCreateShader(kind == ShaderKind::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    if (shader == 0) return Err("glCreateShader mislukt");
    const GLchar* text = source.data();
    const auto length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        std::string log = production::shader_log(shader);
        glDeleteShader(shader);
        return Err(std::move(log));
    }
    return std::uint32_t{shader};
}

Result<std::uint32_t> upload_texture(const equipment::Texture& texture) {
    // A record whose pixels disagree with its size would make the driver read
    // past the end of them.
    if (texture.rgba.size() != std::size_t{texture.width} * texture.height * 4)
        return Err("texture heeft niet width × height × 4 bytes");
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return Err("glGenTextures mislukt");
    // Errors left by other GL code must not count against this upload.
    while (glGetError() != GL_NO_ERROR) {
    }
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // Whatever unpacking state other GL code left must not reshape our rows.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(texture.width),
                 static_cast<GLsizei>(texture.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, texture.rgba.data());
    if (const GLenum failure = glGetError(); failure != GL_NO_ERROR) {
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &name);
        return Err(fmt::format("texture uploaden mislukt: GL-fout 0x{:x}", static_cast<unsigned>(failure)));
    }
    return std::uint32_t{name};
}

Status GpuCache::ensure_program() {
    if (program != 0) return {};
    const GLuint made = glCreateProgram();
    if (made == 0) return Err("glCreateProgram mislukt");
    GLuint shaders[2] = {0, 0};
    GLuint objects[3] = {0, 0, 0};  // vertex array, vertex buffer, index buffer
    auto discard_all = [&] {
        for (GLuint shader : shaders)
            if (shader != 0) glDeleteShader(shader);
        if (objects[0] != 0) glDeleteVertexArrays(1, &objects[0]);
        glDeleteBuffers(2, &objects[1]);
        glDeleteProgram(made);
    };

    // Both stages, then the link.
    const std::pair<ShaderKind, const char*> stages[2] = {{ShaderKind::Vertex, kVertexSource},
                                                          {ShaderKind::Fragment, kFragmentSource}};
    for (int i = 0; i < 2; ++i) {
        Result<std::uint32_t> shader = compile(stages[i].first, stages[i].second);
        if (!shader) {
            discard_all();
            return shader.failure();
        }
        shaders[i] = *shader;
        glAttachShader(made, shaders[i]);
    }
    glLinkProgram(made);
    GLint linked = GL_FALSE;
    glGetProgramiv(made, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        std::string log = production::program_log(made);
        discard_all();
        return Err(std::move(log));
    }
    for (GLuint& shader : shaders) {
        glDetachShader(made, shader);
        glDeleteShader(shader);
        shader = 0;
    }

    // The vertex array and its two buffers.
    glGenVertexArrays(1, &objects[0]);
    glGenBuffers(2, &objects[1]);
    if (objects[0] == 0 || objects[1] == 0 || objects[2] == 0) {
        discard_all();
        return Err("GL-buffers aanmaken mislukt");
    }
    program = made;
    vertex_array = objects[0];
    vertex_buffer = objects[1];
    index_buffer = objects[2];
    return {};
}

namespace {

// Uploads the frame's geometry and textures into the cache. The key is
// forgotten before the buffers change, so after a texture failure no frame
// matches them and the next paint uploads again; otherwise an earlier key
// coming back would be drawn from this frame's buffers with its own count.
Status upload(GpuCache& cache, const PendingFrame& frame) {
    cache.key = 0;
    cache.index_count = 0;

    // Geometry, interleaved, and the attribute layout.
    const std::vector<float> vertices = interleave(frame);
    glBindVertexArray(cache.vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, cache.vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)), vertices.data(),
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, cache.index_buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(frame.indices.size() * sizeof(std::uint32_t)),
                 frame.indices.data(), GL_DYNAMIC_DRAW);
    constexpr GLint sizes[5] = {3, 3, 4, 4, 2};
    constexpr std::size_t offsets[5] = {0, 12, 24, 40, 56};
    for (GLuint a = 0; a < 5; ++a) {
        glEnableVertexAttribArray(a);
        glVertexAttribPointer(a, sizes[a], GL_FLOAT, GL_FALSE, kFloatsPerVertex * sizeof(float),
                              reinterpret_cast<const void*>(offsets[a]));
    }

    // The frame-wide textures.
    delete_texture(cache.albedo);
    glActiveTexture(GL_TEXTURE0);
    Result<std::uint32_t> albedo = upload_optional(frame.albedo);
    if (!albedo) return albedo.failure();
    cache.albedo = *albedo;
    delete_texture(cache.shiny);
    glActiveTexture(GL_TEXTURE1);
    Result<std::uint32_t> shiny = upload_optional(frame.shiny);
    if (!shiny) return shiny.failure();
    cache.shiny = *shiny;

    // One albedo and one shiny texture per surface, in surface order.
    delete_textures(cache.surface_albedo);
    delete_textures(cache.surface_shiny);
    glActiveTexture(GL_TEXTURE0);
    for (const SurfaceDraw& surface : frame.surfaces) {
        Result<std::uint32_t> surface_albedo = upload_optional(surface.albedo);
        if (!surface_albedo) return surface_albedo.failure();
        cache.surface_albedo.push_back(*surface_albedo);
        Result<std::uint32_t> surface_shiny = upload_optional(surface.shiny);
        if (!surface_shiny) return surface_shiny.failure();
        cache.surface_shiny.push_back(*surface_shiny);
    }

    cache.key = frame.key;
    cache.index_count = static_cast<std::int32_t>(std::min<std::size_t>(frame.indices.size(), 2147483647u));
    return {};
}

void set_frame_uniforms(GLuint program, const PendingFrame& frame, const GpuCache& cache) {
    glUniformMatrix4fv(uniform(program, "u_view_proj"), 1, GL_FALSE, frame.view_proj.data());
    glUniformMatrix4fv(uniform(program, "u_model"), 1, GL_FALSE, frame.model.data());
    glUniform3fv(uniform(program, "u_eye"), 1, frame.eye.data());
    glUniform1f(uniform(program, "u_specular"), frame.specular);
    bind_on(GL_TEXTURE0, cache.albedo);
    glUniform1i(uniform(program, "u_albedo"), 0);
    glUniform1i(uniform(program, "u_albedo_enabled"), frame.albedo ? 1 : 0);
    bind_on(GL_TEXTURE1, cache.shiny);
    glUniform1i(uniform(program, "u_shiny"), 1);
    glUniform1i(uniform(program, "u_shiny_enabled"), frame.shiny ? 1 : 0);
    glUniform4fv(uniform(program, "u_color"), 1, frame.color.data());

    // The palette, padded with identity matrices to the shader's 128 slots.
    std::array<Mat4, kBoneSlots> bones;
    const std::size_t given = std::min(frame.bones.size(), kBoneSlots);
    std::copy_n(frame.bones.begin(), given, bones.begin());
    std::fill(bones.begin() + static_cast<std::ptrdiff_t>(given), bones.end(), preview::kIdentity);
    glUniformMatrix4fv(uniform(program, "u_bones"), kBoneSlots, GL_FALSE, bones[0].data());
}

enum class Pass { Opaque, Blended, DepthOnly };

void set_pass_state(Pass pass) {
    if (pass == Pass::Blended) {
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    } else {
        glDisable(GL_BLEND);
    }
    glDepthMask(pass == Pass::Blended ? GL_FALSE : GL_TRUE);
    const GLboolean colour = pass == Pass::DepthOnly ? GL_FALSE : GL_TRUE;
    glColorMask(colour, colour, colour, colour);
}

// Opaque surfaces, then the blended ones without depth writes, then the
// blended ones once more into the depth buffer only.
void draw_surfaces(GLuint program, const PendingFrame& frame, const GpuCache& cache) {
    const GLint blend_location = uniform(program, "u_blend");
    const auto index_count = static_cast<std::size_t>(std::max(cache.index_count, 0));
    for (Pass pass : {Pass::Opaque, Pass::Blended, Pass::DepthOnly}) {
        for (std::size_t i = 0; i < frame.surfaces.size(); ++i) {
            const SurfaceDraw& surface = frame.surfaces[i];
            if (surface.blend != (pass != Pass::Opaque)) continue;
            set_pass_state(pass);
            glUniform1i(blend_location, pass == Pass::Blended ? 1 : 0);
            const std::size_t end = std::min(index_count, surface.first + std::min(surface.count, index_count));
            if (surface.first >= end) continue;
            const std::uint32_t albedo = i < cache.surface_albedo.size() ? cache.surface_albedo[i] : 0;
            const std::uint32_t shiny = i < cache.surface_shiny.size() ? cache.surface_shiny[i] : 0;
            bind_on(GL_TEXTURE0, albedo);
            glUniform1i(uniform(program, "u_albedo_enabled"), albedo != 0 ? 1 : 0);
            bind_on(GL_TEXTURE1, shiny);
            glActiveTexture(GL_TEXTURE0);
            glUniform1i(uniform(program, "u_shiny_enabled"), shiny != 0 ? 1 : 0);
            glUniform1f(uniform(program, "u_specular"), surface.specular);
            glUniform4fv(uniform(program, "u_color"), 1, surface.color.data());
            glUniform1f(uniform(program, "u_cutoff"), surface.cutoff);
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(end - surface.first), GL_UNSIGNED_INT,
                           reinterpret_cast<const void*>(surface.first * sizeof(std::uint32_t)));
        }
    }
    set_pass_state(Pass::Opaque);
    glUniform1i(blend_location, 0);
}

}  // namespace

namespace {

// The part of `rect` inside `clip`; empty (zero size) when they do not meet.
PaintRect intersect(const PaintRect& rect, const PaintRect& clip) {
    const int left = std::max(rect.left, clip.left);
    const int bottom = std::max(rect.bottom, clip.bottom);
    const int right = std::min(rect.left + rect.width, clip.left + clip.width);
    const int top = std::min(rect.bottom + rect.height, clip.bottom + clip.height);
    return {left, bottom, std::max(right - left, 0), std::max(top - bottom, 0)};
}

}  // namespace

void GpuCache::paint(PaintRect rect, PaintRect clip, bool clear) {
    if (!pending) return;
    const PainterState restore;
    const PendingFrame& frame = *pending;

    // The program and buffers, built on first use.
    if (Status built = ensure_program(); !built) {
        error = std::move(built).error();
        return;
    }

    // Geometry and textures, only when they changed.
    if (frame.key != key) {
        if (Status uploaded = upload(*this, frame); !uploaded) {
            error = std::move(uploaded).error();
            return;
        }
    }
    if (rect.width <= 0 || rect.height <= 0) return;
    // Never touch what lies outside our rectangle or our container.
    const PaintRect scissor = intersect(rect, clip);
    if (scissor.width <= 0 || scissor.height <= 0) return;

    // Our rectangle only: its own scissor box, viewport and depth.
    glEnable(GL_SCISSOR_TEST);
    glScissor(scissor.left, scissor.bottom, scissor.width, scissor.height);
    glViewport(rect.left, rect.bottom, rect.width, rect.height);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_DEPTH_CLAMP);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearDepth(1.0);
    glDepthFunc(GL_LESS);
    glDisable(GL_BLEND);
    glClearColor(0.08f, 0.09f, 0.12f, 1.0f);
    if (clear) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    // The frame's uniforms, then its draws.
    glUseProgram(program);
    set_frame_uniforms(program, frame, *this);
    glBindVertexArray(vertex_array);
    if (!frame.surfaces.empty()) {
        draw_surfaces(program, frame, *this);
    } else {
        glUniform1f(uniform(program, "u_cutoff"), frame.cutoff);
        glDrawElements(GL_TRIANGLES, index_count, GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);

    // One nested cache per equipment layer, drawn into the same depth buffer.
    while (layers.size() > frame.layers.size()) {
        layers.back().destroy();
        layers.pop_back();
    }
    layers.resize(frame.layers.size());
    for (std::size_t i = 0; i < frame.layers.size(); ++i) {
        layers[i].pending = frame.layers[i];
        layers[i].paint(rect, clip, false);
    }
}

void GpuCache::destroy() {
    for (GpuCache& layer : layers) layer.destroy();
    delete_texture(albedo);
    delete_texture(shiny);
    delete_textures(surface_albedo);
    delete_textures(surface_shiny);
    if (vertex_array != 0) {
        const GLuint doomed = vertex_array;
        vertex_array = 0;
        glDeleteVertexArrays(1, &doomed);
    }
    for (std::uint32_t* buffer : {&vertex_buffer, &index_buffer}) {
        if (*buffer != 0) {
            const GLuint doomed = *buffer;
            *buffer = 0;
            glDeleteBuffers(1, &doomed);
        }
    }
    if (program != 0) {
        const GLuint doomed = program;
        program = 0;
        glDeleteProgram(doomed);
    }
    // Nothing is uploaded any more, so a later paint uploads afresh.
    key = 0;
    index_count = 0;
}

}  // namespace vtr::preview_gl
