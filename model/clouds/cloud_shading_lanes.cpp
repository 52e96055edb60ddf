/*
 * Renders one row of cloud texels by running up to 64 samples at once as resumable state machines
 * that pause each time they need cloud densities. In each round, Render advances every slot until
 * it posts density requests into one shared structure-of-arrays batch. It then passes the whole
 * batch to the density evaluator in a single call, and each slot consumes its slice of the results
 * and carries on. A sample goes through light shafts, then rain, then the cloud march, where a
 * pass may bisect toward a cloud edge before gathering the densities for a dense sample's light.
 * Per-sample results are averaged into texels after the last round, and RenderCloudRowLanes falls
 * back to the scalar row renderer when the record rules out lanes or allocation fails.
 */
#include "model/clouds/cloud_shading_lanes.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "model/clouds/cloud_ray.h"
#include "model/clouds/noise.h"

namespace helio {
namespace {

constexpr int kSlots = 64;         // samples in flight
constexpr int kSlotRequests = 96;  // density requests of one sample in one round, at most
constexpr int kShaftChunk = 16;    // shaft steps of one round (six requests each)
constexpr int kMaxSkyDirections = 8;
constexpr int kMaxBoltSamples = 6;
// Capacity of one batch: 64 slots times 96 requests gives 6144 entries, enough for every slot to
// post its full budget in the same round.
constexpr int kRequests = kSlots * kSlotRequests;
// A chunk in which every shaft step is shadowed posts kShaftSunSamples requests per step, and that
// must fit one slot's budget.
static_assert(kShaftChunk * kShaftSunSamples <= kSlotRequests);
// Worst case of the final-quality light: sun and moon steps, every sky direction's occlusion
// steps, and the bolt samples.
static_assert(2 * kLaneMaxLightSteps + kMaxSkyDirections * kSkyOcclusionSteps + kMaxBoltSamples <=
                  kSlotRequests,
              "the light of a dense sample fits one round");
// Worst case of the ambient light: 12 storm-shadow offsets (4 directions by 3 radii) plus 3 up
// samples.
static_assert(2 * kLaneMaxLightSteps + 12 + 3 + kMaxBoltSamples <= kSlotRequests);

// Phases in the order a sample runs them; Start picks the first phase that is switched on.
enum class Stage : uint8_t { kShafts, kRain, kBeginMarch, kMarch, kDone };
// What the next march pass does: take a new step, post another bisection midpoint, or gather light
// for a dense point.
enum class MarchStep : uint8_t { kNext, kBisect, kDense };
// Which results Consume must read for a slot; set when requests are posted and cleared before they
// are read.
enum class Wait : uint8_t { kNothing, kShaftSteps, kRainStep, kCoarse, kFine, kBisection, kLight };

// One sample in flight: the locals of ShadeCloudSample and where it stopped.
struct Slot {
    // True from Start until Finish; Render counts a sample as done when this drops to false.
    bool busy = false;
    Stage stage = Stage::kDone;
    MarchStep step = MarchStep::kNext;
    Wait wait = Wait::kNothing;
    int sample = 0;  // in the row: texel * n^2 + index
    float x = 0.0f;
    float y = 0.0f;
    uint32_t seed = 0;
    int32_t cellX = 0;
    int32_t cellY = 0;
    CloudView v{};

    // Shaft march state: shaftNext counts steps planned so far, shaftPlanned is the size of the
    // current chunk that Consume walks, and shaftEnded is set once NextShaftStep refuses a step.
    ShaftMarch shaft{};
    int shaftNext = 0;
    bool shaftEnded = false;
    int shaftPlanned = 0;
    ShaftStep shaftSteps[kShaftChunk]{};
    ShaftResult shafts{};

    // Rain state: one request per step, with rainNext advanced by Consume once the density
    // arrives.
    float rainStep = 0.0f;
    int rainNext = 0;
    Float3 rainPoint{};
    float rainAlt = 0.0f;
    RainResult rain{};

    // March state: p and a hold the current point and its altitude, ds is the fine step length, d
    // is the density of the current point, and mid is the last bisection midpoint posted.
    CloudMarch m{};
    Float3 p{};
    float a = 0.0f;
    float ds = 0.0f;
    float d = 0.0f;
    float mid = 0.0f;
    int bisection = 0;

