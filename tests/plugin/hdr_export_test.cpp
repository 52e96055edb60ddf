/*
 * Tests the sky shader's HDR export: how exported files are named, how document time maps to frame
 * numbers, and how the panel buttons render one frame or a frame range into a target folder. The
 * fixture builds on the started plugin and swaps the host's file write and close for versions that
 * can fail on a chosen call. It points the export folder at a fresh temporary folder and reads
 * back the message boxes, status log and console lines the host records. Many tests inject a
 * failing close, an allocation failure or a lost container through the escape-poll callback, which
 * the range export calls before each frame. German texts are checked in a separate child process.
 */
#include "plugin/hdr_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <optional>

#include "host/host_file.h"
#include "tests/host/support/temp_folder.h"
#include "tests/plugin/started_plugin.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/byte_hash.h"
#include "tests/support/hdr_reader.h"

namespace helio::testing {
namespace {

namespace fs = std::filesystem;

// Frame numbers are padded to four characters with the minus sign counted, so -3 becomes "-003",
// while 12345 and the int32 maximum are longer and pass unpadded.
TEST(ExportFileName, FourDigitsWithTheSignCounted) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "Sky_0000.hdr"},  {7, "Sky_0007.hdr"},      {12345, "Sky_12345.hdr"},
        {-3, "Sky_-003.hdr"}, {-1234, "Sky_-1234.hdr"}, {2147483647, "Sky_2147483647.hdr"}};
    for (auto [frame, name] : cases) {
        EXPECT_EQ(ExportFileName(HostString("Sky"), frame).Utf8(), name) << frame;
    }
}

