// Single-precision arithmetic as the GPU's fast-math code computes it, on the CPU. The kernel
// is compiled against Float in place of float (gpu/emulated/helioscape_gpu_device.cpp): every
// division, reciprocal, square root, exponential, sine and cosine goes through a substitute
// whose result lies inside the error bound documented for the device instruction it stands
// for, and the arcsine inside that of the device's library function. Additions
// and multiplications stay native, and the compiler fuses them into multiply-adds as nvcc
// does. Subnormal arguments and results of the substitutes are flushed to zero; the native
// operations are flushed by the FTZ and DAZ flags of the thread that runs the kernel.
//
// Where inside its bound a result lies is chosen by a Placement: at an offset hashed from the
// operation and its inputs (so that the same input always gives the same result, as on the
// device), or at the upper or lower end of the bound for every input.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu/emulated/cuda_runtime_emulated.h"  // HSC_EMULATED_API

namespace hsc_device {

enum class Placement : int32_t {
    kNearest,  // the correctly rounded result: fused multiply-adds and flushing alone
    kHashed,   // an offset inside the bound, hashed from the operation and its inputs
    kUpper,    // the largest float inside the bound
    kLower,    // the smallest float inside the bound
};

struct Arithmetic {
    Placement placement = Placement::kHashed;
    uint32_t seed = 0;        // varies the hashed offsets
    float boundScale = 1.0f;  // 1: the documented bounds; larger only to test the tests
};

// The arithmetic of the kernels that run from now on; not to be changed during a render.
HSC_EMULATED_API void SetArithmetic(const Arithmetic& arithmetic);
HSC_EMULATED_API Arithmetic GetArithmetic();

// The documented bounds. An ulp is the spacing above the correctly rounded result (so that
// exp of a small negative argument may give 1 + 2^-23), measured from the exact result.
inline constexpr double kDivideUlps = 2.0;          // div.approx.ftz.f32, |b| in [2^-126, 2^126]
inline constexpr double kReciprocalUlps = 1.0;      // rcp.approx.ftz.f32
inline constexpr double kSqrtUlps = 1.0;            // sqrt.approx.ftz.f32
inline constexpr double kExp2Ulps = 2.0;            // ex2.approx.ftz.f32
inline constexpr double kSinLog2Absolute = -21.41;  // sin.approx.ftz.f32: 2^-21.41 on [-pi, pi]
inline constexpr double kCosLog2Absolute = -21.19;  // cos.approx.ftz.f32: 2^-21.19 on [-pi, pi]
inline constexpr double kAsinUlps = 2.0;            // asinf
// log2(e) as the float the device multiplies by before ex2.
inline constexpr float kLog2e = 1.44269502f;

// Whether |v| is a power of two whose reciprocal is a normal float: the device's reciprocal of
// it, and so its quotients by it, are exact.
inline constexpr bool IsNormalPowerOfTwo(float v) {
    const uint32_t bits = __builtin_bit_cast(uint32_t, v) & 0x7FFFFFFFu;
    return (bits & 0x007FFFFFu) == 0u && bits >= 0x00800000u && bits <= 0x7E800000u;
}

// The device operations. Outside [-pi, pi] the sine and cosine grow their absolute error in
// proportion to |x| / pi: the instruction scales its argument to turns in single precision.
// A division by |b| above 2^126 gives 0, as the flushed reciprocal it multiplies by does.
HSC_EMULATED_API float ApproxDivide(float a, float b);
HSC_EMULATED_API float ApproxReciprocal(float b);
HSC_EMULATED_API float ApproxSqrt(float x);
HSC_EMULATED_API float ApproxExp2(float x);
HSC_EMULATED_API float ApproxSin(float x);
HSC_EMULATED_API float ApproxCos(float x);
HSC_EMULATED_API float LibraryAsin(float x);
// Pieces of the cloud shading as the emulated-device build computes them: the sky-light map's
// arctangent, an attenuation exp(-x) and the weight T (1 - att) a lit sample adds.
class Float;
HSC_EMULATED_API Float DeviceSkyLightAtan2(Float y, Float x);
HSC_EMULATED_API Float DeviceAttenuation(Float minusX);
HSC_EMULATED_API Float DeviceLitSampleWeight(Float T, Float sigma, Float ds);
// A float with its subnormal values flushed to signed zero. Inline: the kernel flushes every
// quotient by a constant power of two (the Worley feature offsets, 81 a call), and a call
// through the library's PLT for each took a tenth of a render.
inline __attribute__((always_inline)) float Flushed(float x) {
    return __builtin_fabsf(x) < __FLT_MIN__ ? __builtin_copysignf(0.0f, x) : x;
}

// The x86 FTZ and DAZ flags set for the lifetime of the object on the calling thread, and put
// back as they were.
class FlushSubnormals {
  public:
    FlushSubnormals();
    ~FlushSubnormals();
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