    // The light of a dense sample: what was asked for, in the order of the requests.
    float sigma = 0.0f;
    bool lit = false;
    float hf = 0.0f;
    int sunSamples = 0;
    int moonSamples = 0;
    int skyDirections = 0;
    int skySamples[kMaxSkyDirections]{};
    Float3 skyRadiance[kMaxSkyDirections]{};
    bool stormShadow = false;
    bool boltGlows = false;
    BoltOcclusion bolt{};
    int boltSamples = 0;
    bool boltNear[kMaxBoltSamples]{};

    int first = 0;  // this round's requests
    int count = 0;
    // Per-request width, indexed from this slot's first request and handed back to the depth
    // functions with each density.
    float weights[kSlotRequests]{};
};

// The requests of one round, structure of arrays.
struct Requests {
    // Indexed by position in the whole batch; the evaluator fills out for the first count entries.
    float x[kRequests];
    float z[kRequests];
    float alt[kRequests];
    uint8_t detail[kRequests];
    float out[kRequests];
};

// Renders one row with the slot machinery; it keeps a reference to the record, so the record must
// outlive the object.
class LaneRow {
  public:
    LaneRow(const CloudLaneRecord& record, int row, DensityEvaluator evaluate)
        : record_(record), P_(record.P), K_(record.K), row_(row), evaluate_(evaluate) {}

    void Render(float* buffer);

  private:
    void Start(Slot& s, int sample);
    void Advance(Slot& s);
    void Consume(Slot& s);
    void Finish(Slot& s, const CloudTexel& texel);

    bool AdvanceShafts(Slot& s);
    bool AdvanceRain(Slot& s);
    bool AdvanceMarch(Slot& s);
    void PlanLight(Slot& s);
    void EndLight(Slot& s, const float* d);

    // Writes the request at the slot's next index in the batch; the assert keeps a slot within its
    // 96-request budget.
    void Post(Slot& s, Float3 q, float alt, bool detail, float weight) {
        assert(s.count < kSlotRequests);
        const int i = s.first + s.count;
        requests_->x[i] = q.x;
        requests_->z[i] = q.z;
        requests_->alt[i] = alt;
        requests_->detail[i] = detail ? 1 : 0;
        s.weights[s.count] = weight;
        ++s.count;
    }
    // Same as above, with the altitude taken from the point itself.
    void Post(Slot& s, Float3 q, bool detail, float weight) {
        Post(s, q, CloudAltitude(q), detail, weight);
    }

    const CloudLaneRecord& record_;
    const HSCloudParams& P_;          // the record, named as in the shared steps
    const CloudShadingConstants& K_;  // and its constants
    const int row_;
    const DensityEvaluator evaluate_;