// The frame is numerator / denominator seconds times fps with the fraction dropped: 3/2 s at 25
// fps is 37.5, which gives 37. A zero denominator, a quotient just past the int32 maximum, and
// 1e300 / 1e-300 all give 0, while the int32 minimum is kept.
TEST(FrameOfTime, FloorsAndTruncates) {
    struct Case {
        HostTime time;
        int32_t fps;
        int32_t frame;
    };
    const Case cases[] = {{{3.0, 2.0}, 25, 37},
                          {{0.0, 1.0}, 30, 0},
                          {{-3.0, 30.0}, 30, -3},
                          {{1.0, 3.0}, 30, 10},
                          {{5.0, 0.0}, 30, 0},
                          {{2.5, 1.0}, 24, 60},
                          {{2147483647.0, 30.0}, 30, 2147483647},
                          {{-2147483648.0, 30.0}, 30, std::numeric_limits<int32_t>::min()},
                          {{2147483648.0, 30.0}, 30, 0},
                          {{1e300, 1e-300}, 30, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(FrameOfTime(c.time, c.fps), c.frame)
            << c.time.numerator << "/" << c.time.denominator;
    }
}

// Counts the host's file writes; the chosen call fails as a full disk does (the file is marked
// failed, so its close keeps it away from its final name).
int writeCalls = 0;
// The call counter starts at 1, so the default of 0 never matches and no write fails.
int failingWrite = 0;
int32_t CountedWrite(HostContext* h, HostFile* f, const void* data, int64_t size) {
    // The count is 1-based, so failingWrite = 3 makes the third write call of the test fail.
    if (++writeCalls == failingWrite) {
        f->failed = true;
        return 0;
    }
    // Writes that are not chosen to fail go to the write of a host API built fresh for this
    // context.
    return standin::MakeHostApi(*h).writeFileBytes(h, f, data, size);
}
// Tests flip this from the escape callback so that only a chosen frame's close fails.
bool closeFails = false;
// A close that cannot put the file in place (a failed rename) leaves nothing under the name.
int32_t FailingClose(HostContext* h, HostFile* f) {
    if (closeFails) {
        standin::Abandon(*f);
        return 0;
    }
    return standin::MakeHostApi(*h).closeFile(h, f);
}

class HdrExport : public StartedPlugin {
  protected:
    // The three globals are reset here because they live across tests and a previous test may have
    // left them set.
    void SetUp() override {
        writeCalls = 0;
        failingWrite = 0;
        closeFails = false;
        api.writeFileBytes = CountedWrite;
        api.closeFile = FailingClose;
        StartedPlugin::SetUp();
        // Each fixture test exports into its own temporary folder unless it rewrites or erases
        // this parameter.
        WriteFilenameParam(Params(), HELIOSCAPE_EXPORT_FOLDER,
                           FilenameFromString(HostString(folder.Path())));
    }
    void Press(int32_t button) {
        PanelButtonData press;
        press.id = DescriptionId(button);
        // The shader must report the button message as handled.
        EXPECT_TRUE(Shader().HandleMessage(node, HOST_MSG_PANEL_BUTTON, &press));
    }
    // The names are sorted so comparisons do not depend on directory order; string order puts
    // "-2147483648" before "2147483647".
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.Path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Boxes and Status copy the host's records under its mutex, so each call returns a snapshot.
    std::vector<std::string> Boxes() {
        std::lock_guard lock(host.recordMutex);
        return host.messageBoxes;
    }
    std::vector<std::string> Status() {
        std::lock_guard lock(host.recordMutex);
        return host.statusLog;
    }
    // The first frame may be larger than the last; the reversed-range test relies on that.
    void Range(int32_t a, int32_t b) {
        WriteInt32Param(Params(), HELIOSCAPE_EXPORT_FIRST_FRAME, a);
        WriteInt32Param(Params(), HELIOSCAPE_EXPORT_LAST_FRAME, b);
    }
    TempFolder folder;
};

TEST_F(HdrExport, CurrentFrameIsReadBackByAnIndependentReader) {
    // An empty name falls back to the default prefix seen in the expected file name.
    WriteStringParam(Params(), HELIOSCAPE_EXPORT_NAME, HostString(""));
    Press(HELIOSCAPE_EXPORT_FRAME);
    EXPECT_TRUE(Boxes().empty());
    ASSERT_EQ(Files(), std::vector<std::string>{"Helioscape_0000.hdr"});
    // A single-frame export posts "busy" and then "clear", with no frame text or percent.
    EXPECT_EQ(Status(), (std::vector<std::string>{"busy", "clear"}));
    const std::string path = folder / "Helioscape_0000.hdr";
    EXPECT_EQ(standin::ConsoleLines(host).back(), "Helioscape: " + path + " saved (1024 x 512)");
    helio::testing::FloatImage read;
    // The file is decoded by a reader separate from the plugin, so this checks the format as well
    // as the content.
    ASSERT_TRUE(helio::testing::ReadHdrWithPfstools(path, read));
    EXPECT_EQ(read.width, 1024);
    EXPECT_EQ(read.height, 512);
    double skySum = 0.0;
    for (size_t i = 0; i < read.rgb.size(); ++i) {
        ASSERT_TRUE(std::isfinite(read.rgb[i]) && read.rgb[i] >= 0.0f) << i;
        // The pixels are row-major, interleaved RGB, so the row is i / (3 * width); only the upper
        // half of the rows is summed.
        const size_t row = i / (3 * static_cast<size_t>(read.width));
        if (row < static_cast<size_t>(read.height) / 2) skySum += read.rgb[i];
    }
    EXPECT_GT(skySum, 0.0);  // the night sky has airglow and stars
}

// A day sky's file, byte for byte as the export wrote it before its rows were encoded on the
// job system (fingerprint from commit d2beb3c).
TEST_F(HdrExport, DaySkyFileIsPinned) {
    // This is a 64-bit FNV-1a hash of the whole file, so any change in the encoding or the
    // rendered sky breaks the match.
    constexpr uint64_t kDaySky1024 = 0x0c297d31ca5947caull;  // a file of 293288 bytes
    WriteFloatParam(Params(), HELIOSCAPE_SUN_ELEVATION, 0.5235987755982988);  // 30 degrees
    Press(HELIOSCAPE_EXPORT_FRAME);
    ASSERT_TRUE(Boxes().empty());
    std::ifstream file(folder / "Helioscape_0000.hdr", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // The size is printed on failure to tell a change of length from a change of content.
    EXPECT_EQ(Fnv1a64(bytes.data(), bytes.size()), kDaySky1024) << bytes.size() << " bytes";
}

TEST_F(HdrExport, MissingOrWrongFolderShowsTheMessageAndWritesNothing) {
    // A plain file is created where a folder is expected.
    const std::string file = folder / "plain-file";
    std::fclose(std::fopen(file.c_str(), "w"));
    // The three cases are an erased parameter, a path that does not exist, and a path that is a
    // file; each gives the same box.
    for (const std::string& f : {std::string(), folder / "absent", file}) {
        if (f.empty())
            Params()->values.erase(HELIOSCAPE_EXPORT_FOLDER);
        else
            WriteFilenameParam(Params(), HELIOSCAPE_EXPORT_FOLDER,
                               FilenameFromString(HostString(f)));
        Press(HELIOSCAPE_EXPORT_FRAME);
    }
    EXPECT_EQ(Boxes(),
              std::vector<std::string>(3, "Please choose an existing target folder first."));
    EXPECT_EQ(Files(), std::vector<std::string>{"plain-file"});
    // No write calls means the folder check runs before anything is written.
    EXPECT_EQ(writeCalls, 0);
}

// Range(10, 5) runs from 5 up to 10, six frames. After the first frame the percent is 1 * 100 / 6
// = 16.67, shown as 16.
TEST_F(HdrExport, ReversedRangeRunsUpwardsWithStatusAndPercent) {
    Range(10, 5);
    document->time = HostTime{3.0, 7.0};
    Press(HELIOSCAPE_EXPORT_RANGE);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0005.hdr", "Helioscape_0006.hdr",
                                                 "Helioscape_0007.hdr", "Helioscape_0008.hdr",
                                                 "Helioscape_0009.hdr", "Helioscape_0010.hdr"}));
    const std::vector<std::string> status = Status();
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status[0], "text: Helioscape: frame 5 / 10 (ESC = cancel)");
    EXPECT_EQ(status[1], "percent: 16");
    EXPECT_EQ(status[status.size() - 2], "percent: 100");
    EXPECT_EQ(status.back(), "clear");
    // The document's time is put back after the range, and the host gets a single global update
    // for the whole range.
    EXPECT_EQ(document->time.numerator, 3.0);
    EXPECT_EQ(document->time.denominator, 7.0);
    EXPECT_EQ(host.globalUpdates.load(), 1);
}

