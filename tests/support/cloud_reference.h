// A slow, literal single-precision transcription of the volumetric cloud maths (density fields,
// light and rain shafts, lightning glow, sample shading), kept apart from the renderer so that
// tests can compare the renderer's values with it. It shares only the noise functions, which
// are pinned bit for bit on their own. Formulas are evaluated left to right as written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/clouds/cloud_params.h"

namespace helio::reference {

struct Vec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Altitude above the ground sphere of a point of the cloud frame (eye at (0, 2, 0)), m.
float Altitude(Vec3f p);

// The view ray of a sample at texel coordinates (x, y) and its distance to the cloud-base
// sphere (negative when it misses or lies behind the eye).
Vec3f ViewDirection(const HSCloudParams& P, float x, float y);
float LayerEntry(const HSCloudParams& P, Vec3f dir);
// The distance up to which the shafts and the rain are marched along dir.
float ShaftLimit(const HSCloudParams& P, Vec3f dir);
// Extinction per metre and unit density.
float Extinction(const HSCloudParams& P);

float CloudDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail);
float CellCloudDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail);
float CombinedDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail);

float NextUniform(uint32_t& state);
float BoltLightAt(const HSCloudParams& P, Vec3f p, float k);

struct Shafts {
    Vec3f lit;
    Vec3f dark;
};
Shafts MarchLightShafts(const HSCloudParams& P, Vec3f dir, float limit, float x, float y,
                        uint32_t sampleSeed, float k);

struct Rain {
    Vec3f radiance;
    float transmittance = 1.0f;
};
Rain MarchRainShafts(const HSCloudParams& P, Vec3f dir, float limit);

// Radiance r, g, b, transmittance, fade.
struct Texel {
    float v[5] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
};
Texel ShadeCloudSample(const HSCloudParams& P, float x, float y, uint32_t sampleSeed);

// Renderer values against reference values. A value agrees when |got - ref| is at most
// relative * |ref| + floor * (the mean |ref| of all values added), so that the floor follows
// the units and the scale of the quantity (radiance at night is tiny).
class Agreement {
  public:
    void Add(float ref, float got, std::string where);

    struct Result {
        int total = 0;
        int exact = 0;       // bit for bit
        int outside = 0;     // beyond the tolerance
        int nonZero = 0;     // reference values other than 0
        double worst = 0.0;  // the largest miss in tolerances
        std::string worstAt;
        std::string Summary() const;
    };
    Result Check(double relative, double floor) const;

  private:
    struct Value {
        float ref;
        float got;
        std::string where;
    };
    std::vector<Value> values_;
};

// A small deterministic stream of uniform floats in [0, 1) for choosing sample points.
class PointStream {
  public:
    explicit PointStream(uint32_t seed) : state_(seed) {}
    float Next() { return NextUniform(state_); }
    float In(float lo, float hi) { return lo + (hi - lo) * Next(); }

  private:
    uint32_t state_;
};

}  // namespace helio::reference