    int n_ = 1;        // samples per axis
    int samples_ = 1;  // per texel
    // The row's view of each sample index (the same for every column).
    bool visible_[kLaneMaxSamplesPerAxis * kLaneMaxSamplesPerAxis]{};
    CloudRowView rowViews_[kLaneMaxSamplesPerAxis * kLaneMaxSamplesPerAxis]{};
    // Indexed by sample number texel * samples_ + index, so the samples of one texel are
    // contiguous.
    std::vector<CloudTexel> results_;  // per sample of the row
    // Held on the heap because of its size; a bad_alloc here propagates to RenderCloudRowLanes.
    std::unique_ptr<Requests> requests_;
    std::unique_ptr<DensityLaneScratch> scratch_;
};

void LaneRow::Render(float* buffer) {
    // A samplesPerAxis below 2 becomes 1, and a negative width becomes 0, so total is 0 and the
    // function returns before any allocation or write.
    n_ = P_.samplesPerAxis > 1 ? P_.samplesPerAxis : 1;
    samples_ = n_ * n_;
    const int width = P_.width > 0 ? P_.width : 0;
    const int total = width * samples_;
    if (total == 0) return;
    // Visibility and the row view depend only on the row and the sample index, so column 0 stands
    // for every column; row views are built only for visible indices.
    for (int index = 0; index < samples_; ++index) {
        const CloudSamplePoint s = CloudSamplePosition(n_, 0, row_, index);
        visible_[index] = CloudSampleVisible(P_, K_, s.y);
        if (visible_[index]) rowViews_[index] = MakeCloudRowView(P_, s.y);
    }
    results_.assign(static_cast<size_t>(total), CloudTexel{});
    requests_ = std::make_unique<Requests>();
    scratch_ = std::make_unique<DensityLaneScratch>();
    auto slots = std::make_unique<Slot[]>(kSlots);

    // next is the next sample to start, and done counts the samples that have finished, including
    // those that finish without any request.
    int next = 0;
    int done = 0;
    while (done < total) {
        int count = 0;
        for (int k = 0; k < kSlots; ++k) {
            Slot& s = slots[k];
            // Slots pack their requests back to back; for example, if slot 0 posts 3, slot 1
            // starts at index 3.
            s.first = count;
            s.count = 0;
            // Runs the sample until it asks for densities; a finished one makes room for the
            // next sample of the row in the same round.
            while (s.count == 0) {
                if (!s.busy) {
                    // Nothing is left to start, so this slot stays idle for the round.
                    if (next == total) break;
                    Start(s, next++);
                    // Start can finish a sample at once when its index is invisible; it is counted
                    // and the loop starts the next one.
                    if (!s.busy) {
                        ++done;
                        continue;
                    }
                }
                Advance(s);
                if (!s.busy) ++done;
            }
            count += s.count;
        }
        if (count == 0) break;  // every sample has finished
        // Only the first count entries are evaluated, which is the sum of every slot's posted
        // requests.
        const DensityRequests in = {requests_->x,      requests_->z,   requests_->alt,
                                    requests_->detail, requests_->out, count};
        evaluate_(P_, record_.fields, in, *scratch_);
        // Slots that posted nothing this round are idle or finished and are skipped.
        for (int k = 0; k < kSlots; ++k) {
            if (slots[k].count > 0) Consume(slots[k]);
        }
    }

    // Texels: each the mean of its samples, summed in their order.
    float* texels = buffer + static_cast<size_t>(row_) * static_cast<size_t>(width) *
                                 static_cast<size_t>(kCloudTexelFloats);
    // Equal weight for each sample; for n = 2 each of the 4 samples weighs 0.25.
    const float weight = (1.0f / static_cast<float>(n_)) * (1.0f / static_cast<float>(n_));
    for (int i = 0; i < width; ++i) {
        float* out = texels + static_cast<size_t>(i) * kCloudTexelFloats;
        const CloudTexel* t = results_.data() + static_cast<size_t>(i) * samples_;
        // With one sample the values are copied without scaling.
        if (samples_ == 1) {
            out[0] = t->r;
            out[1] = t->g;
            out[2] = t->b;
            out[3] = t->transmittance;
            out[4] = t->fade;
            continue;
        }
        float sum[kCloudTexelFloats] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int index = 0; index < samples_; ++index) {
            sum[0] += t[index].r;
            sum[1] += t[index].g;
            sum[2] += t[index].b;
            sum[3] += t[index].transmittance;
            sum[4] += t[index].fade;
        }
        for (int c = 0; c < kCloudTexelFloats; ++c) out[c] = sum[c] * weight;
    }
}

void LaneRow::Finish(Slot& s, const CloudTexel& texel) {
    results_[static_cast<size_t>(s.sample)] = texel;
    s.stage = Stage::kDone;
    s.busy = false;
}

// ShadeCloudSample up to the passes below the clouds.
void LaneRow::Start(Slot& s, int sample) {
    // For example, with samples_ = 4, sample 9 is texel 2, index 1.
    const int texel = sample / samples_;
    const int index = sample % samples_;
    const CloudSamplePoint sp = CloudSamplePosition(n_, texel, row_, index);
    s.sample = sample;
    s.busy = true;
    s.wait = Wait::kNothing;
    // An invisible sample finishes at once with no colour, full transmittance and no fade.
    if (!visible_[index]) {
        Finish(s, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f});
        return;
    }
    s.x = sp.x;
    s.y = sp.y;
    s.seed = sp.seed;
    s.v = MakeCloudView(P_, K_, rowViews_[index], sp.x);
    // Shaft and rain results start out neutral, so stages that are switched off leave neutral
    // values for the march and the final texel.
    s.shafts = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    s.rain = {{0.0f, 0.0f, 0.0f}, 1.0f};
    if (K_.shafts) {
        s.stage = Stage::kShafts;
        s.shaft = BeginLightShafts(record_.shafts, s.v.dir, s.v.limit, sp.x, sp.y, sp.seed);
        s.shaftNext = 0;
        s.shaftEnded = false;
    } else if (K_.rain) {
        s.stage = Stage::kRain;
    } else {
        s.stage = Stage::kBeginMarch;
    }
    // The rain step is prepared even when shafts run first, because rain follows them.
    if (K_.rain) {
        s.rainStep = RainStepLength(s.v.limit);
        s.rainNext = 0;
    }
    // The lattice cells are used only for the sky-light jitter in final quality.
    if (K_.finalQuality) {
        s.cellX = LatticeCell(floorf(sp.x));
        s.cellY = LatticeCell(floorf(sp.y));
    }
}

