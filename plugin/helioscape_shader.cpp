#include "plugin/helioscape_shader.h"

#include <cmath>
#include <new>
#include <thread>

#include "host/sdk/host_ops.h"
#include "model/render.h"
#include "model/sky_image_io.h"
#include "plugin/hdr_export.h"
#include "plugin/shader_parameters.h"

namespace helio {
namespace {

// ---- the readers' announcement slots ----

constexpr size_t kCacheLine = 64;  // bytes; one slot per line, so readers do not contend

struct alignas(kCacheLine) ReaderSlot {
    std::atomic<const ImageTable*> table{nullptr};
    std::atomic<bool> owned{false};
};

// Blocks are linked as they are added and never freed: a writer may be scanning one at any
// time, and a slot given back is claimed again by the next new thread.
struct SlotBlock {
    ReaderSlot slots[kReaderSlotsPerBlock];
    std::atomic<SlotBlock*> next{nullptr};
};

SlotBlock firstBlock;
std::atomic<int32_t> slotBlockCount{1};

ReaderSlot* ClaimIn(SlotBlock& block) noexcept {
    for (ReaderSlot& s : block.slots) {
        bool expected = false;
        if (!s.owned.load(std::memory_order_relaxed) &&
            s.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return &s;
        }
    }
    return nullptr;
}

// A free slot, in a new block when every slot is taken; null only when no block can be
// allocated.
ReaderSlot* ClaimSlot() noexcept {
    SlotBlock* block = &firstBlock;
    SlotBlock* fresh = nullptr;  // allocated for appending, its first slot already taken
    for (;;) {
        if (ReaderSlot* s = ClaimIn(*block)) {
            delete fresh;
            return s;
        }
        SlotBlock* next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            if (fresh == nullptr) {
                fresh = new (std::nothrow) SlotBlock;
                if (fresh == nullptr) return nullptr;
                fresh->slots[0].owned.store(true, std::memory_order_relaxed);
            }
            if (block->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                slotBlockCount.fetch_add(1, std::memory_order_relaxed);
                return &fresh->slots[0];
            }
            // Another thread appended a block first: next is that block.
        }
        block = next;
    }
}

template <typename Fn>
void ForEachSlot(Fn&& fn) noexcept {
    for (SlotBlock* b = &firstBlock; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        for (ReaderSlot& s : b->slots) fn(s);
    }
}

// A thread's claim on one slot, given back when the thread ends.
struct SlotClaim {
    ReaderSlot* slot = ClaimSlot();
    SlotClaim() = default;
    SlotClaim(const SlotClaim&) = delete;
    SlotClaim& operator=(const SlotClaim&) = delete;
    ~SlotClaim() { Release(); }
    void Release() noexcept {
        if (slot == nullptr) return;
        slot->table.store(nullptr, std::memory_order_release);
        slot->owned.store(false, std::memory_order_release);
        slot = nullptr;
    }
};

// The claim is made on a thread's first sample; later samples read a plain thread-local
// pointer without the guard of a thread-local object.
thread_local ReaderSlot* threadSlot = nullptr;
thread_local bool threadClaimed = false;

SlotClaim& ThisThreadClaim() noexcept {
    thread_local SlotClaim claim;
    return claim;
}

ReaderSlot* ThisThreadSlot() noexcept {
    if (threadSlot != nullptr) return threadSlot;
    if (!threadClaimed) {
        threadClaimed = true;
        threadSlot = ThisThreadClaim().slot;
    }
    return threadSlot;
}

// Carries one parallel loop body through the host's C callback.
void RunBodyAt(const ParallelBody& body, int32_t index) {
    body(static_cast<int>(index));
}

bool Usable(const SkyImage* image) {
    return image != nullptr && image->width > 0 && image->height > 0;
}

}  // namespace

// ---- TableReaders ----

const ImageTable* TableReaders::Enter(const std::atomic<const ImageTable*>& published,
                                      UnslottedReaders& unslotted, int32_t& phase) noexcept {
    ReaderSlot* slot = ThisThreadSlot();
    if (slot == nullptr) {
        phase = static_cast<int32_t>(unslotted.phase.load(std::memory_order_seq_cst) & 1u);
        unslotted.count[phase].fetch_add(1, std::memory_order_seq_cst);
        return published.load(std::memory_order_seq_cst);
    }
    phase = -1;
    const ImageTable* table = published.load(std::memory_order_acquire);
    for (;;) {
        slot->table.store(table, std::memory_order_seq_cst);
        const ImageTable* again = published.load(std::memory_order_seq_cst);
        if (again == table) return table;
        table = again;  // replaced in between: announce the new one
    }
}

