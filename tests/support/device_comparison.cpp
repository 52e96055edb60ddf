/*
 * Measures how far a device cloud render lies from the CPU one, and checks those figures against
 * bounds. CompareCloudBuffers compares the raw texel buffers and CompareSkyImages compares the
 * finished images. DescribeDifference and DeviceBoundViolations turn the two results into text.
 * RenderCloudsOnCpu gives the reference buffer, cached across the run through Memoized.
 * RenderSkyWithClouds runs the normal sky render with a caller-supplied cloud renderer and
 * captures what that renderer was given and produced.
 */
#include "tests/support/device_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "model/clouds/cloud_shading.h"
#include "model/render.h"
#include "tests/support/run_memo.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio::testing {
namespace {

// Fraction of middle grey used as the smallest denominator of a pixel's relative difference.
constexpr double kRelativeFloorOfGrey = 0.01;

}  // namespace

BufferDifference CompareCloudBuffers(const std::vector<float>& device,
                                     const std::vector<float>& cpu) {
    BufferDifference d;
    // Mismatched sizes or an empty reference leave no meaningful comparison, so the result is
    // reported as not finite with all figures at zero.
    if (device.size() != cpu.size() || cpu.empty()) {
        d.finite = false;
        return d;
    }
    // Only the device values are checked; the CPU buffer is taken as the reference.
    for (const float v : device) d.finite = d.finite && std::isfinite(v);
    // Channel 3 of each texel is transmittance and channels 0 to 2 are radiance. The count rounds
    // down, so any trailing partial texel is ignored.
    const size_t texels = cpu.size() / kCloudTexelFloats;
    double sum = 0.0, radianceOff = 0.0, radiance = 0.0;
    for (size_t t = 0; t < texels; ++t) {
        const double e = std::fabs(static_cast<double>(device[t * kCloudTexelFloats + 3]) -
                                   static_cast<double>(cpu[t * kCloudTexelFloats + 3]));
        // A non-finite difference counts as 1.0, so a NaN texel raises the mean and the largest
        // value by a fixed amount instead of turning them into NaN.
        sum += std::isfinite(e) ? e : 1.0;
        d.largestTransmittance = std::max(d.largestTransmittance, std::isfinite(e) ? e : 1.0);
        for (size_t c = 0; c < 3; ++c) {
            const double a = device[t * kCloudTexelFloats + c];
            const double b = cpu[t * kCloudTexelFloats + c];
            radianceOff += std::fabs(a - b);
            radiance += std::fabs(b);
        }
    }
    d.meanTransmittance = sum / static_cast<double>(texels);
    // The 1e-30 floor avoids dividing by zero when the CPU buffer is all black; any radiance
    // difference then gives a very large ratio.
    d.relativeRadiance = radianceOff / std::max(radiance, 1e-30);  // NaN for a NaN value
    return d;
}

ImageDifference CompareSkyImages(const SkyImage& device, const SkyImage& cpu) {
    ImageDifference d;
    if (device.pixels.size() != cpu.pixels.size() || cpu.pixels.empty()) {
        d.finite = false;
        return d;
    }
    const double exposure = AutoExposure(cpu);
    // Dividing the grey level by the exposure turns it back into radiance, so the floor scales
    // with the scene's brightness.
    const double floor = kRelativeFloorOfGrey * kMiddleGrey / exposure;
    std::vector<double> relative(cpu.pixels.size());
    for (size_t i = 0; i < cpu.pixels.size(); ++i) {
        const double a = device.pixels[i];
        const double b = cpu.pixels[i];
        d.finite = d.finite && std::isfinite(a);
        const double r = std::fabs(a - b) / std::max(std::fabs(b), floor);
        // Non-finite ratios become infinity because NaN would break nth_element's ordering;
        // infinity also sorts them to the top.
        relative[i] = std::isfinite(r) ? r : INFINITY;
    }
    // rank picks the 99.9th percentile and is clamped to the last index. With 1000 values the rank
    // is min(999, 999) = 999, the largest. With 10000 values it is min(9999, 9990) = 9990.
    const size_t rank = std::min(relative.size() - 1, relative.size() * 999 / 1000);
    std::nth_element(relative.begin(), relative.begin() + static_cast<std::ptrdiff_t>(rank),
                     relative.end());
    d.relative999 = relative[rank];

    // Both images use the CPU image's exposure, so a difference in auto exposure cannot appear as
    // a pixel difference.
    const std::vector<uint8_t> a = ToneMap(device, exposure);
    const std::vector<uint8_t> b = ToneMap(cpu, exposure);
    size_t off2 = 0, off4 = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Promoting to int before subtracting lets the difference go negative before abs is taken.
        const int levels = std::abs(int{a[i]} - int{b[i]});
        if (levels >= 2) ++off2;
        if (levels >= 4) ++off4;
    }
    d.shareOff2 = static_cast<double>(off2) / static_cast<double>(a.size());
    d.shareOff4 = static_cast<double>(off4) / static_cast<double>(a.size());
    return d;
}