// Runs stage after stage within one call until the slot posts a request or the sample finishes;
// stage changes that need no density fall through the loop.
void LaneRow::Advance(Slot& s) {
    while (s.busy && s.count == 0) {
        switch (s.stage) {
            case Stage::kShafts:
                if (AdvanceShafts(s)) return;
                break;
            case Stage::kRain:
                if (AdvanceRain(s)) return;
                break;
            case Stage::kBeginMarch:
                // A ray outside the cloud layer finishes with the shaft and rain light alone.
                if (!s.v.row.inLayer) {
                    Finish(s, CloudTexelWithoutCloud(s.shafts, s.rain));
                    return;
                }
                s.m = BeginCloudMarch(s.v);
                s.step = MarchStep::kNext;
                s.stage = Stage::kMarch;
                break;
            case Stage::kMarch:
                if (AdvanceMarch(s)) return;
                break;
            case Stage::kDone:
                return;
        }
    }
}

// Plans the next steps of the shaft march; true when they wait for densities.
bool LaneRow::AdvanceShafts(Slot& s) {
    const ShaftConstants& sc = record_.shafts;
    // Plans chunks of up to 16 steps; a chunk with no shadowed step is ended right away and the
    // next one planned, so the sample waits only when some step needs sun samples.
    while (!s.shaftEnded && s.shaftNext < sc.n) {
        s.shaftPlanned = 0;
        while (s.shaftPlanned < kShaftChunk && s.shaftNext < sc.n) {
            ShaftStep& st = s.shaftSteps[s.shaftPlanned];
            if (!NextShaftStep(P_, sc, s.shaft, s.v.dir, s.shaftNext, st)) {
                s.shaftEnded = true;
                break;
            }
            ++s.shaftNext;
            ++s.shaftPlanned;
            // Only shadowed steps post sun samples, kShaftSunSamples each, in the order Consume
            // reads them back.
            if (st.shadowed) {
                for (int j = 0; j < kShaftSunSamples; ++j) {
                    Post(s, ShaftSunSample(sc, st, j), false, 0.0f);
                }
            }
        }
        if (s.count > 0) {
            s.wait = Wait::kShaftSteps;
            return true;
        }
        // No step is shadowed: nothing to wait for.
        for (int i = 0; i < s.shaftPlanned; ++i) {
            // Unshadowed steps end with a depth of zero.
            EndShaftStep(sc, s.shaft, s.shaftSteps[i], K_.k, 0.0f);
        }
    }
    s.shafts = EndLightShafts(P_, s.shaft, s.v.dir);
    // Shaft results are final here; the sample moves to rain if it is on, otherwise to the march.
    s.stage = K_.rain ? Stage::kRain : Stage::kBeginMarch;
    return false;
}

