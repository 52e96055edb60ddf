/*
 * Exercises the host's function table built by MakeHostApi by calling every entry through the
 * table, as a plug-in would, and handing the fixture's HostContext pointer back as the first
 * argument of each call. Each test gets a fresh HostContext and table from the HostTable fixture.
 * It then checks results through further table calls or by reading the context's own recording
 * fields, such as statusLog, messageBoxes, changeCount and languageQueries. The tests cover typed
 * parameter containers and their conversions, document tree navigation, scene hook and shader
 * registration with evaluation order, recorded user interface calls, scripted escape polling, the
 * current language and zero-filled allocation.
 */
#include "host/host_api_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "host/host_resource.h"
#include "host/sdk/node_data.h"

namespace standin {
namespace {

class HostTable : public ::testing::Test {
  protected:
    HostContext host{0};
    // The table is built from host during member initialisation, which runs in declaration order,
    // so host must stay declared above api and ctx.
    HostApi api = MakeHostApi(host);
    HostContext* ctx = &host;

    // Reads a string parameter in two calls. The first call, into a 4-byte buffer, only yields the
    // text's length without its terminator, or a negative value when no string is stored under id.
    // The second call gets length + 1 bytes, the extra one landing in the std::string's own
    // terminator slot. For "Himmel über Kiel" the expected length is its 17 UTF-8 bytes, so the
    // string compares equal only if the count is in bytes.
    std::string ReadString(const HostContainer* c, int32_t id) {
        char small[4];
        const int64_t n = api.readStringParam(ctx, c, id, small, sizeof small);
        if (n < 0) return "(absent)";
        std::string text(static_cast<size_t>(n), '\0');
        api.readStringParam(ctx, c, id, text.data(), n + 1);
        return text;
    }
};

// The version must match kHostApiVersion and not fall below HOST_API_MIN_VERSION, tableSize must
// be the byte size of the whole HostApi struct, and context must point back at the fixture's host.
TEST_F(HostTable, FirstValueIsTheApiVersion) {
    EXPECT_EQ(api.apiVersion, kHostApiVersion);
    EXPECT_GE(api.apiVersion, HOST_API_MIN_VERSION);
    EXPECT_EQ(api.tableSize, static_cast<int32_t>(sizeof(HostApi)));
    EXPECT_EQ(api.context, ctx);
}

// Each stored kind read with each getter: numbers convert, other kinds give the fall-back.
TEST_F(HostTable, TypedValuesAndConversions) {
    HostContainer* c = api.allocContainer(ctx);
    api.writeFloatParam(ctx, c, 1, 2.75);
    api.writeInt32Param(ctx, c, 2, -7);
    api.writeBoolParam(ctx, c, 3, 5);
    api.writeVectorParam(ctx, c, 4, HostVector{0.1, 0.2, 0.3});
    api.writeStringParam(ctx, c, 5, "Himmel über Kiel");
    api.writeFilenameParam(ctx, c, 6, "/maps/stars.tif");
    api.writeFloatParam(ctx, c, 7, std::numeric_limits<double>::quiet_NaN());
    api.writeFloatParam(ctx, c, 8, 1e12);

    struct Case {
        int32_t id;
        int32_t type;
        double asFloat;
        int32_t asInt;
        int32_t asBool;
    };
    // Expected readings per stored kind: 2.75 reads as int 2, and a bool written as 5 reads back
    // as 1 from every getter. Vectors and strings give the -1 fall-back to every number getter,
    // and id 9 was never written, so it reports VALUETYPE_NONE. 1e12 is beyond int32, so the int
    // getter falls back to -1 while the bool getter still gives 1.
    for (const Case k : {Case{1, VALUETYPE_FLOAT, 2.75, 2, 1}, Case{2, VALUETYPE_INT32, -7, -7, 1},
                         Case{3, VALUETYPE_BOOL, 1, 1, 1}, Case{4, VALUETYPE_VECTOR, -1, -1, -1},
                         Case{5, VALUETYPE_STRING, -1, -1, -1}, Case{9, VALUETYPE_NONE, -1, -1, -1},
                         Case{8, VALUETYPE_FLOAT, 1e12, -1, 1}}) {
        EXPECT_EQ(api.paramValueType(ctx, api.findParamValue(ctx, c, k.id)), k.type) << k.id;
        EXPECT_EQ(api.readFloatParam(ctx, c, k.id, -1.0), k.asFloat) << k.id;
        EXPECT_EQ(api.readInt32Param(ctx, c, k.id, -1), k.asInt) << k.id;
        EXPECT_EQ(api.readBoolParam(ctx, c, k.id, -1), k.asBool) << k.id;
    }
    // NaN stays NaN as a float and the int getter returns its fall-back 11; the bool getter is
    // asked with fall-back 0, so that line only checks that NaN does not read as true.
    EXPECT_TRUE(std::isnan(api.readFloatParam(ctx, c, 7, 0.0)));
    EXPECT_EQ(api.readInt32Param(ctx, c, 7, 11), 11);  // NaN has no integer value
    EXPECT_EQ(api.readBoolParam(ctx, c, 7, 0), 0);
    const HostVector v = api.readVectorParam(ctx, c, 4, HostVector{});
    EXPECT_EQ(v.z, 0.3);
    // Reading a float (id 1) as a vector returns the whole fall-back, seen through its x of 9.
    EXPECT_EQ(api.readVectorParam(ctx, c, 1, HostVector{9, 9, 9}).x, 9);
    EXPECT_EQ(ReadString(c, 5), "Himmel über Kiel");  // longer than the first buffer
    // ReadString gives "(absent)" when the first call returns a negative count, so a file name is
    // not visible to the string getter. readFilenameParam instead returns the length 15 for it,
    // and -1 for an id never written.
    EXPECT_EQ(ReadString(c, 6), "(absent)");          // a file name is not a string
    char path[64];
    EXPECT_EQ(api.readFilenameParam(ctx, c, 6, path, sizeof path), 15);
    EXPECT_STREQ(path, "/maps/stars.tif");
    EXPECT_EQ(api.readFilenameParam(ctx, c, 9, path, sizeof path), -1);
    api.writeInt32Param(ctx, c, 1, 3);  // a new kind replaces the old value
    EXPECT_EQ(api.paramValueType(ctx, api.findParamValue(ctx, c, 1)), VALUETYPE_INT32);
    api.freeContainer(ctx, c);
}

// Builds a document with two materials, an object parent with two children and a tag, then walks
// it through the table. The first-of getters return the head of each list, and nextSiblingOf
// follows the list and gives null past its last entry. markNodeChanged must raise the node's
// changeCount once and store the flags given; a fresh document reports 30 fps, and a time set as
// 3/2 reads back with numerator 3.
TEST_F(HostTable, DocumentTreeNavigation) {
    auto doc = NewDocument(host);
    HostNode* m1 = AddMaterial(*doc, "m1");
    HostNode* m2 = AddMaterial(*doc, "m2");
    HostNode* parent = AddObject(*doc, nullptr, "parent");
    HostNode* child = AddObject(*doc, parent, "child");
    HostNode* second = AddObject(*doc, parent, "second");
    HostNode* tag = AddTag(*child, "tag");
    EXPECT_EQ(api.firstMaterialOf(ctx, doc.get()), m1);
    EXPECT_EQ(api.nextSiblingOf(ctx, m1), m2);
    EXPECT_EQ(api.nextSiblingOf(ctx, m2), nullptr);
    EXPECT_EQ(api.firstObjectOf(ctx, doc.get()), parent);
    EXPECT_EQ(api.firstChildOf(ctx, parent), child);
    EXPECT_EQ(api.nextSiblingOf(ctx, child), second);
    EXPECT_EQ(api.firstTagOf(ctx, child), tag);
    EXPECT_EQ(api.firstTagOf(ctx, second), nullptr);
    EXPECT_EQ(api.firstShaderOf(ctx, tag), nullptr);
    EXPECT_EQ(api.getNodeDocument(ctx, tag), doc.get());
    EXPECT_NE(api.getNodeContainer(ctx, tag), nullptr);
    api.markNodeChanged(ctx, tag, DIRTYFLAGS_DATA);
    EXPECT_EQ(tag->changeCount, 1);
    EXPECT_EQ(tag->changeFlags, DIRTYFLAGS_DATA);
    api.setDocumentTime(ctx, doc.get(), HostTime{3, 2});
    EXPECT_EQ(api.getDocumentTime(ctx, doc.get()).numerator, 3);
    EXPECT_EQ(api.getDocumentFps(ctx, doc.get()), 30);
}

// Node data of the tests' own plug-ins.
std::vector<std::string>* evaluationLog = nullptr;

// A scene hook that appends "kTag@priority" to evaluationLog on each evaluation. LoggingHook<1>
// and LoggingHook<2> are distinct types, so their entries tell which hook ran. evaluationLog must
// point at a live vector whenever a document is evaluated, which only
// EvaluationRunsHooksByPriority arranges.
template <int kTag>
class LoggingHook : public SceneHookData {
  public:
    int32_t OnSceneEvaluate(HostNode*, HostDocument*, HostThread*, int32_t priority,
                            int32_t) noexcept override {
        evaluationLog->push_back(std::to_string(kTag) + "@" + std::to_string(priority));
        return EXECUTIONRESULT_OK;
    }
};

// Factory in the form the register calls take: a zero-filled calloc block with T constructed in
// place, or null when calloc fails.
template <class T>
NodeData* AllocWithMalloc() {
    void* block = std::calloc(1, sizeof(T));
    return block ? new (block) T() : nullptr;
}

// Writes its default straight into the node's container, id 1000 as an int32 of 42, which the
// registration test reads back through readInt32Param on a nested shader node.
class CountingShader : public ShaderData {
  public:
    bool InitShaderDefaults(HostNode* node) noexcept override {
        HostContainer* c = node->container.get();
        c->values[1000].type = VALUETYPE_INT32;
        c->values[1000].integer = 42;
        return true;
    }
};

// Hook 11 is registered with priority 2000 and hook 12 with priority 10; a second registration
// under id 12 is refused. Each evaluation must call the priority 10 hook before the priority 2000
// one, giving "2@10" then "1@2000". The second evaluation reuses the document's two hook nodes
// instead of adding more.
TEST_F(HostTable, EvaluationRunsHooksByPriority) {
    std::vector<std::string> log;
    evaluationLog = &log;
    ASSERT_TRUE(
        api.registerSceneHook(ctx, 11, "late", 0, AllocWithMalloc<LoggingHook<1>>, 2000, 0));
    ASSERT_TRUE(api.registerSceneHook(ctx, 12, "early", 0, AllocWithMalloc<LoggingHook<2>>, 10, 0));
    EXPECT_FALSE(api.registerSceneHook(ctx, 12, "again", 0, AllocWithMalloc<LoggingHook<2>>, 1, 0));
    auto doc = NewDocument(host);
    ASSERT_TRUE(api.evaluateDocument(ctx, doc.get(), nullptr, 1, 1, 1, BUILDFLAGS_NONE));
    ASSERT_TRUE(api.evaluateDocument(ctx, doc.get(), nullptr, 1, 1, 1, BUILDFLAGS_NONE));
    EXPECT_EQ(log, (std::vector<std::string>{"2@10", "1@2000", "2@10", "1@2000"}));
    EXPECT_EQ(doc->hooks.size(), 2u);  // one hook node per document, kept across evaluations
    evaluationLog = nullptr;
}

// With no resources loaded, registering with description "Xsky" fails. After the resource folder
// is loaded into host.resources, "Xhelioscape" succeeds once, a repeat of id 5 is refused, and a
// null factory is refused even under the unused id 6. Only registered types can be added, so
// AddShader with 99 returns null, while a shader may hold a nested shader of its own type.
TEST_F(HostTable, ShaderRegistrationNeedsItsDescriptionAndAUniqueId) {
    EXPECT_FALSE(api.registerShader(ctx, 5, "Sky", 0, AllocWithMalloc<CountingShader>, "Xsky", 0));
    std::string error;
    host.resources.push_back(LoadResourceFolder(HELIO_RESOURCE_DIR, host.language, error));
    ASSERT_TRUE(host.resources.back()) << error;
    EXPECT_TRUE(
        api.registerShader(ctx, 5, "Sky", 0, AllocWithMalloc<CountingShader>, "Xhelioscape", 0));
    EXPECT_FALSE(
        api.registerShader(ctx, 5, "Sky", 0, AllocWithMalloc<CountingShader>, "Xhelioscape", 0));
    EXPECT_FALSE(api.registerShader(ctx, 6, "Sky", 0, nullptr, "Xhelioscape", 0));
    auto doc = NewDocument(host);
    HostNode* material = AddMaterial(*doc, "m");
    HostNode* shader = AddShader(*material, 5);
    ASSERT_NE(shader, nullptr);
    HostNode* nested = AddShader(*shader, 5);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(api.firstShaderOf(ctx, material), shader);
    EXPECT_EQ(api.firstChildOf(ctx, shader), nested);
    EXPECT_EQ(api.getNodeType(ctx, nested), 5);
    EXPECT_EQ(api.readInt32Param(ctx, api.getNodeContainer(ctx, nested), 1000, 0), 42);
    EXPECT_EQ(AddShader(*material, 99), nullptr);
    HostDescription description;
    ASSERT_TRUE(api.loadNodeDescription(ctx, &description, 5));
    // The loaded description for type 5 holds parameter 1090 but not 4711; the element returned is
    // a container whose label is written like any other parameter.
    const DescriptionId label(1090);
    HostContainer* element = api.descriptionParameter(ctx, &description, &label);
    ASSERT_NE(element, nullptr);
    api.writeStringParam(ctx, element, ELEMENT_LABEL, "Helioscape v1.2.0");
    const DescriptionId none(4711);
    EXPECT_EQ(api.descriptionParameter(ctx, &description, &none), nullptr);
}

// Nothing reaches a screen; the context records each call instead. Status calls become "text: ",
// "percent: " and "clear" entries in call order, message boxes are kept by their text and web
// pages by count.
TEST_F(HostTable, UserInterfaceIsRecorded) {
    api.consoleWrite(ctx, "Helioscape: one", TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
    api.setStatusText(ctx, "Helioscape: frame 5 / 10 (ESC = cancel)");
    api.setStatusPercent(ctx, 16);
    api.clearStatus(ctx);
    api.messageBox(ctx, "Write error: /x", GEMB_ICONEXCLAMATION);
    api.openWebPage(ctx, "https://example.invalid/helioscape");
    EXPECT_EQ(ConsoleLines(host), std::vector<std::string>{"Helioscape: one"});
    EXPECT_EQ(host.statusLog,
              (std::vector<std::string>{"text: Helioscape: frame 5 / 10 (ESC = cancel)",
                                        "percent: 16", "clear"}));
    EXPECT_EQ(host.messageBoxes, std::vector<std::string>{"Write error: /x"});
    EXPECT_EQ(host.webPages.size(), 1u);
}

TEST_F(HostTable, EscapeStateCanBeScripted) {
    int polls = 0;
    // Each escape query polls this callback once and only the third poll returns true, so four
    // queries read 0, 0, 1, 0 from INPUT_RESULT_VALUE. An unknown channel such as 42 makes
    // queryInputState return false.
    host.escapeState = [&] { return ++polls == 3; };
    HostContainer* result = api.allocContainer(ctx);
    std::vector<int32_t> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(api.queryInputState(ctx, INPUT_DEVICE_KEYBOARD, INPUT_CHANNEL_ESCAPE, result));
        seen.push_back(api.readInt32Param(ctx, result, INPUT_RESULT_VALUE, -1));
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 0, 1, 0}));
    EXPECT_FALSE(api.queryInputState(ctx, INPUT_DEVICE_KEYBOARD, 42, result));
    api.freeContainer(ctx, result);
}

// languageIdentifier copies the identifier into id and returns its length, 5 for "de-DE". Both
// getCurrentLanguage calls count in languageQueries, including the one made after the language was
// removed, which returns null.
TEST_F(HostTable, LanguageAndItsAbsence) {
    SetLanguage(host, "de-DE");
    char id[16];
    HostLanguage* language = api.getCurrentLanguage(ctx);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(api.languageIdentifier(ctx, language, id, sizeof id), 5);
    EXPECT_STREQ(id, "de-DE");
    SetLanguage(host, std::nullopt);
    EXPECT_EQ(api.getCurrentLanguage(ctx), nullptr);
    EXPECT_EQ(host.languageQueries.load(), 2);
}

// All 256 bytes are checked for zero, and a negative size such as -1 yields null instead of a
// block.
TEST_F(HostTable, AllocClearIsZeroFilledAndRefusesNegativeSizes) {
    auto* block = static_cast<unsigned char*>(api.allocClear(ctx, 256));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0);
    api.free(ctx, block);
    EXPECT_EQ(api.allocClear(ctx, -1), nullptr);
}

}  // namespace
}  // namespace standin
