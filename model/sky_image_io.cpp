#include "model/sky_image_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "model/floor.h"

namespace helio {

Vec3 SampleSkyImage(const SkyImage& image, double u, double v) {
    if (!image.Usable()) return {};
    const int W = image.width;
    const int H = image.height;

    double fu = u >= 0.0 && u < 1.0 ? u : u - FloorExact(u);
    if (!(fu < 1.0)) fu = 0.0;  // a tiny negative u rounds up to 1; NaN falls here too
    const double x = W * fu - 0.5;
    const double fv = v < 0.0 ? 0.0 : std::min(1.0, v);
    const double y = H * fv - 0.5;

    // x and y lie in [-0.5, size - 0.5): truncating x + 1 floors x, but for the rounding of
    // x + 1 up to the next integer, which the compare corrects.
    int x0 = static_cast<int>(x + 1.0) - 1;
    int y0 = static_cast<int>(y + 1.0) - 1;
    if (x0 > x) --x0;
    if (y0 > y) --y0;
    const double tx = x - x0;
    const double ty = y - y0;

    const int xa = x0 < 0 ? x0 + W : x0;  // x0 lies in [-1, W - 1]
    const int xb = x0 + 1 >= W ? x0 + 1 - W : x0 + 1;
    const int ya = std::clamp(y0, 0, H - 1);
    const int yb = std::clamp(y0 + 1, 0, H - 1);

    const float* p = image.pixels.data();
    const size_t rowA = static_cast<size_t>(ya) * W * 3;
    const size_t rowB = static_cast<size_t>(yb) * W * 3;
    const float* aa = p + rowA + xa * 3;
    const float* ba = p + rowA + xb * 3;
    const float* ab = p + rowB + xa * 3;
    const float* bb = p + rowB + xb * 3;
    double out[3];
    for (int c = 0; c < 3; ++c) {
        const double top = aa[c] + (static_cast<double>(ba[c]) - aa[c]) * tx;
        const double bottom = ab[c] + (static_cast<double>(bb[c]) - ab[c]) * tx;
        out[c] = top + (bottom - top) * ty;
    }
    return {out[0], out[1], out[2]};
}

void FloatToRgbe(float r, float g, float b, uint8_t rgbe[4]) {
    const double rd = r > 0.0f ? static_cast<double>(r) : 0.0;
    const double gd = g > 0.0f ? static_cast<double>(g) : 0.0;
    const double bd = b > 0.0f ? static_cast<double>(b) : 0.0;
    const double m = std::max(rd, std::max(gd, bd));
    if (m < 1e-32 || std::isinf(m)) {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int e = 0;
    const double f = std::frexp(m, &e);
    const double scale = f * 256.0 / m;
    rgbe[0] = static_cast<uint8_t>(std::min(rd * scale, 255.0));
    rgbe[1] = static_cast<uint8_t>(std::min(gd * scale, 255.0));
    rgbe[2] = static_cast<uint8_t>(std::min(bd * scale, 255.0));
    const int biased = e + 128;
    rgbe[3] = static_cast<uint8_t>(biased <= 0 ? 0 : std::min(biased, 255));
}

void AppendRunLengthPlane(const uint8_t* d, int n, std::vector<uint8_t>& out) {
    int cur = 0;
    while (cur < n) {
        int beg = cur;
        int run = 0;
        int oldRun = 0;
        while (run < 4 && beg < n) {
            beg += run;
            oldRun = run;
            run = 1;
            while (beg + run < n && run < 127 && d[beg + run] == d[beg]) ++run;
        }
        if (oldRun > 1 && oldRun == beg - cur) {
            out.push_back(static_cast<uint8_t>(128 + oldRun));
            out.push_back(d[cur]);
            cur = beg;
        }
        while (cur < beg) {
            const int k = std::min(beg - cur, 128);
            out.push_back(static_cast<uint8_t>(k));
            out.insert(out.end(), d + cur, d + cur + k);
            cur += k;
        }
        if (run >= 4) {
            out.push_back(static_cast<uint8_t>(128 + run));
            out.push_back(d[beg]);
            cur += run;
        }
    }
}

namespace {

// Rows the parallel encoder holds at a time: enough for every thread of a job system that
// hands out 16 at a time, few enough that the band's buffers stay small beside the image.
constexpr int kEncodeBandRows = 512;

// Resolution checks of the encoder: false when the image cannot be encoded.
bool Encodable(const SkyImage& image) {
    return image.Usable() && image.width >= 8 && image.width <= 32767;
}

void AppendHeader(int W, int H, std::vector<uint8_t>& out) {
    char header[128];
    const int len = std::snprintf(header, sizeof header,
                                  "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=Helioscape\n\n"
                                  "-Y %d +X %d\n",
                                  H, W);
    out.insert(out.end(), header, header + len);
}

// One scanline: its header and the four run-length planes R, G, B, E. planes is scratch of
// W * 4 bytes, plane k at offset k * W.
void AppendScanline(const SkyImage& image, int row, uint8_t* planes, std::vector<uint8_t>& out) {
    const int W = image.width;
    const float* src = image.pixels.data() + static_cast<size_t>(row) * W * 3;
    for (int x = 0; x < W; ++x) {
        uint8_t rgbe[4];
        FloatToRgbe(src[x * 3], src[x * 3 + 1], src[x * 3 + 2], rgbe);
        for (int k = 0; k < 4; ++k) planes[k * W + x] = rgbe[k];
    }
    const uint8_t scanlineHeader[4] = {2, 2, static_cast<uint8_t>(W >> 8),
                                       static_cast<uint8_t>(W & 255)};
    out.insert(out.end(), scanlineHeader, scanlineHeader + 4);
    for (int k = 0; k < 4; ++k) AppendRunLengthPlane(planes + k * W, W, out);
}

}  // namespace

bool EncodeHdr(const SkyImage& image, std::vector<uint8_t>& out) {
    if (!Encodable(image)) return false;
    const int W = image.width;
    const int H = image.height;

    out.clear();
    AppendHeader(W, H, out);
    std::vector<uint8_t> planes(static_cast<size_t>(W) * 4);
    for (int row = 0; row < H; ++row) AppendScanline(image, row, planes.data(), out);
    return true;
}

// Bands of rows: each row of a band is encoded into its own buffer in parallel, then the
// band's rows are appended in order. The scanlines are those of the serial encoder, byte for
// byte; each row has its own scratch, and the band's buffers keep their storage from band to
// band.
bool EncodeHdr(const SkyImage& image, std::vector<uint8_t>& out, const ParallelForFn& parallelFor) {
    if (!Encodable(image)) return false;
    if (!parallelFor) throw std::invalid_argument("EncodeHdr: empty ParallelForFn");
    const int W = image.width;
    const int H = image.height;

    out.clear();
    AppendHeader(W, H, out);
    const int bandRows = std::min(H, kEncodeBandRows);
    std::vector<std::vector<uint8_t>> band(static_cast<size_t>(bandRows));
    for (int first = 0; first < H; first += bandRows) {
        const int rows = std::min(bandRows, H - first);
        parallelFor(rows, [&](int i) {
            const auto planes =
                std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(W) * 4);
            std::vector<uint8_t>& bytes = band[static_cast<size_t>(i)];
            bytes.clear();
            AppendScanline(image, first + i, planes.get(), bytes);
        });
        for (int i = 0; i < rows; ++i) {
            const std::vector<uint8_t>& bytes = band[static_cast<size_t>(i)];
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return true;
}

}  // namespace helio