bool LaneRow::AdvanceRain(Slot& s) {
    // One density per rain step, taken at the rain source point and altitude; when either call
    // ends the rain, the sample moves on to the march.
    if (RainGoesOn(s.rain, s.rainNext) &&
        RainStepPoint(P_, s.v.dir, s.rainStep, s.rainNext, s.rainPoint, s.rainAlt)) {
        Post(s, RainSourcePoint(record_.rain, s.rainPoint, s.rainAlt), record_.rain.sourceAlt, false, 0.0f);
        s.wait = Wait::kRainStep;
        return true;
    }
    s.stage = Stage::kBeginMarch;
    return false;
}

// One pass of the march loop up to its densities; true when it waits for them.
bool LaneRow::AdvanceMarch(Slot& s) {
    CloudMarch& m = s.m;
    switch (s.step) {
        case MarchStep::kNext:
            // When the march stops, the sample's texel is built from the march, shafts and rain,
            // and the slot is freed.
            if (!CloudMarchGoesOn(K_, s.v, m)) {
                Finish(s, EndCloudSample(P_, K_, s.v, m, s.shafts, s.rain));
                return false;
            }
            s.p = EyeRayPoint(s.v.dir, m.t);
            s.a = CloudAltitude(s.p);
            // Coarse steps ask for density without detail; fine steps first fix their length ds
            // and ask with detail.
            if (!m.fine) {
                Post(s, s.p, s.a, false, 0.0f);
                s.wait = Wait::kCoarse;
                return true;
            }
            s.ds = FineStepLength(s.v, m);
            Post(s, s.p, s.a, true, 0.0f);
            s.wait = Wait::kFine;
            return true;
        case MarchStep::kBisect:
            // Each midpoint is posted as its own request; Consume counts the rounds up to
            // kBisectionSteps.
            s.mid = BisectionMidpoint(m);
            Post(s, EyeRayPoint(s.v.dir, s.mid), true, 0.0f);
            s.wait = Wait::kBisection;
            return true;
        case MarchStep::kDense:
            // Density is scaled by K_.k into sigma, and the point is lit only while transmittance
            // stays above kOpaqueTransmittance.
            m.emptyCount = 0;
            s.sigma = s.d * K_.k;
            s.lit = m.T > kOpaqueTransmittance;
            PlanLight(s);
            if (s.count > 0) {
                s.wait = Wait::kLight;
                return true;
            }
            EndLight(s, requests_->out);  // reads no density
            return false;
    }
    return false;
}

// The density requests of a dense sample's light, in the order EndLight reads them: sun,
// moon, then the sky light or the ambient model, then the lightning occlusion.
void LaneRow::PlanLight(Slot& s) {
    const Float3 p = s.p;
    s.sunSamples = 0;
    s.moonSamples = 0;
    s.skyDirections = 0;
    s.stormShadow = false;
    s.boltGlows = false;
    s.boltSamples = 0;
    // An unlit point posts only the lightning requests, if any.
    if (s.lit) {
        s.hf = CloudLightHeightFraction(P_, K_, s.a);
        if (K_.sunOn) {
            VisitDirectLightSamples(P_, p, K_.sunDir, DirectLightLength(P_, K_, s.a, K_.sunDir),
                                    [&](Float3 q, float width, bool detail) {
                                        Post(s, q, detail, width);
                                        ++s.sunSamples;
                                    });
        }
        if (K_.moonOn) {
            VisitDirectLightSamples(P_, p, K_.moonDir, DirectLightLength(P_, K_, s.a, K_.moonDir),
                                    [&](Float3 q, float width, bool detail) {
                                        Post(s, q, detail, width);
                                        ++s.moonSamples;
                                    });
        }
        if (K_.finalQuality) {
            s.skyDirections = SkyLightDirectionCount(s.m.T);
            // The jitter varies with the sample's lattice cell and the march iteration.
            const SkyJitter r = SkyLightJitter(s.cellX, s.cellY, static_cast<int>(s.m.iteration));
            for (int j = 0; j < s.skyDirections; ++j) {
                const Float3 d = SkyLightDirection(s.seed, j, r);
                s.skyRadiance[j] = SkyLightRadiance(P_, d);
                s.skySamples[j] = 0;
                VisitSkyOcclusionSamples(K_, p, d,
                                         [&](Float3 q, float aq, float width, bool detail) {
                                             Post(s, q, aq, detail, width);
                                             ++s.skySamples[j];
                                         });
            }
        } else {
            s.stormShadow = AmbientStormShadowed(P_, s.hf);
            if (s.stormShadow) {
                // The 12 offsets are stored in j * 3 + R - 1 order, which matches EndLight's
                // nested loops.
                for (const Float3& offset : record_.stormShadowOffsets) Post(s, p + offset, false, 0.0f);
            }
            // These three up samples are read back as d[i], d[i + 1] and d[i + 2].
            for (int i = 0; i < 3; ++i) Post(s, AmbientUpSample(p, i), false, 0.0f);
        }
    }
    if (K_.lightning) {
        s.boltGlows = BeginBoltLight(P_, p, s.bolt);
        if (s.boltGlows) {
            VisitBoltOcclusionSamples(p, s.bolt,
                                      [&](Float3 q, float width, bool detail, bool isNear) {
                                          // Records per sample whether it counts toward the near
                                          // or the far occlusion depth.
                                          s.boltNear[s.boltSamples++] = isNear;
                                          Post(s, q, detail, width);
                                      });
        }
    }
}