TEST_F(HdrExport, EscapeAtTheStartCancelsWithoutAMessage) {
    Range(0, 3);
    document->time = HostTime{1.0, 2.0};
    // Escape held before the first frame writes nothing and shows no box; only a console line
    // names frame 0.
    host.escapeState = [] { return true; };
    Press(HELIOSCAPE_EXPORT_RANGE);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(standin::ConsoleLines(host).back(), "Helioscape: cancelled with ESC at frame 0");
    EXPECT_EQ(document->time.numerator, 1.0);
    EXPECT_EQ(document->time.denominator, 2.0);
}

// The third frame fails once through its write and once through its close. Both cases keep frames
// 20 and 21 and show one box naming frame 22.
TEST_F(HdrExport, FailuresOnTheThirdFrameKeepTheFirstTwo) {
    struct FailureCase {
        bool writeFails;
        const char* prefix;
    };
    for (const FailureCase& c :
         {FailureCase{true, "Write error: "}, FailureCase{false, "Write error: "}}) {
        // The folder and the recorded boxes are cleared so the second case starts from scratch.
        for (const std::string& name : Files()) fs::remove(folder / name);
        {
            std::lock_guard lock(host.recordMutex);
            host.messageBoxes.clear();
        }
        writeCalls = 0;
        // Failing the third write call hits frame 22's file, as the expected files show.
        failingWrite = c.writeFails ? 3 : 0;
        closeFails = false;
        Range(20, 24);
        document->time = HostTime{2.0, 1.0};
        int closes = 0;
        if (!c.writeFails) {
            // The close of the third file fails: its temporary file is removed by the host.
            host.escapeState = [&closes] {
                // The escape poll runs before each frame, so the third poll arms the failing close
                // just before frame 22.
                closeFails = ++closes == 3;
                return false;
            };
        }
        Press(HELIOSCAPE_EXPORT_RANGE);
        EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0020.hdr", "Helioscape_0021.hdr"}))
            << c.writeFails;
        const std::vector<std::string> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.prefix + (folder / "Helioscape_0022.hdr"));
        EXPECT_EQ(document->time.numerator, 2.0);
        EXPECT_EQ(document->time.denominator, 1.0);
    }
}

