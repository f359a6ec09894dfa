// The viewport's frame description: geometry keys, the camera of the free and
// the fixed view, and the body and layer frames built for one GUI frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "app/preview_gl.hpp"
#include "character/camera.hpp"

namespace vtr::preview_gl {
namespace {

// A 64-bit hash fed word by word. Every step is a bijection of the state for
// a given word, so changing any one word of a sequence always changes the
// result; lists are fed with their length first.
class KeyHasher {
public:
    void word(std::uint64_t w) {
        state_ ^= w;
        state_ *= 0x9E3779B97F4A7C15ull;
        state_ ^= state_ >> 32;
    }

    template <class T>
    void list(std::span<const T> values) {
        word(values.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
        const std::size_t size = values.size_bytes();
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, bytes + i, 8);
            word(w);
        }
        if (i < size) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes + i, size - i);
            word(w);
        }
    }

    void texture(const equipment::SharedTexture& texture) {
        word(texture ? 1 : 0);
        if (!texture) return;
        word(texture->hash);
        word(texture->width);
        word(texture->height);
    }

    // 0 means "nothing uploaded" to a cache, so no key is ever 0.
    std::uint64_t finish() const { return state_ == 0 ? 1 : state_; }

private:
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

// Copies `from` into `into` (reusing its storage) unless both already hold
// the same bytes; true when it copied.
template <class T>
bool refresh(std::vector<T>& into, const std::vector<T>& from) {
    if (into.size() == from.size() &&
        (from.empty() || std::memcmp(into.data(), from.data(), from.size() * sizeof(T)) == 0))
        return false;
    into.assign(from.begin(), from.end());
    return true;
}

bool same_texture(const equipment::SharedTexture& a, const equipment::SharedTexture& b) {
    if (!a || !b) return !a && !b;
    return a == b || (a->hash == b->hash && a->width == b->width && a->height == b->height);
}

// The parts of a surface that its key covers.
bool same_upload(const SurfaceDraw& a, const SurfaceDraw& b) {
    return a.first == b.first && a.count == b.count && same_texture(a.albedo, b.albedo) &&
           same_texture(a.shiny, b.shiny);
}

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kFocal = 7.260527f;  // vertical scale of the free view's perspective

}  // namespace

std::uint64_t layer_key(const equipment::Layer& layer) {
    KeyHasher h;
    h.list(std::span(layer.mesh.positions));
    h.list(std::span(layer.mesh.normals));
    h.list(std::span(layer.mesh.uvs));
    h.list(std::span(layer.mesh.indices));
    h.texture(layer.albedo);
    h.texture(layer.shiny);
    return h.finish();
}

std::uint64_t body_key(const preview::PreviewCharacter& body) {
    KeyHasher h;
    h.list(std::span(body.positions));
    h.list(std::span(body.normals));
    h.list(std::span(body.weights));
    h.list(std::span(body.joint_indices));
    h.list(std::span(body.indices));
    h.list(std::span(body.uvs));
    h.word(body.surfaces.size());
    for (const preview::BodySurface& surface : body.surfaces) {
        h.word(surface.first_index);
        h.word(surface.index_count);
        h.texture(surface.albedo);
        h.texture(surface.shiny);
    }
    return h.finish();
}

ViewCamera view_camera(float yaw_deg, float pitch_deg, float zoom, float aspect,
                       const std::optional<CameraFraming>& fixed) {
    // The orbit: target height and distance of the free or the fixed view.
    const float target_y = !fixed ? 0.9f
                                  : static_cast<float>(fixed->pivot_y_milli.value_or(fixed->center_y_milli)) /
                                        1000.0f;
    const float distance = fixed ? 10.0f : 2.5f * zoom;
    const float yaw = yaw_deg * kDegreesToRadians;
    const float pitch = pitch_deg * kDegreesToRadians;
    ViewCamera camera;
    camera.eye = {distance * std::cos(pitch) * std::sin(yaw), target_y + distance * std::sin(pitch),
                  distance * std::cos(pitch) * std::cos(yaw)};

    // The render camera in the fixed view, a narrow perspective in the free one.
    if (fixed) {
        const camera::ViewMatrices m = camera::matrices(*fixed, yaw_deg, pitch_deg, aspect);
        camera.view_proj = preview::mul(m.projection, m.view);
        return camera;
    }
    const Mat4 view = preview::view_matrix(camera.eye, {0.0f, target_y, 0.0f});
    Mat4 projection{};
    projection[0] = std::fabs(aspect) < 0.0001f ? kFocal : kFocal / aspect;
    projection[5] = kFocal;
    projection[10] = -1.0010005f;
    projection[11] = -1.0f;
    projection[14] = -0.10005003f;
    camera.view_proj = preview::mul(projection, view);
    return camera;
}

void fill_layer_frame(PendingFrame& frame, const equipment::Layer& layer, const ViewCamera& camera) {
    const equipment::Mesh& mesh = layer.mesh;
    frame.positions.assign(mesh.positions.begin(), mesh.positions.end());
    frame.normals.assign(mesh.normals.begin(), mesh.normals.end());
    frame.uvs.resize(mesh.uvs.size());
    for (std::size_t i = 0; i < mesh.uvs.size(); ++i) frame.uvs[i] = {mesh.uvs[i][0], 1.0f - mesh.uvs[i][1]};
    frame.indices.assign(mesh.indices.begin(), mesh.indices.end());
    frame.joints.clear();
    frame.weights.clear();
    frame.bones.clear();
    frame.layers.clear();
    frame.surfaces.clear();
    frame.color = mesh.color;
    frame.model = layer.model;
    frame.albedo = layer.albedo;
    frame.shiny = layer.shiny;
    frame.specular = layer.specular;
    frame.cutoff = 0.5f;
    frame.view_proj = camera.view_proj;
    frame.eye = camera.eye;
    frame.key = layer_key(layer);
}

void fill_body_frame(PendingFrame& frame, const preview::PreviewCharacter& body, std::vector<Mat4> palette,
                     const ViewCamera& camera) {
    // The body's arrays, copied only when they differ from the last frame's;
    // an unchanged body keeps its key without hashing it again.
    bool changed = frame.key == 0;
    changed |= refresh(frame.positions, body.positions);
    changed |= refresh(frame.normals, body.normals);
    changed |= refresh(frame.joints, body.joint_indices);
    changed |= refresh(frame.weights, body.weights);
    changed |= refresh(frame.indices, body.indices);
    changed |= refresh(frame.uvs, body.uvs);

    // One draw per surface, in the body's order.
    changed |= frame.surfaces.size() != body.surfaces.size();
    frame.surfaces.resize(body.surfaces.size());
    for (std::size_t i = 0; i < body.surfaces.size(); ++i) {
        const preview::BodySurface& s = body.surfaces[i];
        SurfaceDraw draw{s.first_index, s.index_count, s.color, s.albedo, s.shiny, s.alpha_cutoff, s.specular,
                         s.blend};
        changed |= !same_upload(frame.surfaces[i], draw);
        frame.surfaces[i] = std::move(draw);
    }

    frame.bones = std::move(palette);
    frame.color = body.tint;
    frame.model = preview::kIdentity;
    frame.albedo = nullptr;
    frame.shiny = nullptr;
    frame.specular = 0.0f;
    frame.cutoff = 0.001f;
    frame.view_proj = camera.view_proj;
    frame.eye = camera.eye;
    if (changed) frame.key = body_key(body);
}

}  // namespace vtr::preview_gl
