// The sky shader's node data: parameter defaults, render preparation with a cache of up to three
// rendered images (one per render time), the lock-free colour output, the export buttons and
// the version label. RunParallel is the ParallelForFn of every render of the plug-in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "host/sdk/node_data.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

inline constexpr int32_t kImageTableSize = 3;
inline constexpr double kSampleTimeTolerance =
    1e-6;  // s, a sample matches an entry closer than this
inline constexpr int32_t kParallelGranularity = 16;

// The image cache of one node; never changed once published. Entry 0 is the newest.
struct ImageTable {
    int32_t entryCount = 0;
    double entryTime[kImageTableSize] = {0.0, 0.0, 0.0};  // s
    SkySettings entrySettings[kImageTableSize];
    std::shared_ptr<const SkyImage> entryImage[kImageTableSize];
};

// A retired table may still be read by a SampleColor that loaded its address before it was
// replaced. Each reading thread announces the table it reads in a slot of its own (a hazard
// pointer) and checks that the table is still published after announcing it; a table is freed
// only when no slot names it. Readers pay one store and one load, and never wait; the writer
// waits only for the readers that are inside a sample of exactly that table.
class TableReaders {
  public:
    // The published table, announced for this thread until Leave; null when none is published.
    static const ImageTable* Enter(const std::atomic<const ImageTable*>& published) noexcept;
    static void Leave() noexcept;
    // Returns once no reader announces table; the caller has already unpublished it.
    static void WaitUntilUnused(const ImageTable* table) noexcept;
};

class HelioscapeShader : public ShaderData {
  public:
    HelioscapeShader() = default;
    ~HelioscapeShader() override;

    bool InitShaderDefaults(HostNode* node) noexcept override;
    bool HandleMessage(HostNode* node, int32_t messageType, void* data) noexcept override;
    bool BuildDescription(HostNode* node, HostDescription* description,
                          int32_t& flags) noexcept override;
    int32_t PrepareRender(HostNode* node, const RenderPassInfo& pass) noexcept override;
    void ReleaseRender(HostNode* node) noexcept override;
    HostVector SampleColor(HostNode* node, const ColorSample& sample) noexcept override;

    // The published table, for tests and the host's inspection; stays valid until the next
    // two PrepareRender calls.
    const ImageTable* PublishedTable() const noexcept {
        return publishedTable.load(std::memory_order_acquire);
    }

  private:
    int32_t PrepareRenderLocked(const SkySettings& settings);
    void Publish(std::shared_ptr<const ImageTable> table);

    std::mutex cacheMutex;
    std::shared_ptr<const ImageTable> currentTable;
    std::shared_ptr<const ImageTable> previousTable;
    std::atomic<const ImageTable*> publishedTable{nullptr};
};

// A new shader object in a zero-filled block from the host's allocator, or null.
NodeData* AllocShader();

// body(i) once for every i in [0, count) on the host's job system, granularity 16.
void RunParallel(int count, const ParallelBody& body);

// The ParallelForFn holding RunParallel.
ParallelForFn HostParallelForFn();

}  // namespace helio
