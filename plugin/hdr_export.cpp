/*
 * Renders the sky shader's settings to an image, encodes it as Radiance HDR and writes it into the
 * chosen folder, for the document's current frame or for each frame of a range. ExportHdrFrame
 * does the work for one frame: it reads the folder and name from the container, builds settings
 * for the given seconds, renders, encodes and hands the bytes to WriteWholeFile. The range export
 * sets the document's time frame by frame and evaluates the document before each export, so the
 * container holds that frame's values; a local guard puts the time back on every way out.
 * BuildVersionDescription loads the node's description and writes the version label into it.
 */
#include "plugin/hdr_export.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "host/sdk/host_ops.h"
#include "model/render.h"
#include "model/sky_image_io.h"
#include "plugin/helioscape_shader.h"
#include "plugin/message_language.h"
#include "plugin/plugin_ids.h"
#include "plugin/shader_parameters.h"

namespace helio {
namespace {

// The longest suffix, for the most negative int32, is "_-2147483648.hdr": 16 characters plus the
// terminator, well inside 32.
constexpr size_t kSuffixBufferSize = 32;  // bytes for "_%04d.hdr" with any int32
constexpr uint32_t kFileType = FourCharCode('C', '4', 'D', 'C');
constexpr uint32_t kFileCreator = FourCharCode('C', '4', 'D', '1');

// The language is chosen at each call, so every message follows the setting in force when it is
// built.
HostString Text(const char* english, const char* german) {
    return ConstString(UseEnglish() ? english : german);
}

// A zero denominator gives 0 seconds rather than a division by zero.
double SecondsOf(HostTime time) {
    return time.denominator != 0.0 ? time.numerator / time.denominator : 0.0;
}

// When the container cannot be allocated or the query fails, the key counts as not held, and a
// range export carries on.
bool EscapeHeld() {
    HostContainer* state = AllocContainer();
    if (state == nullptr) return false;
    bool held = false;
    if (QueryInputState(INPUT_DEVICE_KEYBOARD, INPUT_CHANNEL_ESCAPE, state)) {
        held = ReadInt32Param(state, INPUT_RESULT_VALUE, 0) != 0;
    }
    FreeContainer(state);
    return held;
}

// Evaluates the whole document, so node containers carry the values of its current time; the range
// export needs this after every time change.
void Evaluate(HostDocument* doc) {
    EvaluateDocument(doc, nullptr, true, true, true, BUILDFLAGS_NONE);
}

// Writes bytes to path; false with the reason in error. A file counts as written only when the
// write and the close (which puts it under its final name) both succeed.
bool WriteWholeFile(const HostFilename& path, const std::vector<uint8_t>& bytes,
                    HostString& error) {
    const HostString pathText = FilenameToString(path);
    HostFile* file = AllocFile();
    if (file == nullptr || !OpenFileForWrite(file, path, FILEOPEN_WRITE, FILEDIALOG_NONE,
                                             BYTEORDER_V_INTEL, kFileType, kFileCreator)) {
        // A failed allocation and a failed open give the same message.
        FreeFile(file);
        error = FormatText(
            Text("File could not be written: @", "Datei konnte nicht geschrieben werden: @"),
            {pathText});
        return false;
    }
    // The close is attempted even after a failed write, so the file is always closed before it is
    // freed.
    const bool written = WriteFileBytes(file, bytes.data(), static_cast<int64_t>(bytes.size()));
    const bool closed = CloseFile(file);
    FreeFile(file);
    if (!written || !closed) {
        error = FormatText(Text("Write error: @", "Schreibfehler: @"), {pathText});
        return false;
    }
    return true;
}

}  // namespace

int32_t FrameOfTime(HostTime time, int32_t fps) {
    // Example: fps 25, numerator 1, denominator 3 gives floor(25) / 3 = 8.33, truncated to frame
    // 8.
    const double den = std::floor(time.denominator);
    // A denominator in [0, 1) floors to 0 and gives frame 0.
    if (den == 0.0) return 0;
    const double frame = std::trunc(std::floor(static_cast<double>(fps) * time.numerator) / den);
    // Both int32 limits are frames of their own; only a frame outside them (or NaN) has none.
    if (!(frame >= -2147483648.0 && frame <= 2147483647.0)) return 0;
    return static_cast<int32_t>(frame);
}

HostString ExportFileName(const HostString& name, int32_t frame) {
    char suffix[kSuffixBufferSize];
    // %04d pads to four characters, sign included: frame 7 gives "_0007.hdr", frame -3 gives
    // "_-003.hdr", frame 12345 gives "_12345.hdr".
    std::snprintf(suffix, sizeof suffix, "_%04d.hdr", frame);
    HostString file = name;
    // Inserting at the string's length appends the suffix.
    StringInsert(file, ConstString(suffix), StringLength(file));
    return file;
}

bool ExportHdrFrame(const HostContainer* container, int32_t frame, double seconds,
                    HostString& error) {
    const HostFilename folder = ReadFilenameParam(container, HELIOSCAPE_EXPORT_FOLDER);
    if (!FilenameIsSet(folder) || !PathExists(folder, true)) {
        error = Text("Please choose an existing target folder first.",
                     "Bitte zuerst einen vorhandenen Zielordner wählen.");
        return false;
    }
    HostString name = ReadStringParam(container, HELIOSCAPE_EXPORT_NAME);
    // An empty name falls back to the default, so a file is never named only by its suffix.
    if (StringLength(name) == 0) name = ConstString(kDefaultExportName);

    // Both are declared outside the try, so the image size and the encoded bytes outlive it for
    // the write and the console line.
    SkyImage image;
    std::vector<uint8_t> bytes;
    try {
        const SkySettings settings = ReadSkySettings(container, seconds);
        const ParallelForFn parallelFor = HostParallelForFn();
        // A failed render is reported as too little memory; a failed encoding gets its own
        // message.
        if (!RenderSkyImage(settings, image, parallelFor)) {
            error = Text("Not enough memory for this resolution.",
                         "Nicht genug Arbeitsspeicher für diese Auflösung.");
            return false;
        }
        if (!EncodeHdr(image, bytes, parallelFor)) {
            error = Text("HDR encoding failed.", "HDR-Kodierung fehlgeschlagen.");
            return false;
        }
    } catch (const std::exception&) {
        // Memory ran out outside the render's guarded allocations (a map, a table).
        error = Text("Not enough memory for this resolution.",
                     "Nicht genug Arbeitsspeicher für diese Auflösung.");
        return false;
    }

    const HostFilename path = FilenameJoin(folder, FilenameFromString(ExportFileName(name, frame)));
    // On failure WriteWholeFile has already filled error.
    if (!WriteWholeFile(path, bytes, error)) return false;
    ConsoleWrite(
        FormatText(Text("Helioscape: @ saved (@ x @)", "Helioscape: @ gespeichert (@ x @)"),
                   {FilenameToString(path), IntToText(image.width), IntToText(image.height)}),
        TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
    return true;
}

void ExportCurrentFrame(HostNode* node) {
    HostDocument* doc = GetNodeDocument(node);
    const HostContainer* container = GetNodeContainer(node);
    if (doc == nullptr || container == nullptr) return;
    const HostTime now = GetDocumentTime(doc);
    // The frame and the seconds come from the same time, so the file name matches the sky it
    // holds.
    const int32_t frame = FrameOfTime(now, GetDocumentFps(doc));
    HostString error;
    SetStatusBusy();
    const bool ok = ExportHdrFrame(container, frame, SecondsOf(now), error);
    ClearStatus();
    // The status is cleared before any message box appears.
    if (!ok) HostMessageBox(error, GEMB_ICONEXCLAMATION);
}

void ExportFrameRange(HostNode* node) {
    HostDocument* doc = GetNodeDocument(node);
    const HostContainer* container = GetNodeContainer(node);
    if (doc == nullptr || container == nullptr) return;
    int32_t a = ReadInt32Param(container, HELIOSCAPE_EXPORT_FIRST_FRAME, 0);
    int32_t b = ReadInt32Param(container, HELIOSCAPE_EXPORT_LAST_FRAME, 0);
    // The range may be entered in either order: first 20 and last 10 export frames 10 to 20.
    if (b < a) std::swap(a, b);
    const int32_t fps = GetDocumentFps(doc);
    const HostTime saved = GetDocumentTime(doc);
    bool ok = true;
    HostString error;
    // In double because b - a + 1 can exceed int32: from -2147483648 to 2147483647 it is
    // 4294967296.
    const double count = static_cast<double>(b) - a + 1.0;
    // The time is restored on every way out, an exception included.
    struct RestoreTime {
        HostDocument* doc;
        HostTime saved;
        // Besides the time, it evaluates the document again so the scene matches the restored
        // time, clears the status and requests a redraw.
        ~RestoreTime() {
            SetDocumentTime(doc, saved);
            Evaluate(doc);
            ClearStatus();
            RequestGlobalUpdate(0);
        }
    };
    {
        RestoreTime restore{doc, saved};
        // An int64 counter lets the loop end when b is the int32 maximum, where an int32 ++f would
        // overflow.
        for (int64_t f = a; f <= b; ++f) {
            const int32_t frame = static_cast<int32_t>(f);
            // Polled before each frame, so a frame already started is finished; a cancel is only a
            // console line, and ok stays true, so no message box follows.
            if (EscapeHeld()) {
                ConsoleWrite(FormatText(Text("Helioscape: cancelled with ESC at frame @",
                                             "Helioscape: Abbruch durch ESC bei Bild @"),
                                        {IntToText(frame)}),
                             TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
                break;
            }
            // Setting the time and then evaluating gives the node's container this frame's
            // animated values.
            SetDocumentTime(doc, TimeFromFraction(frame, fps));
            Evaluate(doc);
            SetStatusText(FormatText(Text("Helioscape: frame @ / @ (ESC = cancel)",
                                          "Helioscape: Bild @ / @ (ESC = Abbruch)"),
                                     {IntToText(frame), IntToText(b)}));
            // Frames done, this one included, over the total: from 1 to 4, frame 2 shows 2 * 100 /
            // 4 = 50 percent.
            SetStatusPercent(
                static_cast<int32_t>((static_cast<double>(f) - a + 1.0) * 100.0 / count));
            // Read again after each evaluation, so the export sees the container as it is for this
            // frame.
            const HostContainer* current = GetNodeContainer(node);
            if (current == nullptr) {
                ok = false;
                break;
            }
            ok = ExportHdrFrame(current, frame, SecondsOf(GetDocumentTime(doc)), error);
            if (!ok) break;
        }
    }
    // Shown only after the guarded scope has closed, so after the time is restored.
    if (!ok) HostMessageBox(error, GEMB_ICONEXCLAMATION);
}

bool BuildVersionDescription(HostNode* node, HostDescription* description, int32_t& flags) {
    if (description == nullptr) return false;
    if (!LoadNodeDescription(description, GetNodeType(node))) return false;
    // The loaded flag is set only once the description has loaded.
    flags |= DESCFLAGS_DESC_LOADED;
    // A description without the label parameter still counts as loaded.
    if (HostContainer* label =
            DescriptionParameter(description, DescriptionId(HELIOSCAPE_VERSION_LABEL))) {
        WriteStringParam(label, ELEMENT_LABEL, ConstString(kVersionLabel));
        WriteStringParam(label, ELEMENT_SHORT_LABEL, ConstString(kVersionLabel));
    }
    return true;
}

}  // namespace helio
