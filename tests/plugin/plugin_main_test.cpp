/*
 * Runs the plug-in's entry points against a connected host fixture and checks what it registers: a
 * shader and a scene hook with their names, ids, icon and a one-line console banner. PluginStart
 * replays the host's start sequence, and tests replace single callbacks in the fixture's api table
 * before starting, either to make a registration fail or to capture its arguments. The
 * display-name suite passes each case's string through the file-scope resourceName, which a
 * replacement string loader reads. The last test loads the built module from a temporary folder
 * and runs it from init through end.
 */
#include "plugin/plugin_main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host/plugin_module.h"
#include "plugin/plugin_ids.h"
#include "tests/host/support/temp_folder.h"
#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

// Keeps registration order and returns an empty list when nothing of that type was registered, so
// tests can compare the whole list at once.
std::vector<std::string> Names(const HostContext& host, int32_t pluginType) {
    std::vector<std::string> names;
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == pluginType) names.push_back(p.name);
    }
    return names;
}

// What the host answers for string 10000; nullopt: no such string.
std::optional<std::string> resourceName;

// Answers only the name id, and only while resourceName holds a value; otherwise it returns -1. It
// returns the full string length, not the number of bytes copied.
int64_t ScriptedResourceString(HostContext*, const HostResource*, int32_t id, char* out,
                               int64_t capacity) {
    if (id != HELIOSCAPE_STRING_NAME || !resourceName) return -1;
    const std::string& s = *resourceName;
    if (capacity > 0) {
        // Copies at most capacity-1 bytes to leave room for the terminator. For example,
        // "StrNotFound " (12 chars) with capacity 8 copies 7 bytes and still returns 12; with
        // capacity 0 or less nothing is written.
        const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(capacity - 1));
        s.copy(out, n);
        out[n] = '\0';
    }
    return static_cast<int64_t>(s.size());
}

// Adds the full start sequence to the connected host. StartWithoutResourceFailsAfterTheBanner
// shows that skipping the resource message makes the start entry fail.
class PluginStart : public ConnectedHost {
  protected:
    // The host's order: initialisation, resource message, start.
    int32_t StartPlugin() {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; a failed step is reported and the start entry is still sent.
        EXPECT_EQ(Connect(), ENTRYRESULT_OK);
        EXPECT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_OK);
        return Entry(ENTRYMSG_START);
    }
};

// The shader must be registered before the hook. The literal ids fix the values the host receives,
// independent of the named constants.
TEST_F(PluginStart, RegistersShaderAndHookWithBanner) {
    ASSERT_EQ(StartPlugin(), ENTRYRESULT_OK);
    ASSERT_EQ(host.plugins.size(), 2u);
    const RegisteredPlugin& shader = host.plugins[0];
    EXPECT_EQ(shader.pluginType, PLUGINTYPE_SHADER);
    EXPECT_EQ(shader.id, 1074648);
    EXPECT_EQ(shader.name, "Helioscape");
    EXPECT_EQ(shader.descriptionName, "Xhelioscape");
    EXPECT_EQ(shader.info, 0);
    EXPECT_EQ(shader.diskLevel, 0);
    const RegisteredPlugin& hook = host.plugins[1];
    EXPECT_EQ(hook.pluginType, PLUGINTYPE_SCENEHOOK);
    EXPECT_EQ(hook.id, 1074649);
    EXPECT_EQ(hook.name, "Helioscape Animation");
    EXPECT_EQ(hook.priority, 1000);
    EXPECT_EQ(standin::ConsoleLines(host), std::vector<std::string>{"Helioscape v1.2.0"});
    ASSERT_EQ(host.icons.count(HELIOSCAPE_SHADER_ID), 1u);
    EXPECT_TRUE(std::filesystem::equivalent(host.icons[HELIOSCAPE_SHADER_ID],
                                            HELIO_RESOURCE_DIR "/helioscape.tif"));
}

