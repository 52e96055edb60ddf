// Three doubles: a direction (x east, y up, z north) or a linear RGB colour (x red, y green,
// z blue). The sky model computes in double precision throughout.
#pragma once

#include <cmath>

namespace helio {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    constexpr Vec3() = default;
    constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

    constexpr Vec3& operator+=(const Vec3& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    constexpr Vec3& operator-=(const Vec3& o) {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    constexpr Vec3& operator*=(double s) {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
};

constexpr Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
constexpr Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
constexpr Vec3 operator-(const Vec3& a) {
    return {-a.x, -a.y, -a.z};
}
constexpr Vec3 operator*(const Vec3& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
constexpr Vec3 operator*(double s, const Vec3& a) {
    return {a.x * s, a.y * s, a.z * s};
}
constexpr Vec3 operator/(const Vec3& a, double s) {
    return {a.x / s, a.y / s, a.z / s};
}

// Component-wise product: a colour filtered by another (transmittance times radiance).
constexpr Vec3 Mul(const Vec3& a, const Vec3& b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}

constexpr double Dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
constexpr Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(const Vec3& v) {
    return std::sqrt(Dot(v, v));
}

// v scaled to unit length. A vector that gives no direction (zero, or any non-finite
// component) gives straight up, so a degenerate stored direction never reaches the physics.
// v is first scaled by the power of two that brings its largest component into [1, 2): the
// squares can then neither overflow (components of 1e200) nor vanish (1e-170), and since a
// power-of-two scale is exact, every vector whose squares are in range normalises to exactly
// the bits of v / |v|.
inline Vec3 NormalizeOrUp(const Vec3& v) {
    constexpr Vec3 kUp{0.0, 1.0, 0.0};
    if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) return kUp;
    const double largest = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
    if (!(largest > 0.0)) return kUp;
    const int exponent = std::ilogb(largest);
    const Vec3 s{std::scalbn(v.x, -exponent), std::scalbn(v.y, -exponent),
                 std::scalbn(v.z, -exponent)};
    return s / Length(s);
}

}  // namespace helio
