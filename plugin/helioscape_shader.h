// The sky shader's node data: parameter defaults, render preparation with a cache of up to three
// rendered images (one per render time), the lock-free colour output, the export buttons and
// the version label. RunParallel is the ParallelForFn of every render of the plug-in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
// only when no slot names it. Readers pay one store and one load, and never wait. There is a
// slot for every thread that samples: slots come in blocks of kReaderSlotsPerBlock, a block is
// added when all are taken, and a thread's slot is reused after the thread ends.
inline constexpr int32_t kReaderSlotsPerBlock = 256;

// The readers of one node that have no slot (a thread whose slot block could not be
// allocated): they count themselves in one of two phases. Each publication switches the phase
// and waits until the readers of the old phase have left, which takes at most one SampleColor
// of each of them however many threads keep sampling.
struct UnslottedReaders {
    std::atomic<uint32_t> phase{0};
    std::atomic<int32_t> count[2] = {};
};

class TableReaders {
  public:
    // The published table, held for this thread until Leave; null when none is published.
    // Leave takes the phase that Enter wrote (-1 for a reader with a slot).
    static const ImageTable* Enter(const std::atomic<const ImageTable*>& published,
                                   UnslottedReaders& unslotted, int32_t& phase) noexcept;
    static void Leave(UnslottedReaders& unslotted, int32_t phase) noexcept;
    // True while some reader's slot names table; a table that was unpublished before the call
    // and is not named is no longer read by any reader with a slot.
    static bool Announced(const ImageTable* table) noexcept;
    // Called after each store to the published pointer: returns once every reader without a
    // slot that may have loaded a table unpublished by the store before the last one has left.
    static void DrainUnslotted(UnslottedReaders& unslotted) noexcept;
    // Returns once no slot names table.
    static void WaitUntilUnused(const ImageTable* table) noexcept;
    // Slots that exist in the process (a multiple of kReaderSlotsPerBlock).
    static int32_t SlotCount() noexcept;
    // Gives back the calling thread's slot: it reads without one for the rest of its life, as
    // a thread does whose slot block could not be allocated. For tests only.
    static void ReadWithoutSlotForTest() noexcept;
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

    // The published table held for the calling thread, as SampleColor holds it: lock-free, and
    // the table stays alive until the read ends, however many publications come in between.
    class TableRead {
      public:
        explicit TableRead(HelioscapeShader& shader) noexcept;
        ~TableRead();
        TableRead(const TableRead&) = delete;
        TableRead& operator=(const TableRead&) = delete;
        const ImageTable* Table() const noexcept { return table_; }

      private:
        UnslottedReaders& unslotted_;
        int32_t phase_ = -1;
        const ImageTable* table_ = nullptr;
    };

    // Tables that left the cache while a reader still held them, not yet freed.
    size_t HeldRetiredTables() noexcept;

  private:
    int32_t PrepareRenderLocked(const SkySettings& settings);
    void Publish(std::shared_ptr<const ImageTable> table);

    std::mutex cacheMutex;
    std::shared_ptr<const ImageTable> currentTable;
    std::shared_ptr<const ImageTable> previousTable;
    std::atomic<const ImageTable*> publishedTable{nullptr};
    UnslottedReaders unslottedReaders;
    // Tables older than previousTable that a reader still announced when they were retired;
    // freed by a later publication once no reader names them.
    std::vector<std::shared_ptr<const ImageTable>> retiredTables;
};

// A new shader object in a zero-filled block from the host's allocator, or null.
NodeData* AllocShader();

// body(i) once for every i in [0, count) on the host's job system, granularity 16.
void RunParallel(int count, const ParallelBody& body);

// The ParallelForFn holding RunParallel.
ParallelForFn HostParallelForFn();

}  // namespace helio