// The registered allocation callbacks make real node data in host-allocated blocks.
TEST_F(PluginStart, RegisteredCallbacksCreateNodes) {
    ASSERT_EQ(StartPlugin(), ENTRYRESULT_OK);
    // Adding the shader and evaluating the document call back into the plug-in's allocators; the
    // document's hooks are inspected only after evaluation.
    auto document = standin::NewDocument(host);
    HostNode* material = standin::AddMaterial(*document, "Sky");
    EXPECT_NE(standin::AddShader(*material, HELIOSCAPE_SHADER_ID), nullptr);
    EXPECT_TRUE(standin::EvaluateScene(*document));
    ASSERT_EQ(document->hooks.size(), 1u);
    EXPECT_EQ(document->hooks[0]->type, HELIOSCAPE_HOOK_ID);
}

// name becomes the generated test name; resource is what the string loader answers (nullopt means
// no such string); registered is the shader name the host must end up with.
struct NameCase {
    const char* name;
    std::optional<std::string> resource;
    const char* registered;
};

class DisplayName : public PluginStart, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DisplayName, FallsBackOnlyForEmptyOrMissingStrings) {
    // Set before the loader is swapped in and before start, because the plug-in asks for its name
    // during start.
    resourceName = GetParam().resource;
    api.loadResourceString = ScriptedResourceString;
    ASSERT_EQ(StartPlugin(), ENTRYRESULT_OK);
    EXPECT_EQ(Names(host, PLUGINTYPE_SHADER), std::vector<std::string>{GetParam().registered});
    // Cleared so the file-scope answer does not reach later tests.
    resourceName.reset();
}

// Only a missing string, an empty one or exactly "StrNotFound" falls back to the built-in name.
// Another letter case, a trailing space or non-ASCII text is registered exactly as given.
INSTANTIATE_TEST_SUITE_P(
    Strings, DisplayName,
    ::testing::Values(NameCase{"Missing", std::nullopt, "Helioscape"},
                      NameCase{"Empty", std::string(), "Helioscape"},
                      NameCase{"StrNotFound", std::string("StrNotFound"), "Helioscape"},
                      NameCase{"OtherCase", std::string("strnotfound"), "strnotfound"},
                      NameCase{"Longer", std::string("StrNotFound "), "StrNotFound "},
                      NameCase{"Translated", std::string("Himmel über Kiel"), "Himmel über Kiel"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(PluginStart, FailingShaderRegistrationLeavesTheHookOut) {
    // Static because a lambda without captures is needed to convert to the plain function pointer
    // the api table holds; it is zeroed explicitly because a static outlives the test.
    static int hookCalls = 0;
    hookCalls = 0;
    api.registerShader = [](HostContext*, int32_t, const char*, int32_t, NodeDataAllocFn,
                            const char*, int32_t) -> int32_t { return 0; };
    api.registerSceneHook = [](HostContext*, int32_t, const char*, int32_t, NodeDataAllocFn,
                               int32_t, int32_t) -> int32_t { return ++hookCalls, 1; };
    // A refused shader ends the start before the hook is tried, but the banner has already been
    // printed.
    EXPECT_EQ(StartPlugin(), ENTRYRESULT_FALSE);
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(standin::ConsoleLines(host), std::vector<std::string>{"Helioscape v1.2.0"});
}

TEST_F(PluginStart, FailingHookRegistrationKeepsTheShader) {
    api.registerSceneHook = [](HostContext*, int32_t, const char*, int32_t, NodeDataAllocFn,
                               int32_t, int32_t) -> int32_t { return 0; };
    // A refused hook still leaves the already registered shader in place.
    EXPECT_EQ(StartPlugin(), ENTRYRESULT_FALSE);
    EXPECT_EQ(Names(host, PLUGINTYPE_SHADER), std::vector<std::string>{"Helioscape"});
    EXPECT_TRUE(Names(host, PLUGINTYPE_SCENEHOOK).empty());
}

// Without its resource the shader's description is unknown to the host: registration fails,
// while the banner still shows and the name falls back.
TEST_F(PluginStart, StartWithoutResourceFailsAfterTheBanner) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    EXPECT_EQ(Entry(ENTRYMSG_START), ENTRYRESULT_FALSE);
    EXPECT_TRUE(host.plugins.empty());
    EXPECT_EQ(standin::ConsoleLines(host), std::vector<std::string>{"Helioscape v1.2.0"});
}

TEST_F(PluginStart, MissingIconIsNotReported) {
    api.registerIconFile = [](HostContext*, int32_t, const char*, int32_t, int32_t, int32_t,
                              int32_t, int32_t) -> int32_t { return 0; };
    // A refused icon does not fail the start and adds no console line after the banner.
    EXPECT_EQ(StartPlugin(), ENTRYRESULT_OK);
    EXPECT_EQ(standin::ConsoleLines(host).size(), 1u);
}

TEST_F(PluginStart, IconIsRegisteredWholeImage) {
    struct Icon {
        int32_t id, x, y, width, height, flags;
        std::string path;
    };
    // Static so the capture-less callback can record its arguments for the checks below.
    static Icon seen;
    api.registerIconFile = [](HostContext*, int32_t id, const char* path, int32_t x, int32_t y,
                              int32_t w, int32_t h, int32_t flags) -> int32_t {
        seen = Icon{id, x, y, w, h, flags, path};
        return 1;
    };
    ASSERT_EQ(StartPlugin(), ENTRYRESULT_OK);
    EXPECT_EQ(seen.id, HELIOSCAPE_SHADER_ID);
    EXPECT_EQ(seen.x, 0);
    EXPECT_EQ(seen.y, 0);
    EXPECT_EQ(seen.width, -1);
    EXPECT_EQ(seen.height, -1);
    EXPECT_EQ(seen.flags, 0);
    // Only the file name is compared, because the directory depends on where the resources are
    // found.
    EXPECT_EQ(std::filesystem::path(seen.path).filename(), "helioscape.tif");
}

TEST_F(PluginStart, PluginMessages) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    EXPECT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_OK);
    ASSERT_EQ(host.resources.size(), 1u);
    // A second resource-init reloads the resource and leaves exactly one in the host.
    EXPECT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_OK);  // reloads, keeps one
    EXPECT_EQ(host.resources.size(), 1u);
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Every other id, including 0 and negatives, is unhandled; the loop after it checks that the
    // message data is left unchanged.
    for (int32_t id : {0, 2, 6, 1000, -1}) {
        EXPECT_EQ(Message(id, data), ENTRYRESULT_UNHANDLED) << id;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(data[i], i + 1);
    // When the host cannot load the resource, the init message is unhandled as well.
    api.initPluginResource = [](HostContext*, const char*) -> HostResource* { return nullptr; };
    EXPECT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_UNHANDLED);
}