std::string DescribeDifference(const BufferDifference& buffer, const ImageDifference& image) {
    char line[256];
    // The text is truncated to 255 characters. "%%" prints a literal percent sign, and the final
    // %s appends the non-finite marker only when a value is not finite.
    std::snprintf(line, sizeof line,
                  "buffer: mean |dT| %.5f (largest %.3f); image: relative p99.9 %.4f, 8-bit values "
                  "off by >= 2 %.3f %%, >= 4 %.3f %%%s",
                  buffer.meanTransmittance, buffer.largestTransmittance, image.relative999,
                  100.0 * image.shareOff2, 100.0 * image.shareOff4,
                  buffer.finite && image.finite ? "" : "; NOT FINITE");
    return line;
}

std::string DeviceBoundViolations(const BufferDifference& buffer, const ImageDifference& image,
                                  const DeviceBounds& bounds) {
    std::string out;
    // The lambda appends a line only when a check fails. A NaN figure makes its <= comparison
    // false, so it is reported as above its bound.
    auto check = [&out](bool ok, const char* what, double value, double bound) {
        if (ok) return;
        char line[160];
        std::snprintf(line, sizeof line, "%s %g above its bound %g\n", what, value, bound);
        out += line;
    };
    if (!buffer.finite) out += "a buffer value is not finite\n";
    if (!image.finite) out += "a pixel is not finite\n";
    check(buffer.meanTransmittance <= bounds.meanTransmittance, "mean transmittance difference",
          buffer.meanTransmittance, bounds.meanTransmittance);
    check(image.relative999 <= bounds.relative999, "relative difference at p99.9",
          image.relative999, bounds.relative999);
    check(image.shareOff2 <= bounds.shareOff2, "share of 8-bit values off by 2", image.shareOff2,
          bounds.shareOff2);
    check(image.shareOff4 <= bounds.shareOff4, "share of 8-bit values off by 4", image.shareOff4,
          bounds.shareOff4);
    return out;
}

std::vector<float> RenderCloudsOnCpu(const HSCloudParams& P) {
    std::vector<float> buffer(CloudBuffer::FloatCount(P.width, P.height), 0.0f);
    // The memo key is the kind "cpu-clouds" plus the record's bytes. On a hit Memoized fills the
    // buffer from the file; otherwise the lambda renders every row in parallel straight into
    // buffer.data(), and the result is then stored.
    Memoized(MemoKey("cpu-clouds").Add(P), buffer.data(), buffer.size() * sizeof(float),
             [&](void*) {
                 ThreadPool::Shared().ParallelFor(
                     P.height, 1, [&](int row) { RenderCloudRowCpu(P, buffer.data(), row); });
             });
    return buffer;
}

RenderWithClouds RenderSkyWithClouds(SkySettings settings, const CloudRenderFn& render) {
    RenderWithClouds out;
    // The hook records the record it was handed on every call. It keeps the buffer only when
    // render reports success, and passes render's answer on to the driver.
    settings.cloudRenderer = [&out, &render](const HSCloudParams& P, float* buffer) {
        out.called = true;
        out.record = P;
        const bool ok = render(P, buffer);
        // This copies FloatCount floats from the driver's buffer, so the driver must hand over at
        // least that many.
        if (ok) out.buffer.assign(buffer, buffer + CloudBuffer::FloatCount(P.width, P.height));
        return ok;
    };
    out.rendered = RenderSkyImage(settings, out.image, ThreadPool::Shared().AsParallelFor(16));
    // Whether the clouds ran on the GPU is read from the finished image, not from the hook.
    out.cloudsOnGpu = out.image.cloudsOnGpu;
    return out;
}

}  // namespace helio::testing
