// What the files of the FBX adapter share: the keys of every animation stack
// as read, the maths in double precision and the checks before the parser.
// Private to the adapter: fbx_adapter.cpp and its fbx_adapter_*.cpp files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "character/fbx_adapter.hpp"
#include "project/result.hpp"

namespace vtr::fbx {

// One factor of a node's local transform: the node's own matrix or one of the
// pivot and offset helpers assimp puts above it. Animation channels name the
// factor they replace.
struct TransformLink {
    std::string name;   // the assimp node name a channel targets
    Mat4 rest = kIdentity;
    Transform rest_trs;
};

struct ChannelKeys {
    std::size_t node = 0;
    std::size_t link = 0;
    std::vector<double> position_times;
    std::vector<Vec3> positions;
    std::vector<double> rotation_times;
    std::vector<Quat> rotations;
    std::vector<double> scaling_times;
    std::vector<Vec3> scalings;
};

struct StackKeys {
    double ticks_per_second = 0.0;
    double duration = 0.0;  // seconds
    std::vector<ChannelKeys> channels;
};

struct AnimData {
    Mat4 conversion = kIdentity;          // source space to the scene's space
    Mat4 conversion_inverse = kIdentity;
    std::vector<std::vector<TransformLink>> links;  // per node, outermost first
    std::vector<StackKeys> stacks;
};

namespace detail {

// Matrix, vector and quaternion maths (fbx_adapter_geometry.cpp).
Mat4 mul(const Mat4& a, const Mat4& b);
double det3(const Mat4& m);
std::optional<std::array<double, 9>> inverse3(const Mat4& m);
std::optional<Mat4> affine_inverse(const Mat4& m);
Vec3 transform_point(const Mat4& m, const Vec3& p);
double length(const Vec3& v);
Vec3 normalized(const Vec3& v);
Vec3 sub(const Vec3& a, const Vec3& b);
Vec3 cross(const Vec3& a, const Vec3& b);
double dot(const Vec3& a, const Vec3& b);
Quat normalized_quat(const Quat& q);
Mat4 trs(const Transform& t);
Quat quat_from_rotation(const Mat4& r);
Transform decompose(const Mat4& m);
Vec3 lerp(const Vec3& a, const Vec3& b, double u);
Quat slerp(const Quat& a, Quat b, double u);

// Measures a file before the parser sees it (fbx_adapter_bounds.cpp): fails
// with the budget messages load_memory lists, or passes.
Status input_fits(std::span<const std::uint8_t> bytes);

}  // namespace detail

}  // namespace vtr::fbx