void TableReaders::Leave(UnslottedReaders& unslotted, int32_t phase) noexcept {
    if (phase >= 0) {
        unslotted.count[phase].fetch_sub(1, std::memory_order_release);
        return;
    }
    threadSlot->table.store(nullptr, std::memory_order_release);
}

bool TableReaders::Announced(const ImageTable* table) noexcept {
    if (table == nullptr) return false;
    bool named = false;
    ForEachSlot([&](const ReaderSlot& s) {
        if (s.table.load(std::memory_order_seq_cst) == table) named = true;
    });
    return named;
}

// A reader without a slot counts itself in the phase it read, then loads the published pointer.
// A switch after each store, with a wait until the old phase is empty, leaves no such reader
// holding a table unpublished by the store before: a reader counted too late for one wait is
// in the phase that the next wait drains.
void TableReaders::DrainUnslotted(UnslottedReaders& unslotted) noexcept {
    const uint32_t old = unslotted.phase.fetch_add(1, std::memory_order_seq_cst) & 1u;
    while (unslotted.count[old].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void TableReaders::WaitUntilUnused(const ImageTable* table) noexcept {
    while (Announced(table)) std::this_thread::yield();
}

int32_t TableReaders::SlotCount() noexcept {
    return slotBlockCount.load(std::memory_order_relaxed) * kReaderSlotsPerBlock;
}

void TableReaders::ReadWithoutSlotForTest() noexcept {
    threadClaimed = true;
    threadSlot = nullptr;
    ThisThreadClaim().Release();
}

HelioscapeShader::TableRead::TableRead(HelioscapeShader& shader) noexcept
    : unslotted_(shader.unslottedReaders) {
    table_ = TableReaders::Enter(shader.publishedTable, unslotted_, phase_);
}

HelioscapeShader::TableRead::~TableRead() {
    TableReaders::Leave(unslotted_, phase_);
}

// ---- the shader ----

HelioscapeShader::~HelioscapeShader() {
    publishedTable.store(nullptr, std::memory_order_seq_cst);
    // Twice: the current table was published one store before this one.
    TableReaders::DrainUnslotted(unslottedReaders);
    TableReaders::DrainUnslotted(unslottedReaders);
    for (const auto& table : retiredTables) TableReaders::WaitUntilUnused(table.get());
    retiredTables.clear();
    TableReaders::WaitUntilUnused(previousTable.get());
    previousTable.reset();
    TableReaders::WaitUntilUnused(currentTable.get());
    currentTable.reset();
}

bool HelioscapeShader::InitShaderDefaults(HostNode* node) noexcept {
    try {
        return WriteParameterDefaults(GetNodeContainer(node));
    } catch (...) {
        return false;
    }
}

bool HelioscapeShader::HandleMessage(HostNode* node, int32_t messageType, void* data) noexcept {
    if (messageType != HOST_MSG_PANEL_BUTTON || data == nullptr) {
        return ShaderData::HandleMessage(node, messageType, data);
    }
    const int32_t id = static_cast<const PanelButtonData*>(data)->id.LevelId(0);
    try {
        switch (id) {
            case HELIOSCAPE_EXPORT_FRAME:
                ExportCurrentFrame(node);
                return true;
            case HELIOSCAPE_EXPORT_RANGE:
                ExportFrameRange(node);
                return true;
            case HELIOSCAPE_WEB_LINK:
                OpenWebPage(ConstString(kWebAddress));
                return true;
            default:
                break;
        }
    } catch (...) {
        // The export contains its own failures; nothing may reach the host.
        return true;
    }
    return ShaderData::HandleMessage(node, messageType, data);
}

bool HelioscapeShader::BuildDescription(HostNode* node, HostDescription* description,
                                        int32_t& flags) noexcept {
    try {
        if (!BuildVersionDescription(node, description, flags)) return false;
    } catch (...) {
        return false;
    }
    return ShaderData::BuildDescription(node, description, flags);
}

int32_t HelioscapeShader::PrepareRender(HostNode* node, const RenderPassInfo& pass) noexcept {
    const HostContainer* container = GetNodeContainer(node);
    if (container == nullptr) return INITRENDERRESULT_UNKNOWNERROR;
    const HostTime& time = pass.renderTime;
    const double t = time.denominator != 0.0 ? time.numerator / time.denominator : 0.0;
    try {
        // Read before the lock: a slow map load never holds the cache mutex.
        const SkySettings settings = ReadSkySettings(container, t);
        std::lock_guard lock(cacheMutex);
        return PrepareRenderLocked(settings);
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(cacheMutex);
        return currentTable ? INITRENDERRESULT_OK : INITRENDERRESULT_OUTOFMEMORY;
    } catch (...) {
        return INITRENDERRESULT_UNKNOWNERROR;
    }
}

int32_t HelioscapeShader::PrepareRenderLocked(const SkySettings& settings) {
    if (currentTable) {
        for (int32_t i = 0; i < currentTable->entryCount; ++i) {
            if (SkySettingsEqual(currentTable->entrySettings[i], settings)) {
                return INITRENDERRESULT_OK;
            }
        }
    }
    auto image = std::make_shared<SkyImage>();
    if (!RenderSkyImage(settings, *image, HostParallelForFn())) {
        return currentTable ? INITRENDERRESULT_OK : INITRENDERRESULT_OUTOFMEMORY;
    }
    auto table = std::make_shared<ImageTable>();
    table->entryTime[0] = settings.time;
    table->entrySettings[0] = settings;
    table->entryImage[0] = std::move(image);
    table->entryCount = 1;
    if (currentTable) {
        for (int32_t i = 0; i < currentTable->entryCount && table->entryCount < kImageTableSize;
             ++i) {
            if (currentTable->entryTime[i] == settings.time) continue;
            const int32_t k = table->entryCount++;
            table->entryTime[k] = currentTable->entryTime[i];
            table->entrySettings[k] = currentTable->entrySettings[i];
            table->entryImage[k] = currentTable->entryImage[i];
        }
    }
    Publish(std::move(table));
    return INITRENDERRESULT_OK;
}

void HelioscapeShader::Publish(std::shared_ptr<const ImageTable> table) {
    retiredTables.reserve(retiredTables.size() + 1);  // the only step that can throw
    std::shared_ptr<const ImageTable> retired = std::move(previousTable);
    previousTable = std::move(currentTable);
    currentTable = std::move(table);
    publishedTable.store(currentTable.get(), std::memory_order_seq_cst);
    TableReaders::DrainUnslotted(unslottedReaders);
    // The retired table left publication one call ago. A sample that loaded it then and is
    // still running (a render thread descheduled in the middle of one) keeps it: it is freed
    // by a later publication, and this render never waits for that thread.
    if (retired) retiredTables.push_back(std::move(retired));
    std::erase_if(retiredTables, [](const auto& t) { return !TableReaders::Announced(t.get()); });
}

size_t HelioscapeShader::HeldRetiredTables() noexcept {
    std::lock_guard lock(cacheMutex);
    return retiredTables.size();
}

void HelioscapeShader::ReleaseRender(HostNode*) noexcept {}

HostVector HelioscapeShader::SampleColor(HostNode*, const ColorSample& sample) noexcept {
    const TableRead read(*this);
    const ImageTable* table = read.Table();
    HostVector color;
    if (table != nullptr && table->entryCount > 0) {
        int32_t pick = 0;
        for (int32_t i = 0; i < table->entryCount; ++i) {
            if (std::fabs(table->entryTime[i] - sample.time) < kSampleTimeTolerance) {
                pick = i;
                break;
            }
        }
        const SkyImage* image = table->entryImage[pick].get();
        if (Usable(image)) {
            const Vec3 c = SampleSkyImage(*image, sample.u, sample.v);
            color = {c.x, c.y, c.z};
        }
    }
    return color;
}

NodeData* AllocShader() {
    void* block = AllocClear(static_cast<int64_t>(sizeof(HelioscapeShader)));
    if (block == nullptr) return nullptr;
    try {
        return new (block) HelioscapeShader();
    } catch (...) {
        Free(block);
        return nullptr;
    }
}

void RunParallel(int count, const ParallelBody& body) {
    if (count <= 0) return;
    HostParallelFor(count, kParallelGranularity, [&body](int32_t i) { RunBodyAt(body, i); });
}

ParallelForFn HostParallelForFn() {
    return [](int count, const ParallelBody& body) { RunParallel(count, body); };
}

}  // namespace helio