// Bytes of the pixels of a sky image at the cheap resolution (1024 x 512, RGB floats).
constexpr size_t kCheapImageBytes = 1024u * 512u * 3u * sizeof(float);

TEST_F(HdrExport, FileThatCannotBeOpenedOnTheThirdFrame) {
    // A folder in the way of the third file: the host cannot open it for writing.
    fs::create_directory(folder / "Helioscape_0022.hdr");
    Range(20, 24);
    document->time = HostTime{2.0, 1.0};
    Press(HELIOSCAPE_EXPORT_RANGE);
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0020.hdr", "Helioscape_0021.hdr",
                                                 "Helioscape_0022.hdr"}));
    // The directory is left in place, which is why Files() lists it among the exported names.
    EXPECT_TRUE(fs::is_directory(folder / "Helioscape_0022.hdr"));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"File could not be written: " +
                                                (folder / "Helioscape_0022.hdr")});
    EXPECT_EQ(document->time.numerator, 2.0);
    EXPECT_EQ(Status().back(), "clear");
}

TEST_F(HdrExport, RenderOutOfMemoryShowsItsMessageAndWritesNothing) {
    {
        // The guard is sized to the pixel buffer, and Failed() == 1 shows the render hit it
        // exactly once.
        ScopedAllocationFailure pixels(kCheapImageBytes);
        Press(HELIOSCAPE_EXPORT_FRAME);
        EXPECT_EQ(pixels.Failed(), 1);
    }
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Not enough memory for this resolution."});
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Status(), (std::vector<std::string>{"busy", "clear"}));

    // In a range the frames before the failed one stay.
    std::optional<ScopedAllocationFailure> failure;
    int polls = 0;
    host.escapeState = [&] {
        // Arming the guard on the third poll, just before frame 2, lets frames 0 and 1 be written;
        // that frame then adds a second memory box.
        if (++polls == 3) failure.emplace(kCheapImageBytes);
        return false;
    };
    Range(0, 5);
    Press(HELIOSCAPE_EXPORT_RANGE);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Failed(), 1);
    // Resetting the optional ends the guard before the checks that follow.
    failure.reset();
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0000.hdr", "Helioscape_0001.hdr"}));
    EXPECT_EQ(Boxes(), std::vector<std::string>(2, "Not enough memory for this resolution."));
}

TEST_F(HdrExport, ContainerLostInTheMiddleOfARangeEndsItWithAnEmptyMessage) {
    std::unique_ptr<HostContainer> lost;
    int polls = 0;
    host.escapeState = [&] {
        // On the third poll the node loses its container, so frame 2 ends the range with an empty
        // box. The container is put back afterwards for the fixture's teardown.
        if (++polls == 3) lost = std::move(node->container);
        return false;
    };
    Range(0, 5);
    document->time = HostTime{7.0, 30.0};
    Press(HELIOSCAPE_EXPORT_RANGE);
    ASSERT_NE(lost, nullptr);
    node->container = std::move(lost);
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0000.hdr", "Helioscape_0001.hdr"}));
    EXPECT_EQ(Boxes(), std::vector<std::string>{""});
    EXPECT_EQ(document->time.numerator, 7.0);
    EXPECT_EQ(document->time.denominator, 30.0);
    EXPECT_EQ(Status().back(), "clear");
    EXPECT_EQ(host.globalUpdates.load(), 1);
}

TEST_F(HdrExport, EscapeAfterSomeFramesKeepsThemAndCancelsQuietly) {
    int polls = 0;
    host.escapeState = [&] { return ++polls >= 3; };  // held from the third poll on
    Range(20, 24);
    document->time = HostTime{1.0, 4.0};
    Press(HELIOSCAPE_EXPORT_RANGE);
    EXPECT_EQ(polls, 3);  // polled once before each frame, and not again after the cancel
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_0020.hdr", "Helioscape_0021.hdr"}));
    EXPECT_TRUE(Boxes().empty());
    // The console names frame 22, the frame that would have been exported next.
    EXPECT_EQ(standin::ConsoleLines(host).back(), "Helioscape: cancelled with ESC at frame 22");
    EXPECT_EQ(document->time.numerator, 1.0);
    EXPECT_EQ(document->time.denominator, 4.0);
    EXPECT_EQ(Status().back(), "clear");
}

