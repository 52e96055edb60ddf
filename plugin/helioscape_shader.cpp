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

constexpr int kReaderSlotCount = 256;  // threads beyond this share one counted overflow
constexpr size_t kCacheLine = 64;      // bytes; one slot per line, so readers do not contend

struct alignas(kCacheLine) ReaderSlot {
    std::atomic<const ImageTable*> table{nullptr};
    std::atomic<bool> owned{false};
};

ReaderSlot readerSlots[kReaderSlotCount];
// Readers without a slot of their own; the writer waits until none is inside a sample.
std::atomic<int32_t> overflowReaders{0};

// A thread's claim on one slot, given back when the thread ends.
struct SlotClaim {
    ReaderSlot* slot = nullptr;
    SlotClaim() {
        for (ReaderSlot& s : readerSlots) {
            bool expected = false;
            if (!s.owned.load(std::memory_order_relaxed) &&
                s.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                return;
            }
        }
    }
    ~SlotClaim() {
        if (slot == nullptr) return;
        slot->table.store(nullptr, std::memory_order_release);
        slot->owned.store(false, std::memory_order_release);
    }
};

// The claim is made on a thread's first sample; later samples read a plain thread-local
// pointer without the guard of a thread-local object.
thread_local ReaderSlot* threadSlot = nullptr;
thread_local bool threadClaimed = false;

ReaderSlot* ThisThreadSlot() noexcept {
    if (threadSlot != nullptr) return threadSlot;
    if (!threadClaimed) {
        threadClaimed = true;
        thread_local SlotClaim claim;
        threadSlot = claim.slot;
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

const ImageTable* TableReaders::Enter(const std::atomic<const ImageTable*>& published) noexcept {
    ReaderSlot* slot = ThisThreadSlot();
    if (slot == nullptr) {
        overflowReaders.fetch_add(1, std::memory_order_seq_cst);
        return published.load(std::memory_order_seq_cst);
    }
    const ImageTable* table = published.load(std::memory_order_acquire);
    for (;;) {
        slot->table.store(table, std::memory_order_seq_cst);
        const ImageTable* again = published.load(std::memory_order_seq_cst);
        if (again == table) return table;
        table = again;  // replaced in between: announce the new one
    }
}

void TableReaders::Leave() noexcept {
    ReaderSlot* slot = ThisThreadSlot();
    if (slot == nullptr) {
        overflowReaders.fetch_sub(1, std::memory_order_release);
        return;
    }
    slot->table.store(nullptr, std::memory_order_release);
}

void TableReaders::WaitUntilUnused(const ImageTable* table) noexcept {
    if (table == nullptr) return;
    for (ReaderSlot& s : readerSlots) {
        while (s.table.load(std::memory_order_seq_cst) == table) std::this_thread::yield();
    }
    while (overflowReaders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// ---- the shader ----

HelioscapeShader::~HelioscapeShader() {
    publishedTable.store(nullptr, std::memory_order_seq_cst);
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
    std::shared_ptr<const ImageTable> retired = std::move(previousTable);
    previousTable = std::move(currentTable);
    currentTable = std::move(table);
    publishedTable.store(currentTable.get(), std::memory_order_seq_cst);
    // The retired table left publication one call ago; a sample that loaded it then may still
    // be running.
    TableReaders::WaitUntilUnused(retired.get());
}

void HelioscapeShader::ReleaseRender(HostNode*) noexcept {}

HostVector HelioscapeShader::SampleColor(HostNode*, const ColorSample& sample) noexcept {
    const ImageTable* table = TableReaders::Enter(publishedTable);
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
    TableReaders::Leave();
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