// The built module, loaded by the stand-in host from a plug-in folder of its own.
TEST(PluginModule, LoadsStartsAndEndsInTheHost) {
    TempFolder folder;
    // The module and a res folder are copied side by side into a fresh folder, so the icon must
    // resolve under this folder rather than the source resource directory.
    const std::string module = folder / "helioscape.so";
    std::filesystem::copy_file(HELIO_PLUGIN_MODULE, module);
    std::filesystem::copy(HELIO_RESOURCE_DIR, folder / "res",
                          std::filesystem::copy_options::recursive);
    HostContext host(1);
    const HostApi api = standin::MakeHostApi(host);
    {
        standin::PluginModule plugin;
        std::string error;
        ASSERT_TRUE(plugin.Open(module, error)) << error;
        HostApi old = api;
        old.apiVersion = 25107;
        // An older api version is refused at init, before any start is attempted.
        EXPECT_EQ(plugin.Init(&old), ENTRYRESULT_REFUSED);
        ASSERT_TRUE(standin::StartPluginModule(plugin, &api, error)) << error;
        EXPECT_EQ(Names(host, PLUGINTYPE_SHADER), std::vector<std::string>{"Helioscape"});
        EXPECT_EQ(Names(host, PLUGINTYPE_SCENEHOOK),
                  std::vector<std::string>{"Helioscape Animation"});
        EXPECT_EQ(host.icons.at(HELIOSCAPE_SHADER_ID), folder.Path() + "/res/helioscape.tif");
        EXPECT_EQ(plugin.End(), ENTRYRESULT_OK);
        // End releases the resource the module loaded.
        EXPECT_TRUE(host.resources.empty());
    }
    // Checked after the block closes: the banner stays in the host's console after the module
    // object is gone.
    EXPECT_EQ(standin::ConsoleLines(host), std::vector<std::string>{"Helioscape v1.2.0"});
    EXPECT_FALSE(HostConnected());  // the module's SDK is its own, not the test's
}

}  // namespace
}  // namespace helio::testing