// 3/2 s at 25 fps is 37.5, which gives frame 37.
TEST_F(HdrExport, CurrentFrameOfOneAndAHalfSecondsAt25Fps) {
    document->fps = 25;
    document->time = HostTime{3.0, 2.0};
    Press(HELIOSCAPE_EXPORT_FRAME);
    EXPECT_EQ(Files(), std::vector<std::string>{"Helioscape_0037.hdr"});
}

TEST_F(HdrExport, FramesAtTheInt32LimitsNameTheirOwnFiles) {
    // frame / fps as the document's time; the frame of that time is the frame itself.
    document->fps = 30;
    for (const double frame : {2147483647.0, -2147483648.0}) {
        document->time = HostTime{frame, 30.0};
        Press(HELIOSCAPE_EXPORT_FRAME);
    }
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{"Helioscape_-2147483648.hdr",
                                                 "Helioscape_2147483647.hdr"}));
}

TEST_F(HdrExport, NegativeFrame) {
    Range(-3, -3);
    Press(HELIOSCAPE_EXPORT_RANGE);
    // A one-frame range reports 100 percent as its first percent.
    EXPECT_EQ(Files(), std::vector<std::string>{"Helioscape_-003.hdr"});
    EXPECT_EQ(Status()[1], "percent: 100");
}

TEST_F(HdrExport, OtherButtonsAndMessages) {
    Press(HELIOSCAPE_WEB_LINK);
    EXPECT_EQ(host.webPages, std::vector<std::string>{kWebAddress});
    Press(1045 + 1000);  // not a button of this shader
    // A button message without data, and a message number the shader does not know, are both still
    // reported as handled.
    EXPECT_TRUE(Shader().HandleMessage(node, HOST_MSG_PANEL_BUTTON, nullptr));
    EXPECT_TRUE(Shader().HandleMessage(node, HOST_MSG_PANEL_BUTTON + 1, nullptr));
    EXPECT_TRUE(Files().empty());
}

TEST_F(HdrExport, VersionLabel) {
    HostDescription description;
    int32_t flags = 0;
    // The result is false, yet the loaded flag is set and the version label is filled in.
    EXPECT_FALSE(Shader().BuildDescription(node, &description, flags));  // the base's result
    EXPECT_EQ(flags & DESCFLAGS_DESC_LOADED, DESCFLAGS_DESC_LOADED);
    HostContainer* label =
        DescriptionParameter(&description, DescriptionId(HELIOSCAPE_VERSION_LABEL));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(ReadStringParam(label, ELEMENT_LABEL).Utf8(), "Helioscape v1.2.0");
    EXPECT_EQ(ReadStringParam(label, ELEMENT_SHORT_LABEL).Utf8(), "Helioscape v1.2.0");
    int32_t untouched = 0;
    // Without a description, the flags are left as they were.
    EXPECT_FALSE(Shader().BuildDescription(node, nullptr, untouched));
    EXPECT_EQ(untouched, 0);
}

// The language is decided once per process: the German texts are checked in a child process.
bool germanWriteFails = false;
// Like CountedWrite, except a flag makes every write fail while it is set.
int32_t GermanWrite(HostContext* h, HostFile* f, const void* data, int64_t size) {
    if (germanWriteFails) {
        f->failed = true;
        return 0;
    }
    return standin::MakeHostApi(*h).writeFileBytes(h, f, data, size);
}

