// Sky radiance (single scattering plus a multiple-scattering table), the process-wide cache of
// that table, and the per-render sky-view table that every later stage samples.
#include "model/sky_tables.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "model/atmosphere.h"
#include "model/render_quantities.h"
#include "model/table_index.h"
#include "model/vector_lanes.h"

namespace helio {
namespace {

// Deliberate gains of the model on top of the physical single and multiple scattering (the
// look of the sky is tuned with them; they are not errors of units).
constexpr double kRayleighGain = 2.5;
constexpr double kMieGain = 1.25;
constexpr double kMultipleScatteringGain = 2.5;

constexpr double kMsTopAltitude = 60000.0;           // m: altitude of the table's last row (+1 m)
constexpr double kMsMinAltitude = 1.0;               // m: row 0 sits just above the ground
constexpr int kMsPathSteps = 24;                     // steps of each multiple-scattering path
constexpr double kGoldenAngle = 2.3999632297286535;  // rad
constexpr double kInvFourPi = 0.07957747154594767;   // isotropic phase, 1/sr
constexpr double kMsTransferCap = 0.95;   // deliberate cap of the series of higher orders
constexpr double kMinExtinction = 1e-12;  // 1/m: below this a step is treated as clear

// Per-channel access to a Vec3 colour.
inline double& Channel(Vec3& v, int c) {
    return c == 0 ? v.x : (c == 1 ? v.y : v.z);
}
inline double Channel(const Vec3& v, int c) {
    return c == 0 ? v.x : (c == 1 ? v.y : v.z);
}

// Altitude of multiple-scattering row a: squared spacing crowds rows near the ground.
double MsRowAltitude(int a) {
    const double f = static_cast<double>(a) / (MsTable::kRows - 1);
    return std::max(kMsTopAltitude * (f * f) - 1.0, kMsMinAltitude);
}

// Bilinear read of the table at altitude h (m) and sun zenith cosine muSun, both clamped.
Vec3 LookUpMs(const MsTable& table, double h, double muSun) {
    // A NaN altitude or cosine reads row or column 0 instead of converting NaN to an index.
    const double u = std::sqrt(ClampOrLow(h / kMsTopAltitude, 0.0, 1.0)) * (MsTable::kRows - 1);
    const double v = ClampOrLow((muSun + 1.0) / 2.0, 0.0, 1.0) * (MsTable::kColumns - 1);
    const int ra = ClampedCell(u, MsTable::kRows - 2);
    const int ca = ClampedCell(v, MsTable::kColumns - 2);
    const double fr = u - ra;
    const double fc = v - ca;
    const Vec3* row0 = &table.entries[static_cast<size_t>(ra) * MsTable::kColumns];
    const Vec3* row1 = row0 + MsTable::kColumns;
    const Vec3 a = row0[ca] + (row0[ca + 1] - row0[ca]) * fc;
    const Vec3 b = row1[ca] + (row1[ca + 1] - row1[ca]) * fc;
    return a + (b - a) * fr;
}

// The cached multiple-scattering table. The mutex guards the other two and is held only for
// look-up and store, never while a table is built.
struct MsTableCacheRefs {
    std::mutex& mutex;
    std::shared_ptr<const MsTable>& table;
    double& hazeKey;
};

MsTableCacheRefs MsTableCache() {
    static std::mutex mutex;
    static std::shared_ptr<const MsTable> table;
    static double hazeKey = -1.0;  // matches no haze value
    return {mutex, table, hazeKey};
}

std::atomic<uint64_t> gMsTableBuilds{0};

// An infinite haze would meet a zero transmittance as infinity times zero; the largest
// finite haze gives the limit instead, a sky darkened to nothing.
double FiniteHaze(double haze) {
    return std::min(haze, std::numeric_limits<double>::max());
}

// Lanes: entries computed side by side. Each step is a plain loop over the lanes with its
// branches turned into value selects, which the compiler maps to vector instructions.
constexpr int kLanes = 8;
static_assert(SkyViewTable::kColumns % kLanes == 0 && MsTable::kColumns % kMsColumnBlock == 0 &&
              kMsColumnBlock % kLanes == 0);
using Lanes = double[kLanes];

// Optical depths to space of kLanes paths, point p along unit direction d: what
// OpticalDepthToSpaceFast computes, with VectorExp. A lane without light gets factor 0, and
// its depths are then meaningless.
struct LightPathLanes {
    Lanes factor;
    Lanes rayleigh;
    Lanes mie;
    Lanes ozone;
};

HELIO_ALWAYS_INLINE void OpticalDepthsToSpace(const Lanes& px, const Lanes& py, const Lanes& pz,
                                              const Lanes& dx, const Lanes& dy, const Lanes& dz,
                                              LightPathLanes& out) {
    constexpr double kInvRayleighH = 1.0 / kRayleighScaleHeight;
    constexpr double kInvMieH = 1.0 / kMieScaleHeight;
    constexpr double kInvOzoneHalfWidth = 1.0 / kOzoneHalfWidth;
    Lanes w, twoB, pp;
    for (int k = 0; k < kLanes; ++k) {
        const double b = px[k] * dx[k] + py[k] * dy[k] + pz[k] * dz[k];
        pp[k] = px[k] * px[k] + py[k] * py[k] + pz[k] * pz[k];
        const double ox = px[k] - dx[k] * b;
        const double oy = py[k] - dy[k] * b;
        const double oz = pz[k] - dz[k] * b;
        const double rMin = -b > 0.0 ? std::sqrt(ox * ox + oy * oy + oz * oz) : std::sqrt(pp[k]);
        const double x =
            LaneClamp((rMin - kGroundRadius + kShadowInnerDepth) / kShadowBandWidth, 0.0, 1.0);
        const double f = x * x * (3.0 - 2.0 * x);
        const double disc = b * b - (pp[k] - kTopRadiusSquared);
        const double L = std::sqrt(LaneMax(disc, 0.0)) - b;
        out.factor[k] = f > 0.0 && !(disc < 0.0) && !(L <= 0.0) ? f : 0.0;
        w[k] = L / kShadowPathSteps;
        twoB[k] = 2.0 * b;
    }
    Lanes depthR = {}, depthM = {}, depthO = {};
    for (int j = 0; j < kShadowPathSteps; ++j) {
        for (int k = 0; k < kLanes; ++k) {
            const double t = (j + 0.5) * w[k];
            const double h = LaneMax(std::sqrt(pp[k] + t * (twoB[k] + t)) - kGroundRadius, 0.0);
            depthR[k] += VectorExpInRange(-h * kInvRayleighH);  // h in [0, 60 km]
            depthM[k] += VectorExpInRange(-h * kInvMieH);
            depthO[k] += LaneMax(0.0, 1.0 - std::abs(h - kOzonePeakAltitude) * kInvOzoneHalfWidth);
        }
    }
    for (int k = 0; k < kLanes; ++k) {
        out.rayleigh[k] = depthR[k] * w[k];
        out.mie[k] = depthM[k] * w[k];
        out.ozone[k] = depthO[k] * w[k];
    }
}

inline void Broadcast(double v, Lanes& lanes) {
    for (double& l : lanes) l = v;
}

}  // namespace

Vec3 SkyRadiance(const Vec3& view, const Vec3& light, double intensity, double haze,
                 const MsTable* msTable) {
    haze = FiniteHaze(haze);
    const Vec3& o = kObserverPoint;
    const SphereHit top = IntersectSphere(o, view, kTopRadiusSquared);
    if (!top.hit) return {0.0, 0.0, 0.0};
    double tMax = top.tFar;
    double tGround = 0.0;
    if (RayHitsGround(o, view, tGround)) tMax = tGround;

    const double betaMs = kMieScatteringPerHaze * haze;
    const double betaMe = kMieExtinctionRatio * betaMs;

    double viewR = 0.0;
    double viewM = 0.0;
    double viewO = 0.0;
    Vec3 sumR;
    Vec3 sumM;
    Vec3 sumMs;
    for (int i = 0; i < kObserverPathSteps; ++i) {
        double t = 0.0;
        double ds = 0.0;
        ObserverPathSample(i, tMax, t, ds);
        const Vec3 p = o + view * t;
        const double r = Length(p);
        const double h = r - kGroundRadius;
        const double dR = RayleighDensity(h) * ds;
        const double dM = MieDensity(h) * ds;
        // The sample's own whole segment is in its view transmittance.
        viewR += dR;
        viewM += dM;
        viewO += OzoneDensity(h) * ds;

        if (msTable) {
            const Vec3 tView = TransmittanceOfDepths(viewR, viewM, viewO, haze);
            const Vec3 ms = LookUpMs(*msTable, h, Dot(p, light) / r);
            for (int c = 0; c < 3; ++c) {
                const double scatter = Channel(kRayleighScattering, c) * dR + betaMs * dM;
                Channel(sumMs, c) += Channel(ms, c) * scatter * Channel(tView, c);
            }
        }

        double lightR = 0.0;
        double lightM = 0.0;
        double lightO = 0.0;
        const double factor = OpticalDepthToSpace(p, light, lightR, lightM, lightO);
        if (factor > 0.0) {
            for (int c = 0; c < 3; ++c) {
                const double tau = Channel(kRayleighScattering, c) * (lightR + viewR) +
                                   betaMe * (lightM + viewM) +
                                   Channel(kOzoneAbsorption, c) * (lightO + viewO);
                const double tr = factor * std::exp(-tau);
                Channel(sumR, c) += tr * dR;
                Channel(sumM, c) += tr * dM;
            }
        }
    }

    const double mu = Dot(view, light);
    const double phaseR = kRayleighGain * RayleighPhase(mu);
    const double phaseM = kMieGain * betaMs * CornetteShanksPhase(mu);
    Vec3 result;
    for (int c = 0; c < 3; ++c) {
        Channel(result, c) =
            intensity * (Channel(kRayleighScattering, c) * phaseR * Channel(sumR, c) +
                         phaseM * Channel(sumM, c) + kMultipleScatteringGain * Channel(sumMs, c));
    }
    return result;
}

MsDirections MakeMsDirections() {
    MsDirections dirs;
    for (int k = 0; k < kMsDirections; ++k) {
        const double y = 1.0 - (2.0 * k + 1.0) / kMsDirections;
        const double s = std::sqrt(std::max(0.0, 1.0 - y * y));
        const double phi = k * kGoldenAngle;
        dirs[k] = {s * std::cos(phi), y, s * std::sin(phi)};
    }
    return dirs;
}

namespace {

// The part of one multiple-scattering path that does not depend on the sun: row a's point
// along one direction, up to the top of the atmosphere or the ground. Plain arrays, so that a
// build's 2048 paths need no zero fill before they are traced.
struct MsPath {
    bool empty;                      // no path inside the atmosphere: the direction adds nothing
    bool onGround;                   // the path ends on the ground
    double tMax;                     // m
    double transmittance[3];         // T of the whole path, per channel
    double points[kMsPathSteps][3];  // step midpoints
    double scatterToStep[kMsPathSteps][3];  // sigmaS / (4 pi) * T up to the step
    double weights[kMsPathSteps][3];        // (1 - Ts) / sigmaT
    double transferTerms[kMsPathSteps][3];  // T up to the step * sigmaS * weight, summed to F
};

Vec3 MsRowPoint(int a) {
    return {0.0, kGroundRadius + MsRowAltitude(a), 0.0};
}

void TraceMsPath(int a, const Vec3& d, double haze, MsPath& path) {
    const double betaMs = kMieScatteringPerHaze * FiniteHaze(haze);
    const Vec3 p0 = MsRowPoint(a);
    const double b = Dot(p0, d);
    const double disc = b * b - (Dot(p0, p0) - kTopRadiusSquared);
    path.empty = disc < 0.0 || !(std::sqrt(disc) - b > 0.0);
    if (path.empty) return;
    double tMax = std::sqrt(disc) - b;
    double tGround = 0.0;
    path.onGround = RayHitsGround(p0, d, tGround);
    if (path.onGround) tMax = tGround;
    path.tMax = tMax;

    const double ds = tMax / kMsPathSteps;
    Vec3 tr{1.0, 1.0, 1.0};
    for (int j = 0; j < kMsPathSteps; ++j) {
        const Vec3 p = p0 + d * ((j + 0.5) * ds);
        const double h = std::max(Length(p) - kGroundRadius, 0.0);
        const double densR = FastExpInRange(-h / kRayleighScaleHeight);
        const double densM = FastExpInRange(-h / kMieScaleHeight);
        const double densO = OzoneDensity(h);
        path.points[j][0] = p.x;
        path.points[j][1] = p.y;
        path.points[j][2] = p.z;
        for (int c = 0; c < 3; ++c) {
            const double sigmaS = Channel(kRayleighScattering, c) * densR + betaMs * densM;
            const double sigmaT = Channel(kRayleighScattering, c) * densR +
                                  kMieExtinctionRatio * betaMs * densM +
                                  Channel(kOzoneAbsorption, c) * densO;
            const double ts = FastExp(-sigmaT * ds);
            const double w = sigmaT > kMinExtinction ? (1.0 - ts) / sigmaT : ds;
            path.scatterToStep[j][c] = sigmaS * kInvFourPi * Channel(tr, c);
            path.weights[j][c] = w;
            path.transferTerms[j][c] = Channel(tr, c) * sigmaS * w;
            Channel(tr, c) *= ts;
        }
    }
    for (int c = 0; c < 3; ++c) path.transmittance[c] = Channel(tr, c);
}

// Entries (a, begin) to (a, end - 1) from row a's traced paths. The sums over directions and
// steps are accumulated per column in the order direction, then step, as for one column at a
// time; the sun's light paths of eight columns at a time run in vector lanes. Compiled for
// several instruction sets, picked at load time.
HELIO_VECTOR_CLONES void FillMsTableRow(MsTable& table, double haze, const MsPath* paths,
                                        const MsDirections& directions, int a, int begin, int end) {
    constexpr int kColumns = MsTable::kColumns;
    const double hz = FiniteHaze(haze);
    const double betaMs = kMieScatteringPerHaze * hz;
    const double betaMe = kMieExtinctionRatio * betaMs;
    const Vec3 p0 = MsRowPoint(a);

    std::array<Vec3, kColumns> suns;
    for (int i = begin; i < end; ++i) {
        const double mu = 2.0 * i / (kColumns - 1) - 1.0;
        suns[i] = {std::sqrt(std::max(0.0, 1.0 - mu * mu)), mu, 0.0};
    }
    double secondOrder[3][kColumns] = {};  // L2 per channel and column
    Vec3 transfer;                         // F: the same for every column

    for (int dir = 0; dir < kMsDirections; ++dir) {
        const MsPath& path = paths[dir];
        if (path.empty) continue;
        for (int j = 0; j < kMsPathSteps; ++j) {
            for (int c = 0; c < 3; ++c) Channel(transfer, c) += path.transferTerms[j][c];
        }

        for (int i0 = begin; i0 < end; i0 += kLanes) {
            Lanes sx, sy, sz;
            for (int k = 0; k < kLanes; ++k) {
                sx[k] = suns[i0 + k].x;
                sy[k] = suns[i0 + k].y;
                sz[k] = suns[i0 + k].z;
            }
            for (int j = 0; j < kMsPathSteps; ++j) {
                Lanes px, py, pz;
                Broadcast(path.points[j][0], px);
                Broadcast(path.points[j][1], py);
                Broadcast(path.points[j][2], pz);
                LightPathLanes light;
                OpticalDepthsToSpace(px, py, pz, sx, sy, sz, light);
                for (int c = 0; c < 3; ++c) {
                    const double betaR = Channel(kRayleighScattering, c);
                    const double betaO = Channel(kOzoneAbsorption, c);
                    const double scatter = path.scatterToStep[j][c];
                    const double weight = path.weights[j][c];
                    for (int k = 0; k < kLanes; ++k) {
                        const double e =
                            VectorExp(-(betaR * light.rayleigh[k] + betaMe * light.mie[k] +
                                        betaO * light.ozone[k]));
                        const double tSun = light.factor[k] > 0.0 ? e * light.factor[k] : 0.0;
                        secondOrder[c][i0 + k] += scatter * tSun * weight;
                    }
                }
            }
        }
        if (!path.onGround) continue;

        // Lambertian bounce of the sunlit ground at the path's end, seen through the path.
        const Vec3 g = p0 + directions[dir] * path.tMax;
        const double gLen = Length(g);
        const Vec3 n = gLen == 0.0 ? Vec3{0.0, 1.0, 0.0} : g / gLen;
        for (int i = begin; i < end; ++i) {
            const Vec3& sun = suns[i];
            const double cosSun = Dot(n, sun);
            if (!(cosSun > 0.0)) continue;
            double lr = 0.0;
            double lm = 0.0;
            double lo = 0.0;
            const double factor = OpticalDepthToSpaceFast(g + n, sun, lr, lm, lo);
            if (!(factor > 0.0)) continue;
            const Vec3 tSun = TransmittanceOfDepthsFast(lr, lm, lo, hz);
            for (int c = 0; c < 3; ++c) {
                secondOrder[c][i] += Channel(tSun, c) * path.transmittance[c] * factor * cosSun *
                                     kMsGroundAlbedo / kPi;
            }
        }
    }

    Vec3* row = &table.entries[static_cast<size_t>(a) * kColumns];
    for (int i = begin; i < end; ++i) {
        for (int c = 0; c < 3; ++c) {
            const double f = std::min(Channel(transfer, c) / kMsDirections, kMsTransferCap);
            Channel(row[i], c) = (secondOrder[c][i] / kMsDirections) / (1.0 - f);
        }
    }
}

}  // namespace

// One row at a time would give a job system that hands out 16 items at a time two chunks of
// the 32 rows. Here the paths come first, 2048 items, then the entries in blocks of columns,
// 256 items: 16 chunks. The entry items run through the rows of one column block, even rows
// first, then odd ones, so every chunk of consecutive items spans the altitudes and costs
// about the same as any other.
void BuildMsTable(MsTable& table, double haze, const ParallelForFn& parallelFor) {
    table.entries.assign(static_cast<size_t>(MsTable::kRows) * MsTable::kColumns, Vec3{});
    const MsDirections directions = MakeMsDirections();
    const auto paths = std::make_unique_for_overwrite<MsPath[]>(kMsPathItems);
    MsPath* const p = paths.get();
    parallelFor(kMsPathItems, [&](int item) {
        TraceMsPath(item / kMsDirections, directions[item % kMsDirections], haze, p[item]);
    });
    constexpr int kHalfRows = MsTable::kRows / 2;
    parallelFor(kMsEntryItems, [&](int item) {
        const int block = item / MsTable::kRows;
        const int k = item % MsTable::kRows;
        const int row = k < kHalfRows ? 2 * k : 2 * (k - kHalfRows) + 1;
        FillMsTableRow(table, haze, p + row * kMsDirections, directions, row,
                       block * kMsColumnBlock, (block + 1) * kMsColumnBlock);
    });
}

namespace {

// The view path of one sky-view row. The atmosphere is spherically symmetric around the
// observer's vertical, so the samples' altitudes, view depths and view transmittances depend
// on the elevation alone and are shared by all 1024 azimuths and both lights.
struct ViewPathRow {
    bool empty = true;
    double t[kObserverPathSteps];
    double r[kObserverPathSteps];
    double dR[kObserverPathSteps];
    double dM[kObserverPathSteps];
    double viewR[kObserverPathSteps];
    double viewM[kObserverPathSteps];
    double viewO[kObserverPathSteps];
    Vec3 msScatter[kObserverPathSteps];     // (betaR dR + betaMs dM) times the view transmittance
    double msRowCoord[kObserverPathSteps];  // row coordinate of the multiple-scattering lookup
};

void MakeViewPathRow(double sinEl, double cosEl, double haze, ViewPathRow& path) {
    const Vec3& o = kObserverPoint;
    const Vec3 view{0.0, sinEl, cosEl};
    const SphereHit top = IntersectSphere(o, view, kTopRadiusSquared);
    path.empty = !top.hit;
    if (path.empty) return;
    double tMax = top.tFar;
    double tGround = 0.0;
    if (RayHitsGround(o, view, tGround)) tMax = tGround;
    const double betaMs = kMieScatteringPerHaze * haze;
    double viewR = 0.0;
    double viewM = 0.0;
    double viewO = 0.0;
    for (int i = 0; i < kObserverPathSteps; ++i) {
        double t = 0.0;
        double ds = 0.0;
        ObserverPathSample(i, tMax, t, ds);
        const double r = Length(o + view * t);
        const double h = r - kGroundRadius;
        const double dR = FastExpInRange(-h / kRayleighScaleHeight) * ds;
        const double dM = FastExpInRange(-h / kMieScaleHeight) * ds;
        viewR += dR;
        viewM += dM;
        viewO += OzoneDensity(h) * ds;
        path.t[i] = t;
        path.r[i] = r;
        path.dR[i] = dR;
        path.dM[i] = dM;
        path.viewR[i] = viewR;
        path.viewM[i] = viewM;
        path.viewO[i] = viewO;
        const Vec3 tView = TransmittanceOfDepthsFast(viewR, viewM, viewO, haze);
        for (int c = 0; c < 3; ++c) {
            Channel(path.msScatter[i], c) =
                (Channel(kRayleighScattering, c) * dR + betaMs * dM) * Channel(tView, c);
        }
        path.msRowCoord[i] =
            std::sqrt(ClampOrLow(h / kMsTopAltitude, 0.0, 1.0)) * (MsTable::kRows - 1);
    }
}

// SkyRadiance of the kLanes directions (dirX[k], sinEl, dirZ[k]) of a prepared row, with the
// row's shared view path, OpticalDepthsToSpace and VectorExp; adds the radiance times tint to
// out[k].
HELIO_ALWAYS_INLINE void AddRowRadiance(const ViewPathRow& path, const Lanes& dirX,
                                        const Lanes& dirZ, double sinEl, const Vec3& light,
                                        double intensity, double haze, const MsTable* msTable,
                                        const Vec3& tint, Vec3* out) {
    const double betaMs = kMieScatteringPerHaze * haze;
    const double betaMe = kMieExtinctionRatio * betaMs;
    const Vec3& o = kObserverPoint;
    Lanes lx, ly, lz;
    Broadcast(light.x, lx);
    Broadcast(light.y, ly);
    Broadcast(light.z, lz);
    Lanes sumR[3] = {};
    Lanes sumM[3] = {};
    Lanes sumMs[3] = {};
    for (int i = 0; i < kObserverPathSteps; ++i) {
        const double t = path.t[i];
        const double pyRow = o.y + sinEl * t;
        Lanes px, pz, b;
        for (int k = 0; k < kLanes; ++k) {
            px[k] = o.x + dirX[k] * t;
            pz[k] = o.z + dirZ[k] * t;
            b[k] = px[k] * light.x + pyRow * light.y + pz[k] * light.z;
        }

        if (msTable) {
            const double u = path.msRowCoord[i];
            const int ra = ClampedCell(u, MsTable::kRows - 2);
            const double fr = u - ra;
            const Vec3* row0 = &msTable->entries[static_cast<size_t>(ra) * MsTable::kColumns];
            const Vec3* row1 = row0 + MsTable::kColumns;
            for (int k = 0; k < kLanes; ++k) {
                const double v =
                    LaneClamp((b[k] / path.r[i] + 1.0) / 2.0, 0.0, 1.0) * (MsTable::kColumns - 1);
                const int ca = ClampedCell(v, MsTable::kColumns - 2);  // NaN: column 0
                const double fc = v - ca;
                const Vec3 ea = row0[ca] + (row0[ca + 1] - row0[ca]) * fc;
                const Vec3 eb = row1[ca] + (row1[ca + 1] - row1[ca]) * fc;
                const Vec3 ms = Mul(ea + (eb - ea) * fr, path.msScatter[i]);
                sumMs[0][k] += ms.x;
                sumMs[1][k] += ms.y;
                sumMs[2][k] += ms.z;
            }
        }

        Lanes py;
        Broadcast(pyRow, py);
        LightPathLanes lightPath;
        OpticalDepthsToSpace(px, py, pz, lx, ly, lz, lightPath);
        Lanes tauM, rayleigh, ozone;  // optical depths of the whole light path: light + view
        for (int k = 0; k < kLanes; ++k) {
            tauM[k] = betaMe * (lightPath.mie[k] + path.viewM[i]);
            rayleigh[k] = lightPath.rayleigh[k] + path.viewR[i];
            ozone[k] = lightPath.ozone[k] + path.viewO[i];
        }
        for (int c = 0; c < 3; ++c) {
            const double betaR = Channel(kRayleighScattering, c);
            const double betaO = Channel(kOzoneAbsorption, c);
            for (int k = 0; k < kLanes; ++k) {
                const double e = VectorExp(-(betaR * rayleigh[k] + tauM[k] + betaO * ozone[k]));
                const double factor = lightPath.factor[k];
                const double tr = factor > 0.0 ? factor * e : 0.0;
                sumR[c][k] += tr * path.dR[i];
                sumM[c][k] += tr * path.dM[i];
            }
        }
    }
    const double phaseGainM = kMieGain * betaMs;
    for (int k = 0; k < kLanes; ++k) {
        const double mu = dirX[k] * light.x + sinEl * light.y + dirZ[k] * light.z;
        const double phaseR = kRayleighGain * RayleighPhase(mu);
        const double phaseM = phaseGainM * CornetteShanksPhase(mu);
        const Vec3 r{sumR[0][k], sumR[1][k], sumR[2][k]};
        const Vec3 m{sumM[0][k], sumM[1][k], sumM[2][k]};
        const Vec3 ms{sumMs[0][k], sumMs[1][k], sumMs[2][k]};
        const Vec3 radiance =
            (Mul(kRayleighScattering, r) * phaseR + m * phaseM + ms * kMultipleScatteringGain) *
            intensity;
        out[k] += Mul(radiance, tint);
    }
}

}  // namespace

// Computes per entry what SkyRadiance computes, eight azimuths at a time, with the view path
// shared along the row and fast exponentials; agrees with SkyRadiance to about 1e-12 relative.
// Compiled for several instruction sets, picked at load time.
HELIO_VECTOR_CLONES void FillSkyViewRow::operator()(int a) const {
    const double hz = FiniteHaze(haze);
    const double f = static_cast<double>(a) / (SkyViewTable::kRows - 1);
    const double el = f * f * kHalfPi;
    const double cosEl = std::cos(el);
    const double sinEl = std::sin(el);
    Vec3* row = &table.entries[static_cast<size_t>(a) * SkyViewTable::kColumns];
    if (!(sunUp || moonUp)) {
        std::fill_n(row, SkyViewTable::kColumns, Vec3{});
        return;
    }
    ViewPathRow path;
    MakeViewPathRow(sinEl, cosEl, hz, path);
    for (int i0 = 0; i0 < SkyViewTable::kColumns; i0 += kLanes) {
        Lanes dirX, dirZ;
        for (int k = 0; k < kLanes; ++k) {
            const double az = (i0 + k) * kTwoPi / SkyViewTable::kColumns;
            dirX[k] = std::sin(az) * cosEl;
            dirZ[k] = std::cos(az) * cosEl;
        }
        Vec3* out = row + i0;
        std::fill_n(out, kLanes, Vec3{});
        if (path.empty) continue;
        if (sunUp) {
            AddRowRadiance(path, dirX, dirZ, sinEl, sun, kSunLightIntensity, hz, msTable,
                           Vec3{1.0, 1.0, 1.0}, out);
        }
        if (moonUp) {
            AddRowRadiance(path, dirX, dirZ, sinEl, moon, moonLight, hz, msTable, kMoonLightTint,
                           out);
        }
    }
}

Vec3 SampleSkyViewTable(const SkyViewTable& table, double elevation, double azimuth) {
    constexpr int kRows = SkyViewTable::kRows;
    constexpr int kCols = SkyViewTable::kColumns;
    if (table.entries.size() != static_cast<size_t>(kRows) * kCols) return {0.0, 0.0, 0.0};
    // NaN elevation reads the horizon, NaN or infinite azimuth column 0: no index from a NaN.
    const double e = elevation > 0.0 ? std::min(elevation, kHalfPi) : 0.0;
    const double u = std::sqrt(e / kHalfPi) * (kRows - 1);
    const int ra = ClampedCell(u, kRows - 2);
    const double fr = std::clamp(u - ra, 0.0, 1.0);

    double q = azimuth / kTwoPi - std::floor(azimuth / kTwoPi);
    if (!(q >= 0.0 && q < 1.0)) q = 0.0;
    const double v = q * kCols;
    const int ca = static_cast<int>(std::floor(v));
    const double fc = v - ca;
    const int c0 = ca % kCols;
    const int c1 = (ca + 1) % kCols;

    const Vec3* row0 = &table.entries[static_cast<size_t>(ra) * kCols];
    const Vec3* row1 = row0 + kCols;
    const Vec3 a = row0[c0] + (row0[c1] - row0[c0]) * fc;
    const Vec3 b = row1[c0] + (row1[c1] - row1[c0]) * fc;
    return a + (b - a) * fr;
}

void ObtainMsTable(RenderQuantities& q, const ParallelForFn& parallelFor) {
    const MsTableCacheRefs cache = MsTableCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.table && cache.hazeKey == q.haze) {
            q.msTable = cache.table;
            return;
        }
    }
    // Built outside the lock: two renders that miss together both build, the last store
    // stays cached, and each goes on with its own table.
    auto table = std::make_shared<MsTable>();
    BuildMsTable(*table, q.haze, parallelFor);
    gMsTableBuilds.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const MsTable> replaced;
    {
        std::lock_guard lock(cache.mutex);
        replaced = std::move(cache.table);
        cache.table = table;
        cache.hazeKey = q.haze;
    }
    q.msTable = std::move(table);
}

