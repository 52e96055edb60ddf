#include "plugin/moon_star_maps.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "host/sdk/host_ops.h"
#include "plugin/message_language.h"

namespace helio {
namespace {

// Rec. 709 luminance weights.
constexpr double kLumaRed = 0.2126;
constexpr double kLumaGreen = 0.7152;
constexpr double kLumaBlue = 0.0722;
constexpr int32_t kReductionGranularity = 16;  // rows per job of the host's parallel loop
constexpr double kNanosecondsPerMillisecond = 1.0e6;
// The star reader interpolates between two rows, the moon reader needs one; no map handed out
// has fewer.
constexpr int32_t kMinUsableMapRows = 2;

// Process-wide from module load to unload.
std::mutex moonMapMutex;
MapCache moonMapCache;
std::mutex starMapMutex;
MapCache starMapCache;

// Frees the host bitmap on every exit of the load, exceptional ones included.
class BitmapHolder {
  public:
    BitmapHolder() : bitmap_(AllocBitmap()) {}
    ~BitmapHolder() { FreeBitmap(bitmap_); }
    BitmapHolder(const BitmapHolder&) = delete;
    BitmapHolder& operator=(const BitmapHolder&) = delete;
    HostBitmap* Get() const { return bitmap_; }

  private:
    HostBitmap* bitmap_;
};

// A texel is a radiance: NaN, an infinity or a negative value would spread through the
// reductions and the mean into the whole sky, so each counts as black.
float UsableTexel(float value) {
    return value >= 0.0f && value <= std::numeric_limits<float>::max() ? value : 0.0f;
}

void WriteLine(const HostString& text) {
    ConsoleWrite(text, TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
}

HostString Text(const char* english, const char* german) {
    return ConstString(UseEnglish() ? english : german);
}

HostString NoMemoryReason() {
    return Text("not enough memory for the map", "nicht genug Speicher für die Karte");
}

// The host's result of a bitmap load, worded for the user. The host answers OUTOFMEMORY both
// for an image larger than it affords and for an allocation that failed.
HostString BitmapResultReason(int32_t result) {
    switch (result) {
        case IMAGERESULT_NOTEXISTING:
            return Text("file not found", "Datei nicht gefunden");
        case IMAGERESULT_WRONGTYPE:
            return Text("not an image format the host reads",
                        "kein Bildformat, das der Host liest");
        case IMAGERESULT_OUTOFMEMORY:
            return Text("too large for the host's memory", "zu groß für den Speicher des Hosts");
        case IMAGERESULT_FILEERROR:
            return Text("the file cannot be read", "die Datei kann nicht gelesen werden");
        case IMAGERESULT_FILESTRUCTURE:
            return Text("damaged or cut short", "beschädigt oder abgeschnitten");
        default:
            return FormatText(Text("the host reports error @", "der Host meldet Fehler @"),
                              {IntToText(result)});
    }
}

// cos-latitude weighted mean luminance; rows are summed left to right in double.
double MeanLuminance(const StarMap& map) {
    double weighted = 0.0;
    double weights = 0.0;
    const size_t rowFloats = static_cast<size_t>(map.width) * 3;
    for (int32_t j = 0; j < map.height; ++j) {
        const double latitudeCos =
            std::cos((0.5 - (j + 0.5) / static_cast<double>(map.height)) * kPi);
        const float* row = map.pixels.data() + static_cast<size_t>(j) * rowFloats;
        double rowSum = 0.0;
        for (int32_t x = 0; x < map.width; ++x) {
            rowSum +=
                kLumaRed * row[3 * x] + kLumaGreen * row[3 * x + 1] + kLumaBlue * row[3 * x + 2];
        }
        weighted += rowSum * latitudeCos;
        weights += map.width * latitudeCos;
    }
    return weights > 0.0 ? weighted / weights : 1.0;
}

std::shared_ptr<const StarMap> CachedMap(const HostFilename& file, MapCache& cache, bool isMoon) {
    const HostString path = FilenameToString(file);
    if (StringCompare(path, cache.mapPath) != 0) {
        cache = MapCache{};
        cache.mapPath = path;
        HostString reason;
        if (!LoadSkyMap(file, cache, isMoon, reason)) {
            cache.loadFailed = true;
            const char* pattern =
                UseEnglish() ? (isMoon ? "Helioscape: moon map could not be loaded: @"
                                       : "Helioscape: star map could not be loaded: @")
                             : (isMoon ? "Helioscape: Mondkarte konnte nicht geladen werden: @"
                                       : "Helioscape: Sternkarte konnte nicht geladen werden: @");
            WriteLine(FormatText(ConstString(pattern), {path}));
            WriteLine(FormatText(Text("Helioscape: reason: @", "Helioscape: Grund: @"), {reason}));
        }
    }
    if (cache.loadFailed) return nullptr;
    return cache.fullMap;
}

}  // namespace

bool LoadSkyMap(const HostFilename& file, MapCache& cache, bool isMoon, HostString& reason) {
    const auto t0 = std::chrono::steady_clock::now();
    BitmapHolder bitmap;
    if (bitmap.Get() == nullptr) {
        reason = NoMemoryReason();
        return false;
    }
    const int32_t result = LoadBitmapFile(bitmap.Get(), file, -1);
    if (result != IMAGERESULT_OK) {
        reason = BitmapResultReason(result);
        return false;
    }
    int32_t w = 0;
    int32_t h = 0;
    GetBitmapSize(bitmap.Get(), w, h);
    if (w < kMinSkyMapWidth || h < kMinSkyMapHeight) {
        reason = FormatText(
            Text("@ x @ is smaller than the least size @ x @",
                 "@ x @ ist kleiner als die Mindestgröße @ x @"),
            {IntToText(w), IntToText(h), IntToText(kMinSkyMapWidth), IntToText(kMinSkyMapHeight)});
        return false;
    }

    int64_t e = 1;
    while (w / e > kMaxSkyMapWidth) e *= 2;
    auto map = std::make_shared<StarMap>();
    map->width = static_cast<int32_t>(w / e);
    map->height = static_cast<int32_t>(h / e);
    // Only an image more than 262,144 texels wide and short can lose its rows to the width
    // reduction; such a map cannot be read.
    if (map->height < kMinUsableMapRows) {
        reason = FormatText(
            Text("@ x @ is too wide for its height: reduced to @ wide it keeps "
                 "fewer than @ rows",
                 "@ x @ ist zu breit für seine Höhe: auf @ Breite verkleinert "
                 "bleiben weniger als @ Zeilen"),
            {IntToText(w), IntToText(h), IntToText(map->width), IntToText(kMinUsableMapRows)});
        return false;
    }
    const size_t texels = static_cast<size_t>(map->width) * static_cast<size_t>(map->height);
    try {
        map->pixels.assign(texels * 3, 0.0f);
    } catch (const std::bad_alloc&) {
        reason = NoMemoryReason();
        return false;
    }

    // Out of memory here leaves the caller as an exception; the path stays without a map.
    std::vector<float> row(static_cast<size_t>(w) * 3, 0.0f);
    const size_t mapRowFloats = static_cast<size_t>(map->width) * 3;
    // The e x e source texels of a texel are summed in double, which no float texel can
    // overflow, and stored as their mean once the texel's last source row is in.
    std::vector<double> sums(e > 1 ? mapRowFloats : 0, 0.0);
    const double t = 1.0 / static_cast<double>(e * e);
    const int64_t sourceRows = e * map->height;
    for (int64_t i = 0; i < sourceRows; ++i) {
        // A row the host cannot deliver would leave black texels reported as a loaded map.
        if (!ReadBitmapRow(bitmap.Get(), 0, static_cast<int32_t>(i), w, row.data(), COLORMODE_RGBf,
                           PIXELCNT_NONE)) {
            reason = FormatText(
                Text("the host could not deliver row @", "der Host konnte Zeile @ nicht liefern"),
                {IntToText(i)});
            return false;
        }
        float* texel = map->pixels.data() + static_cast<size_t>(i / e) * mapRowFloats;
        if (e == 1) {
            for (size_t k = 0; k < mapRowFloats; ++k) texel[k] = UsableTexel(row[k]);
            continue;
        }
        const size_t usedFloats = mapRowFloats * static_cast<size_t>(e);
        for (size_t k = 0; k < usedFloats; ++k) row[k] = UsableTexel(row[k]);
        // Source columns left to right into their texels.
        const float* source = row.data();
        for (size_t x = 0; x < mapRowFloats; x += 3) {
            double r = sums[x];
            double g = sums[x + 1];
            double b = sums[x + 2];
            for (int64_t k = 0; k < e; ++k, source += 3) {
                r += source[0];
                g += source[1];
                b += source[2];
            }
            sums[x] = r;
            sums[x + 1] = g;
            sums[x + 2] = b;
        }
        if ((i + 1) % e == 0) {
            for (size_t k = 0; k < mapRowFloats; ++k) {
                texel[k] = static_cast<float>(sums[k] * t);
                sums[k] = 0.0;
            }
        }
    }
    map->meanLuminance = MeanLuminance(*map);
    cache.fullMap = map;

    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto ms =
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                             kNanosecondsPerMillisecond);
    const bool english = UseEnglish();
    const char* name =
        english ? (isMoon ? "moon map" : "star map") : (isMoon ? "Mondkarte" : "Sternkarte");
    const char* pattern = english ? "Helioscape: @ loaded (@ x @, reduced to @ x @) in @ ms"
                                  : "Helioscape: @ geladen (@ x @, verkleinert auf @ x @) in @ ms";
    WriteLine(FormatText(ConstString(pattern),
                         {ConstString(name), IntToText(w), IntToText(h), IntToText(map->width),
                          IntToText(map->height), IntToText(ms)}));
    return true;
}

void ReduceStarMapRow(const StarMapReduction& reduction, int32_t row) {
    const StarMap& source = *reduction.source;
    StarMap& target = *reduction.target;
    const int32_t f = reduction.factor;
    const size_t sourceRowFloats = static_cast<size_t>(source.width) * 3;
    float* out = target.pixels.data() + static_cast<size_t>(row) * target.width * 3;
    for (int32_t x = 0; x < target.width; ++x) {
        // In double: f x f texels near the float maximum cannot overflow.
        double sum[3] = {0.0, 0.0, 0.0};
        for (int32_t dy = 0; dy < f; ++dy) {
            const float* sourceRow =
                source.pixels.data() + static_cast<size_t>(f * row + dy) * sourceRowFloats;
            for (int32_t dx = 0; dx < f; ++dx) {
                const float* texel = sourceRow + static_cast<size_t>(f * x + dx) * 3;
                sum[0] += texel[0];
                sum[1] += texel[1];
                sum[2] += texel[2];
            }
        }
        out[3 * x] = static_cast<float>(sum[0] * reduction.weight);
        out[3 * x + 1] = static_cast<float>(sum[1] * reduction.weight);
        out[3 * x + 2] = static_cast<float>(sum[2] * reduction.weight);
    }
}

std::shared_ptr<const StarMap> GetMoonMap(const HostFilename& file) {
    if (!FilenameIsSet(file)) return nullptr;
    std::lock_guard<std::mutex> lock(moonMapMutex);
    return CachedMap(file, moonMapCache, true);
}

std::shared_ptr<const StarMap> GetStarMap(const HostFilename& file, int32_t skyWidth) {
    if (!FilenameIsSet(file)) return nullptr;
    std::lock_guard<std::mutex> lock(starMapMutex);
    std::shared_ptr<const StarMap> full = CachedMap(file, starMapCache, false);
    if (full == nullptr) return nullptr;

    const int32_t d = full->width;
    if (d / 2 < skyWidth) return full;
    int32_t f = 2;
    // The reduction keeps at least the rows the star reader interpolates between.
    while (d / (2 * f) >= skyWidth && full->height / (2 * f) >= kMinUsableMapRows) f *= 2;
    if (full->height / f < kMinUsableMapRows) return full;
    for (const std::shared_ptr<const StarMap>& reduced : starMapCache.reductions) {
        if (reduced->width == d / f) return reduced;
    }

    auto reduced = std::make_shared<StarMap>();
    reduced->width = d / f;
    reduced->height = full->height / f;
    reduced->meanLuminance = full->meanLuminance;
    reduced->pixels.assign(static_cast<size_t>(reduced->width) * reduced->height * 3, 0.0f);
    const StarMapReduction reduction{full.get(), reduced.get(), f,
                                     static_cast<float>(1.0 / (static_cast<double>(f) * f))};
    HostParallelFor(reduced->height, kReductionGranularity,
                    [&reduction](int32_t r) { ReduceStarMapRow(reduction, r); });
    starMapCache.reductions.push_back(reduced);
    return reduced;
}

void ResetSkyMapCaches() {
    {
        std::lock_guard<std::mutex> lock(moonMapMutex);
        moonMapCache = MapCache{};
    }
    std::lock_guard<std::mutex> lock(starMapMutex);
    starMapCache = MapCache{};
}

}  // namespace helio