// The rest of the march pass from the densities d of PlanLight's requests.
void LaneRow::EndLight(Slot& s, const float* d) {
    CloudMarch& m = s.m;
    // i walks the densities in posting order, and each block advances it by the count PlanLight
    // stored for that block.
    int i = 0;
    if (s.lit) {
        // In-scattered light is rebuilt from scratch for each dense point.
        m.S = {0.0f, 0.0f, 0.0f};
        if (K_.sunOn) {
            float sum = 0.0f;
            for (int j = 0; j < s.sunSamples; ++j, ++i) sum += DirectLightDepth(d[i], s.weights[i]);
            m.S = m.S + DirectLightFromDepth(K_, m.t, m.T, s.sigma, CloudSunColour(P_, K_, s.a),
                                             s.v.phiS, s.v.psiS, sum);
        }
        if (K_.moonOn) {
            float sum = 0.0f;
            for (int j = 0; j < s.moonSamples; ++j, ++i) {
                sum += DirectLightDepth(d[i], s.weights[i]);
            }
            m.S = m.S + DirectLightFromDepth(K_, m.t, m.T, s.sigma, K_.moonLight, s.v.phiM,
                                             s.v.psiM, sum);
        }
        if (K_.finalQuality) {
            Float3 sum = {0.0f, 0.0f, 0.0f};
            for (int j = 0; j < s.skyDirections; ++j) {
                float depth = 0.0f;
                for (int c = 0; c < s.skySamples[j]; ++c, ++i) {
                    depth += SkyOcclusionDepth(d[i], s.weights[i]);
                }
                sum = sum + s.skyRadiance[j] * SkyOcclusionTransmittance(K_, depth);
            }
            m.S = m.S + SkyLightMean(P_, sum, s.skyDirections);
        } else {
            float so = 1.0f;
            if (s.stormShadow) {
                float sum = 0.0f;
                // Four directions by three radii, the same order as the offsets posted in
                // PlanLight.
                for (int j = 0; j < 4; ++j) {
                    for (int R = 1; R <= 3; ++R, ++i) sum += StormShadowDepth(d[i], R);
                }
                so = StormShadow(P_, K_, sum);
            }
            m.S = m.S + AmbientFromDensities(P_, K_, s.hf, so, d[i], d[i + 1], d[i + 2]);
            i += 3;
        }
    }
    if (K_.lightning) {
        float g = 0.0f;
        if (s.boltGlows) {
            float nearDepth = 0.0f;
            float farDepth = 0.0f;
            for (int j = 0; j < s.boltSamples; ++j, ++i) {
                const float depth = BoltOcclusionDepth(d[i], s.weights[i]);
                if (s.boltNear[j]) {
                    nearDepth += depth;
                } else {
                    farDepth += depth;
                }
            }
            g = BoltLightFromDepths(P_, s.bolt, K_.k, nearDepth, farDepth);
        }
        // The glow is integrated whenever lightning is on, with g at zero when no bolt glows.
        IntegrateBoltGlow(m, s.sigma, s.ds, g);
    }
    // Scattering is added only for lit points, then the march moves on by ds to its next pass.
    if (s.lit) IntegrateLitSample(m, s.sigma, s.ds);
    m.t += s.ds;
    ++m.iteration;
    s.step = MarchStep::kNext;
}