// Loads the plugin through its entry point with a German host and sets up a cheap, cloudless,
// moonless sky. It presses each button, then folds the checks into the exit code: 2 for boxes, 4
// for status, 8 for cancel, 16 for saved.
[[noreturn]] void GermanExportInThisProcess() {
    HostContext host(1);
    standin::SetLanguage(host, "de-DE");
    HostApi api = standin::MakeHostApi(host);
    api.writeFileBytes = GermanWrite;
    char file[] = HELIO_RESOURCE_DIR "/../helioscape.so";
    c4d_main(ENTRYMSG_INIT, &api, file, nullptr);
    c4d_main(ENTRYMSG_PLUGIN_MESSAGE, reinterpret_cast<void*>(intptr_t{PLUGINMSG_RESOURCE_INIT}),
             nullptr, nullptr);
    // A failed start exits with 1 so the death test fails.
    if (c4d_main(ENTRYMSG_START, nullptr, nullptr, nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    auto document = standin::NewDocument(host);
    HostNode* node =
        standin::AddShader(*standin::AddMaterial(*document, "Sky"), HELIOSCAPE_SHADER_ID);
    HostContainer* c = GetNodeContainer(node);
    WriteInt32Param(c, HELIOSCAPE_RESOLUTION, 0);
    WriteFloatParam(c, HELIOSCAPE_CLOUD_COVER, 0.0);
    WriteBoolParam(c, HELIOSCAPE_GPU_CLOUDS, false);
    WriteInt32Param(c, HELIOSCAPE_SUN_MODE, 1);
    WriteFloatParam(c, HELIOSCAPE_SUN_ELEVATION, -1.0);
    WriteBoolParam(c, HELIOSCAPE_MOON_ENABLED, false);
    WriteInt32Param(c, HELIOSCAPE_EXPORT_FIRST_FRAME, 4);
    WriteInt32Param(c, HELIOSCAPE_EXPORT_LAST_FRAME, 4);
    const auto press = [&](int32_t button) {
        PanelButtonData data;
        data.id = DescriptionId(button);
        node->data->HandleMessage(node, HOST_MSG_PANEL_BUTTON, &data);
    };
    press(HELIOSCAPE_EXPORT_RANGE);  // no folder yet
    // This run, with escape held, provides the status text and the cancel line checked below.
    host.escapeState = [] { return true; };
    press(HELIOSCAPE_EXPORT_RANGE);
    host.escapeState = [] { return false; };
    const bool status = !host.statusLog.empty() &&
                        host.statusLog[0] == "text: Helioscape: Bild 4 / 4 (ESC = Abbruch)";
    const bool cancel =
        standin::ConsoleLines(host).back() == "Helioscape: Abbruch durch ESC bei Bild 4";

    std::string folder = (fs::temp_directory_path() / "helio-german-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates a unique folder.
    if (::mkdtemp(folder.data()) == nullptr) std::_Exit(1);
    WriteFilenameParam(c, HELIOSCAPE_EXPORT_FOLDER, FilenameFromString(HostString(folder)));
    const std::string frame0 = folder + "/Helioscape_0000.hdr";
    press(HELIOSCAPE_EXPORT_FRAME);
    const bool saved =
        standin::ConsoleLines(host).back() == "Helioscape: " + frame0 + " gespeichert (1024 x 512)";
    // The next three presses show the write error, the blocked file and the memory failure, in the
    // order expected in the boxes.
    germanWriteFails = true;
    press(HELIOSCAPE_EXPORT_FRAME);
    germanWriteFails = false;
    fs::remove(frame0);
    fs::create_directory(frame0);  // in the way of the file
    press(HELIOSCAPE_EXPORT_FRAME);
    {
        ScopedAllocationFailure pixels(kCheapImageBytes);
        press(HELIOSCAPE_EXPORT_FRAME);
    }
    const bool boxes = host.messageBoxes ==
                       std::vector<std::string>{"Bitte zuerst einen vorhandenen Zielordner wählen.",
                                                "Schreibfehler: " + frame0,
                                                "Datei konnte nicht geschrieben werden: " + frame0,
                                                "Nicht genug Arbeitsspeicher für diese Auflösung."};
    std::error_code ec;
    fs::remove_all(folder, ec);
    // _Exit ends the child without running destructors or atexit handlers; 0 means every check
    // matched.
    std::_Exit((boxes ? 0 : 2) + (status ? 0 : 4) + (cancel ? 0 : 8) + (saved ? 0 : 16));
}

TEST(HdrExportDeathTest, GermanTexts) {
    // The threadsafe style runs the child from a fresh start of the test binary, so the plugin
    // chooses its language anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test requires exit code 0; any other code's bits tell which check failed.
    EXPECT_EXIT(GermanExportInThisProcess(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace helio::testing