bool FillSkyViewTable(RenderQuantities& q, const ParallelForFn& parallelFor) {
    try {
        q.skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                                 Vec3{});
    } catch (const std::bad_alloc&) {
        q.skyView.entries = std::vector<Vec3>();
        q.msTable.reset();
        return false;
    }
    const MsTable* msTable = q.msTable.get();
    const FillSkyViewRow body{q.sunUp, q.moonUp, q.sun,       q.moon,
                              q.haze,  msTable,  q.moonLight, q.skyView};
    parallelFor(SkyViewTable::kRows, body);
    return true;
}

uint64_t MsTableBuildCount() {
    return gMsTableBuilds.load(std::memory_order_relaxed);
}

std::shared_ptr<const MsTable> CachedMsTable() {
    const MsTableCacheRefs cache = MsTableCache();
    std::lock_guard lock(cache.mutex);
    return cache.table;
}

void StoreMsTable(double haze, std::shared_ptr<const MsTable> table) {
    const MsTableCacheRefs cache = MsTableCache();
    std::shared_ptr<const MsTable> replaced;  // freed after the lock is released
    std::lock_guard lock(cache.mutex);
    replaced = std::move(cache.table);
    cache.hazeKey = table ? haze : -1.0;
    cache.table = std::move(table);
}

}  // namespace helio