  private:
    unsigned int saved_;
};

#define HSC_DEVICE_OP inline __attribute__((always_inline)) constexpr

// A float whose division and math functions are the device's. Implicit from any arithmetic
// value (literals are plain floats), explicit to one, so that a conditional of a Float and a
// float literal has one type.
class Float {
  public:
    Float() = default;
    template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    HSC_DEVICE_OP Float(T v) : v_(static_cast<float>(v)) {}
    template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    HSC_DEVICE_OP explicit operator T() const {
        return static_cast<T>(v_);
    }
    HSC_DEVICE_OP float Value() const { return v_; }

    float v_;  // public, so that the noise may copy a Float's bits
};
static_assert(sizeof(Float) == sizeof(float) && alignof(Float) == alignof(float) &&
                  std::is_trivially_copyable_v<Float> && std::is_standard_layout_v<Float>,
              "a Float is laid out as a float");

HSC_DEVICE_OP Float operator+(Float a) {
    return a;
}
HSC_DEVICE_OP Float operator-(Float a) {
    return -a.Value();
}
HSC_DEVICE_OP Float operator+(Float a, Float b) {
    return a.Value() + b.Value();
}
HSC_DEVICE_OP Float operator-(Float a, Float b) {
    return a.Value() - b.Value();
}
HSC_DEVICE_OP Float operator*(Float a, Float b) {
    return a.Value() * b.Value();
}
// A quotient of two constants is folded exactly, as nvcc folds it; 1/b is the reciprocal
// instruction, any other quotient the approximate division. A quotient by a constant power of
// two is the exact product it is on the device too, without the call.
// (Not constexpr: there __builtin_constant_p would be folded before inlining.)
inline __attribute__((always_inline)) Float operator/(Float a, Float b) {
    if (__builtin_constant_p(b.v_)) {
        if (__builtin_constant_p(a.v_)) return a.v_ / b.v_;
        if (IsNormalPowerOfTwo(b.v_)) return Flushed(a.v_ * (1.0f / b.v_));
    }
    if (__builtin_constant_p(a.v_) && a.v_ == 1.0f) return ApproxReciprocal(b.Value());
    return ApproxDivide(a.Value(), b.Value());
}
HSC_DEVICE_OP Float& operator+=(Float& a, Float b) {
    return a = a + b;
}
HSC_DEVICE_OP Float& operator-=(Float& a, Float b) {
    return a = a - b;
}
HSC_DEVICE_OP Float& operator*=(Float& a, Float b) {
    return a = a * b;
}
inline __attribute__((always_inline)) Float& operator/=(Float& a, Float b) {
    return a = a / b;
}
HSC_DEVICE_OP bool operator==(Float a, Float b) {
    return a.Value() == b.Value();
}
HSC_DEVICE_OP bool operator!=(Float a, Float b) {
    return a.Value() != b.Value();
}
HSC_DEVICE_OP bool operator<(Float a, Float b) {
    return a.Value() < b.Value();
}
HSC_DEVICE_OP bool operator<=(Float a, Float b) {
    return a.Value() <= b.Value();
}
HSC_DEVICE_OP bool operator>(Float a, Float b) {
    return a.Value() > b.Value();
}
HSC_DEVICE_OP bool operator>=(Float a, Float b) {
    return a.Value() >= b.Value();
}

// The math functions the kernel calls, found by argument-dependent lookup. fabsf, floorf,
// rintf and fmaf are exact on the device too; expf is nvcc's fast exponential, 2^(x log2 e).
inline Float sqrtf(Float x) {
    return ApproxSqrt(x.Value());
}
inline Float expf(Float x) {
    return ApproxExp2(Flushed(x.Value() * kLog2e));
}
inline Float sinf(Float x) {
    return ApproxSin(x.Value());
}
inline Float cosf(Float x) {
    return ApproxCos(x.Value());
}
inline Float asinf(Float x) {
    return LibraryAsin(x.Value());
}
inline Float fabsf(Float x) {
    return __builtin_fabsf(x.Value());
}
inline Float floorf(Float x) {
    return __builtin_floorf(x.Value());
}
inline Float rintf(Float x) {
    return __builtin_rintf(x.Value());
}
inline Float fmaf(Float a, Float b, Float c) {
    return __builtin_fmaf(a.Value(), b.Value(), c.Value());
}

#undef HSC_DEVICE_OP

}  // namespace hsc_device
