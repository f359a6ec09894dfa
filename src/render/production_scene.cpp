// The scene of one view: the body skinned on the CPU, or the equipment layers
// posed on it, with the camera of the view; and the limits a scene must meet
// before the GPU renderer draws it.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <span>

#include "character/camera.hpp"
#include "character/layers.hpp"
#include "render/production.hpp"

namespace vtr::production {

namespace {

// Used for every equipment layer, whereas body surfaces bring their own alpha_cutoff.
constexpr float kEquipmentCutoff = 0.5f;
// Only reached by a body without surfaces, which is drawn whole in one draw.
constexpr float kBodyCutoff = 0.001f;

// Matrices are column-major: element (row r, column c) is m[4c + r], so the translation sits in
// m[12..14]. The bottom row is ignored and nothing is divided by w, so this suits affine matrices
// only.
Vec3 transform_point(const Mat4& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
            m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// 8 x a cell side; a side that would not fit 32 bits saturates, so the
// scene's own size check refuses it instead of a wrapped small size passing.
std::uint32_t highres_side(std::uint32_t target) {
    // Widened before multiplying: at scale 8 a target of 536870913 would wrap to 8 in 32 bits, but
    // here it becomes 4294967295.
    const std::uint64_t side = std::uint64_t{target} * kHighresScale;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(side, std::numeric_limits<std::uint32_t>::max()));
}

// The body posed by its skin: positions and normals, shared by all its draws.
Status skin_body(const preview::PreviewCharacter& body, std::span<const Mat4> skin, std::vector<Vec3>& positions,
                 std::vector<Vec3>& normals) {
    const std::size_t count = body.positions.size();
    // Without skin matrices, or without exactly one weight set per vertex, each vertex keeps the
    // identity matrix and the body stays in its stored pose.
    const bool skinned = !skin.empty() && body.weights.size() == count;
    positions.resize(count);
    normals.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        Mat4 m = preview::kIdentity;
        if (skinned) {
            // A vertex without stored joints uses joint 0 four times, so its weights all act on
            // that one matrix.
            const std::array<std::uint16_t, 4> joints =
                i < body.joint_indices.size() ? body.joint_indices[i] : std::array<std::uint16_t, 4>{};
            const Vec4& w = body.weights[i];
            // Every joint must exist, also one of weight 0: the file promised it.
            for (std::uint16_t j : joints) {
                // Leaves the output vectors partly filled; body_draws returns the failure before
                // making a draw from them.
                if (j >= skin.size()) return Err("ongeldige skinjoint");
            }
            // Linear blend with the weights as stored.
            for (std::size_t e = 0; e < 16; ++e) {
                // The weights are not normalised: with identity joints and weights adding up to
                // 0.5, the point (2, 0, 0) lands on (1, 0, 0).
                m[e] = w[0] * skin[joints[0]][e] + w[1] * skin[joints[1]][e] + w[2] * skin[joints[2]][e] +
                       w[3] * skin[joints[3]][e];
            }
        }
        positions[i] = transform_point(m, body.positions[i]);
        // A missing normal counts as straight up and is still turned by the skin.
        normals[i] = normal(m, i < body.normals.size() ? body.normals[i] : Vec3{0.0f, 1.0f, 0.0f});
    }
    return {};
}

// Skins the body once for this clip and time, then appends one draw per surface. The draws differ
// in indices and material but point at the same vertex lists, so surface indices count from the
// start of the whole body.
Status body_draws(const RenderJob& job, std::string_view clip, float t, std::vector<Draw>& draws) {
    const preview::PreviewCharacter& body = job.body;
    const std::vector<Mat4> skin = preview::sample_skin_matrices(body, clip, t);
    auto positions = std::make_shared<std::vector<Vec3>>();
    auto normals = std::make_shared<std::vector<Vec3>>();
    if (Status st = skin_body(body, skin, *positions, *normals); !st) return st;
    const auto uvs = std::make_shared<const std::vector<Vec2>>(body.uvs);
    const auto colors = std::make_shared<const std::vector<Vec4>>(body.colors);

    // Copies shared pointers, not vertices: another surface costs no further vertex memory, and a
    // change to a list would show in every draw.
    auto shared_draw = [&]() {
        Draw d;
        d.positions = positions;
        d.normals = normals;
        d.uvs = uvs;
        d.colors = colors;
        return d;
    };
    if (body.surfaces.empty()) {
        Draw d = shared_draw();
        d.indices = body.indices;
        d.color = body.tint;
        d.specular = 0.0f;
        d.cutoff = kBodyCutoff;
        d.flat = !body.has_normals;
        draws.push_back(std::move(d));
        return {};
    }
    draws.reserve(body.surfaces.size());
    for (const preview::BodySurface& surface : body.surfaces) {
        assert(surface.first_index + surface.index_count <= body.indices.size() &&
               "surface ranges lie inside the index list");
        Draw d = shared_draw();
        // The range counts index entries, not triangles: first_index 6 with index_count 3 copies
        // entries 6, 7 and 8, one triangle.
        const auto first = body.indices.begin() + static_cast<std::ptrdiff_t>(surface.first_index);
        d.indices.assign(first, first + static_cast<std::ptrdiff_t>(surface.index_count));
        d.color = surface.color;
        d.albedo = surface.albedo;
        d.shiny = surface.shiny;
        d.specular = surface.specular;
        d.cutoff = surface.alpha_cutoff;
        d.flat = surface.flat;
        d.blend = surface.blend;
        d.double_sided = surface.double_sided;
        draws.push_back(std::move(d));
    }
    return {};
}

// Asks for the layers posed at this clip and time and bakes each layer's model matrix into its
// vertices, so layers with different matrices end up in one common space.
Status equipment_draws(const RenderJob& job, std::string_view clip, float t, equipment::TextureCache& cache,
                       std::vector<Draw>& draws) {
    // Yaw, pitch and zoom are fixed here because the view's angles enter only in place_camera. The
    // draws therefore do not depend on the view, which lets PoseCache reuse them across angles.
    preview::PreviewControls pose;
    pose.clip = std::string(clip);
    pose.time = t;
    pose.yaw = 0.0f;
    pose.pitch = 0.0f;
    pose.zoom = 3.4f;
    pose.sex = job.sex;
    pose.playing = true;
    Result<std::vector<equipment::Layer>> layers =
        equipment::layers_cached(*job.equipment, job.sex, job.body, pose, cache);
    if (!layers) return layers.failure();

    draws.reserve(layers->size());
    // Taken by mutable reference so the textures can be moved out; each layer is used once.
    for (equipment::Layer& layer : *layers) {
        const equipment::Mesh& mesh = layer.mesh;
        auto positions = std::make_shared<std::vector<Vec3>>();
        auto normals = std::make_shared<std::vector<Vec3>>();
        auto uvs = std::make_shared<std::vector<Vec2>>();
        positions->reserve(mesh.positions.size());
        normals->reserve(mesh.normals.size());
        uvs->reserve(mesh.uvs.size());
        for (const Vec3& p : mesh.positions) positions->push_back(transform_point(layer.model, p));
        for (const Vec3& n : mesh.normals) normals->push_back(normal(layer.model, n));
        // Preset textures are stored top row first; the renderer samples bottom up.
        for (const Vec2& uv : mesh.uvs) uvs->push_back({uv[0], 1.0f - uv[1]});

        Draw d;
        d.indices = mesh.indices;
        d.positions = std::move(positions);
        d.normals = std::move(normals);
        d.uvs = std::move(uvs);
        // An empty list, not null: equipment carries no vertex colours.
        d.colors = std::make_shared<const std::vector<Vec4>>();
        d.color = mesh.color;
        d.albedo = std::move(layer.albedo);
        d.shiny = std::move(layer.shiny);
        d.specular = layer.specular;
        d.cutoff = kEquipmentCutoff;
        draws.push_back(std::move(d));
    }
    return {};
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A null list passes, as does an empty one. Each element converts to a span and goes to the
// overload above.
template <std::size_t N>
bool all_finite(const std::vector<std::array<float, N>>* list) {
    if (list == nullptr) return true;
    return std::all_of(list->begin(), list->end(), [](const std::array<float, N>& v) { return all_finite(v); });
}

// Having no texture is valid. Otherwise the bytes must match the size exactly at four per pixel: 2
// x 3 needs 24. The product is taken in size_t.
bool texture_ok(const equipment::SharedTexture& texture) {
    if (!texture) return true;
    return texture->width >= 1 && texture->width <= kMaxTextureSide && texture->height >= 1 &&
           texture->height <= kMaxTextureSide &&
           texture->rgba.size() == std::size_t{texture->width} * texture->height * 4;
}

// The view's camera and the 8x size.
void place_camera(const RenderJob& job, float pitch, float yaw, Scene& out) {
    // Framing is resolved from the job's body, not from the posed draws, so the camera does not
    // shift with clip or time.
    const camera::Resolved resolved = camera::resolve(job.body, job.framing);
    // Taken from the target size, since the 8x sides may have saturated. A zero height is not
    // caught here, but it also gives a zero 8x side, which Scene::validate refuses.
    const float aspect = static_cast<float>(job.target_width) / static_cast<float>(job.target_height);
    // Yaw comes before pitch here, the reverse of this function's own parameters.
    const camera::ViewMatrices camera = camera::matrices(resolved.framing, yaw, pitch, aspect);
    out.view = camera.view;
    out.projection = camera.projection;
    out.width = highres_side(job.target_width);
    out.height = highres_side(job.target_height);
}

}  // namespace

// Transforms a normal by the inverse transpose, so it stays perpendicular under uneven scaling,
// and returns it at unit length. Scaling x by 2 turns (1, 1, 0) into (0.5, 1, 0), then about
// (0.447, 0.894, 0).
Vec3 normal(const Mat4& m, const Vec3& n) {
    // The upper-left 3x3, a(r, c) = m[4c + r].
    const float a00 = m[0], a01 = m[4], a02 = m[8];
    const float a10 = m[1], a11 = m[5], a12 = m[9];
    const float a20 = m[2], a21 = m[6], a22 = m[10];
    // Cofactors; the inverse transpose is the cofactor matrix over det.
    const float c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22, c02 = a10 * a21 - a11 * a20;
    const float c10 = a02 * a21 - a01 * a22, c11 = a00 * a22 - a02 * a20, c12 = a01 * a20 - a00 * a21;
    const float c20 = a01 * a12 - a02 * a11, c21 = a02 * a10 - a00 * a12, c22 = a00 * a11 - a01 * a10;
    // Expanded along the first row, reusing its cofactors. The length is normalised away later,
    // but dividing by det still matters for its sign, which is negative for a mirroring matrix.
    const float det = a00 * c00 + a01 * c01 + a02 * c02;

    Vec3 out = n;
    // A nearly singular matrix has no usable inverse; the normal then keeps its input direction.
    if (std::fabs(det) >= 1e-12f) {
        out = {(c00 * n[0] + c01 * n[1] + c02 * n[2]) / det, (c10 * n[0] + c11 * n[1] + c12 * n[2]) / det,
               (c20 * n[0] + c21 * n[1] + c22 * n[2]) / det};
    }
    const float length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    // Written as a negated comparison so that a NaN length also takes this fallback.
    if (!(length > 1e-10f)) return {0.0f, 0.0f, 1.0f};
    return {out[0] / length, out[1] / length, out[2] / length};
}

// Equipment replaces the body: with equipment set, only its layers are drawn. Neither overload
// calls Scene::validate.
Result<Scene> scene(const RenderJob& job, std::string_view clip, float t, float pitch, float yaw,
                    equipment::TextureCache& cache) {
    Scene out;
    Status drawn = job.equipment ? equipment_draws(job, clip, t, cache, out.draws) : body_draws(job, clip, t, out.draws);
    if (!drawn) return drawn.failure();
    place_camera(job, pitch, yaw, out);
    return out;
}

// Same result, but keeps the posed draws so that further angles of one pose only need a new
// camera. The key is clip and time alone, so a PoseCache must not be shared between different
// jobs.
Result<Scene> scene(const RenderJob& job, std::string_view clip, float t, float pitch, float yaw,
                    equipment::TextureCache& cache, PoseCache& pose) {
    if (!pose.held || pose.clip != clip || pose.t != t) {
        // Marked empty before rebuilding and held only after success, so a failed build is never
        // reused. The draws are cleared because the builders append.
        pose.held = false;
        pose.draws.clear();
        Status drawn = job.equipment ? equipment_draws(job, clip, t, cache, pose.draws)
                                     : body_draws(job, clip, t, pose.draws);
        if (!drawn) return drawn.failure();
        pose.clip = std::string(clip);
        pose.t = t;
        pose.held = true;
    }
    Scene out;
    // A copy, so the cache stays usable for the next angle; vertex lists are shared, index lists
    // are duplicated.
    out.draws = pose.draws;
    place_camera(job, pitch, yaw, out);
    return out;
}

// Checks sizes and values only and changes nothing; the first violation decides the message. A
// scene without draws passes.
Status Scene::validate() const {
    if (width < 1 || width > kMaxSceneSide || height < 1 || height > kMaxSceneSide || draws.size() > kMaxDraws ||
        !all_finite(view) || !all_finite(projection)) {
        return Err("ongeldige GPU-scène/afmetingen");
    }
    for (const Draw& d : draws) {
        // Null lists count as zero vertices, so such a draw passes only with an empty index list.
        const std::size_t vertices = d.positions ? d.positions->size() : 0;
        const std::size_t normals = d.normals ? d.normals->size() : 0;
        // The cheap size limits come first, so an oversized draw is refused before its elements
        // are scanned. Indices must form whole triangles and stay below the vertex count: with 4
        // vertices, index 3 passes and 4 fails.
        const bool geometry_ok =
            vertices <= kMaxDrawVertices && normals == vertices && d.indices.size() <= kMaxDrawIndices &&
            d.indices.size() % 3 == 0 &&
            std::all_of(d.indices.begin(), d.indices.end(), [&](std::uint32_t i) { return i < vertices; }) &&
            all_finite(d.colors.get()) && all_finite(d.uvs.get()) && all_finite(d.positions.get()) &&
            all_finite(d.normals.get()) && all_finite(d.color) && std::isfinite(d.specular) && std::isfinite(d.cutoff);
        if (!geometry_ok) return Err("ongeldige of te grote GPU-geometrie");
        if (!texture_ok(d.albedo) || !texture_ok(d.shiny)) return Err("ongeldige GPU-texture");
    }
    return {};
}

}  // namespace vtr::production