void LaneRow::Consume(Slot& s) {
    // This slot's densities, in the order it posted them.
    const float* d = requests_->out + s.first;
    CloudMarch& m = s.m;
    const Wait wait = s.wait;
    // Cleared before dispatch, so a later pass that posts nothing leaves the slot waiting for
    // nothing.
    s.wait = Wait::kNothing;
    switch (wait) {
        case Wait::kNothing:
            break;
        case Wait::kShaftSteps: {
            int i = 0;
            for (int k = 0; k < s.shaftPlanned; ++k) {
                const ShaftStep& st = s.shaftSteps[k];
                float sum = 0.0f;
                if (st.shadowed) {
                    for (int j = 0; j < kShaftSunSamples; ++j, ++i) sum += ShaftSunDepth(st, d[i]);
                }
                EndShaftStep(record_.shafts, s.shaft, st, K_.k, sum);
            }
            break;
        }
        case Wait::kRainStep:
            // The rain step is resolved from its single density, then the next rain step is
            // allowed.
            EndRainStep(P_, record_.rain, s.rainStep, s.rainPoint, s.rainAlt, d[0], s.rain);
            ++s.rainNext;
            break;
        case Wait::kCoarse:
            CoarseSampleResult(s.v, m, d[0]);
            ++m.iteration;
            break;
        case Wait::kFine:
            s.d = d[0];
            // An empty point goes on to the next pass; otherwise a known earlier empty position
            // (lastEmpty >= 0) sets up a bisection, and without one the point is treated as dense
            // directly.
            if (FineSampleEmpty(m, s.d, s.ds)) {
                ++m.iteration;
            } else if (m.lastEmpty >= 0.0f) {
                s.bisection = 0;
                s.step = MarchStep::kBisect;
            } else {
                s.step = MarchStep::kDense;
            }
            break;
        case Wait::kBisection:
            BisectionResult(m, s.mid, d[0], s.d);
            // After kBisectionSteps midpoints, EndBisection settles the point and the sample
            // proceeds as dense.
            if (++s.bisection == kBisectionSteps) {
                EndBisection(s.v, m, s.d, s.p, s.a);
                s.step = MarchStep::kDense;
            }
            break;
        case Wait::kLight:
            EndLight(s, d);
            break;
    }
}

}  // namespace

CloudLaneRecord MakeCloudLaneRecord(const HSCloudParams& P) {
    CloudLaneRecord r;
    r.P = P;
    r.K = MakeCloudShadingConstants(P);
    r.fields = MakeCloudFieldConstants(P);
    r.shafts = MakeShaftConstants(P);
    r.rain = MakeRainConstants(P);
    // Offset index j * 3 + R - 1; for example, j = 1 and R = 2 gives 4.
    for (int j = 0; j < 4; ++j) {
        for (int R = 1; R <= 3; ++R) r.stormShadowOffsets[j * 3 + R - 1] = StormShadowOffset(j, R);
    }
    // Lanes are allowed only when the light steps and samples per axis fit the fixed arrays, and
    // when width times the largest sample count fits an int.
    r.lanes = P.lightSteps <= kLaneMaxLightSteps && P.samplesPerAxis <= kLaneMaxSamplesPerAxis &&
              P.width <= INT32_MAX / (kLaneMaxSamplesPerAxis * kLaneMaxSamplesPerAxis);
    return r;
}

void RenderCloudRowLanes(const CloudLaneRecord& record, float* buffer, int row,
                         DensityEvaluator evaluate) {
    // Records that fail the lane limits go straight to the scalar loop.
    if (record.lanes) {
        // The row's working memory is allocated before any texel is written; without it the
        // scalar loop, which needs none, renders the row.
        try {
            LaneRow(record, row, evaluate).Render(buffer);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    // Used both for records without lanes and when the lane path's allocation throws bad_alloc.
    RenderCloudRowScalar(record.P, buffer, row);
}

}  // namespace helio
