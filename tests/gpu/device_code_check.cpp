// What nvcc built into the GPU library, read back from the library's fat binary and from
// ptxas' report of the same build: device code for every supported target and portable assembly
// for the newest, and a cloud kernel that runs from registers alone (no spills, stack frame or
// local memory), calls no function but the listed ones and computes in single precision only.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// CloudKernel's registers per device target, as ptxas reports them for today's kernel. When a
// change of the kernel moves them for good, update them here.
struct TargetRegisters {
    int sm;
    int registers;
};
constexpr TargetRegisters kTargets[] = {{75, 202}, {86, 168}, {89, 168}, {120, 241}};

// The target whose portable assembly (PTX) the library carries for later devices.
constexpr int kPortableTarget = 120;

// How far a target's registers may move from its figure above. Two trial edits of the shading
// (clamps after the exponentials and of the march's weights, an angle reduction before sine and
// cosine) left all four counts unchanged; 16, two steps of the allocation in units of 8, lets
// such edits and ptxas' allocation jitter through and stops a growth of 7 to 10 %. Past 255 a
// thread has no register left and ptxas spills, which fails on its own.
constexpr int kRegisterMargin = 16;

// The kernel's mangled name begins so (a free function named CloudKernel).
constexpr std::string_view kKernelPrefix = "_Z11CloudKernel";

using Bytes = std::vector<uint8_t>;

struct Span {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    Span Sub(uint64_t offset, uint64_t length) const {
        if (offset > size || length > size - offset) throw std::runtime_error("read past the end");
        return {data + offset, length};
    }
    template <class T>
    T At(uint64_t offset) const {
        T value;
        std::memcpy(&value, Sub(offset, sizeof(T)).data, sizeof(T));  // little-endian host
        return value;
    }
    std::string_view Text() const { return {reinterpret_cast<const char*>(data), size}; }
};

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- ELF64, the format of the library and of each cubin in it ----------------------------------

constexpr uint32_t kSectionSymbols = 2;  // SHT_SYMTAB
constexpr uint8_t kSymbolFunction = 2;   // STT_FUNC

struct ElfSection {
    std::string name;
    uint32_t type;
    uint32_t link;
    Span bytes;
};

struct ElfSymbol {
    std::string name;
    uint8_t type;
};

std::string NameAt(Span strings, uint32_t offset) {
    const std::string_view all = strings.Text();
    if (offset >= all.size()) throw std::runtime_error("name outside its string table");
    const std::string_view rest = all.substr(offset);
    return std::string(rest.substr(0, rest.find('\0')));
}

std::vector<ElfSection> ElfSections(Span file) {
    constexpr uint8_t kMagic[] = {0x7f, 'E', 'L', 'F', 2, 1};  // 64-bit, little-endian
    if (file.size < 64 || std::memcmp(file.data, kMagic, sizeof kMagic) != 0) {
        throw std::runtime_error("not a 64-bit little-endian ELF file");
    }
    const auto tableOffset = file.At<uint64_t>(0x28);
    const auto entrySize = file.At<uint16_t>(0x3a);
    const auto count = file.At<uint16_t>(0x3c);
    const auto namesIndex = file.At<uint16_t>(0x3e);
    if (entrySize < 64 || namesIndex >= count) throw std::runtime_error("bad section table");
    std::vector<ElfSection> sections;
    std::vector<uint32_t> nameOffsets;
    for (uint16_t i = 0; i < count; ++i) {
        const Span header = file.Sub(tableOffset + uint64_t{i} * entrySize, 64);
        const auto type = header.At<uint32_t>(4);
        constexpr uint32_t kNoBits = 8;  // SHT_NOBITS: no bytes in the file
        const Span bytes =
            type == kNoBits ? Span{} : file.Sub(header.At<uint64_t>(24), header.At<uint64_t>(32));
        sections.push_back({"", type, header.At<uint32_t>(40), bytes});
        nameOffsets.push_back(header.At<uint32_t>(0));
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        sections[i].name = NameAt(sections[namesIndex].bytes, nameOffsets[i]);
    }
    return sections;
}

const ElfSection* FindSection(const std::vector<ElfSection>& sections, std::string_view name) {
    for (const auto& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Defined and undefined symbols alike, in the order of the symbol table (their index): a cubin
// names every function that code of it calls.
std::vector<ElfSymbol> ElfSymbols(const std::vector<ElfSection>& sections) {
    std::vector<ElfSymbol> symbols;
    for (const auto& table : sections) {
        if (table.type != kSectionSymbols) continue;
        if (!symbols.empty() || table.link >= sections.size()) {
            throw std::runtime_error("not one symbol table");
        }
        constexpr uint64_t kSymbolSize = 24;
        for (uint64_t at = 0; at + kSymbolSize <= table.bytes.size; at += kSymbolSize) {
            symbols.push_back({NameAt(sections[table.link].bytes, table.bytes.At<uint32_t>(at)),
                               static_cast<uint8_t>(table.bytes.At<uint8_t>(at + 4) & 0xf)});
        }
    }
    return symbols;
}

// A cubin's per-function attributes in its .nv.info section: records of a format byte, an
// attribute byte and a value, which for format 4 is a 16-bit size and that many bytes (here a
// symbol index and a figure) and for the others two bytes in place.
constexpr uint8_t kSizedAttribute = 4;
constexpr uint8_t kFrameSize = 0x11;      // bytes of stack frame
constexpr uint8_t kRegisterCount = 0x2f;  // registers per thread

std::map<uint32_t, uint32_t> FunctionAttribute(const ElfSection& info, uint8_t attribute) {
    std::map<uint32_t, uint32_t> bySymbol;
    uint64_t at = 0;
    while (at + 4 <= info.bytes.size) {
        const auto format = info.bytes.At<uint8_t>(at);
        const uint64_t size = format == kSizedAttribute ? info.bytes.At<uint16_t>(at + 2) : 0;
        if (format == kSizedAttribute && info.bytes.At<uint8_t>(at + 1) == attribute && size == 8) {
            bySymbol[info.bytes.At<uint32_t>(at + 4)] = info.bytes.At<uint32_t>(at + 8);
        }
        at += 4 + size;
    }
    return bySymbol;
}

// --- The fat binary: a sequence of containers, each a list of cubins and PTX texts ---------------

constexpr uint32_t kFatbinMagic = 0xba55ed50;
constexpr uint16_t kPtxEntry = 1;
constexpr uint16_t kCubinEntry = 2;

struct FatbinEntry {
    uint16_t kind;
    int sm;  // the compute capability as major * 10 + minor
    Span payload;
};

// A container: magic, version, its header's size (16 bits at 6) and its body's (64 bits at 8).
// An entry of the body: kind (16 bits at 0), its header's size (32 bits at 4), its payload's
// (64 bits at 8) and the compute capability (32 bits at 28).
std::vector<FatbinEntry> FatbinEntries(Span section) {
    std::vector<FatbinEntry> entries;
    uint64_t at = 0;
    while (at + 16 <= section.size && section.At<uint32_t>(at) == kFatbinMagic) {
        const auto headerSize = section.At<uint16_t>(at + 6);
        const auto bodySize = section.At<uint64_t>(at + 8);
        if (headerSize < 16) throw std::runtime_error("bad fat binary header");
        const Span body = section.Sub(at + headerSize, bodySize);
        uint64_t e = 0;
        while (e < body.size) {
            const auto entryHeaderSize = body.At<uint32_t>(e + 4);
            if (entryHeaderSize < 32) throw std::runtime_error("bad fat binary entry");
            const auto payloadSize = body.At<uint64_t>(e + 8);
            entries.push_back({body.At<uint16_t>(e), static_cast<int>(body.At<uint32_t>(e + 28)),
                               body.Sub(e + entryHeaderSize, payloadSize)});
            e += entryHeaderSize + payloadSize;
        }
        at += headerSize + bodySize;
    }
    for (; at < section.size; ++at) {
        if (section.At<uint8_t>(at) != 0) {
            throw std::runtime_error("unknown data in the fat binary");
        }
    }
    return entries;
}

std::string PtxText(Span payload) {
    constexpr uint8_t kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
    if (payload.size < 4 || std::memcmp(payload.data, kZstdMagic, 4) != 0) {
        const std::string_view text = payload.Text();
        return std::string(text.substr(0, text.find('\0')));
    }
    const unsigned long long size = ZSTD_getFrameContentSize(payload.data, payload.size);
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw std::runtime_error("compressed PTX of unknown size");
    }
    // The payload is padded beyond the compressed frame.
    const size_t frame = ZSTD_findFrameCompressedSize(payload.data, payload.size);
    if (ZSTD_isError(frame)) throw std::runtime_error(ZSTD_getErrorName(frame));
    std::string text(size, '\0');
    const size_t written = ZSTD_decompress(text.data(), text.size(), payload.data, frame);
    if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
    text.resize(std::min<size_t>(written, text.find('\0')));
    return text;
}

// --- What each source says about the kernel -----------------------------------------------------

bool IsKernel(std::string_view name) {
    return name.substr(0, kKernelPrefix.size()) == kKernelPrefix;
}

struct CubinKernel {
    int kernels = 0;  // functions named CloudKernel
    int registers = -1;
    int frameBytes = -1;
    std::vector<std::string> callees;  // every other function, defined or external
};

CubinKernel ReadCubin(Span cubin) {
    const auto sections = ElfSections(cubin);
    const ElfSection* info = FindSection(sections, ".nv.info");
    if (info == nullptr) throw std::runtime_error("a cubin without .nv.info");
    const auto registers = FunctionAttribute(*info, kRegisterCount);
    const auto frames = FunctionAttribute(*info, kFrameSize);
    const auto figure = [](const std::map<uint32_t, uint32_t>& bySymbol, uint32_t symbol) {
        const auto found = bySymbol.find(symbol);
        return found == bySymbol.end() ? -1 : static_cast<int>(found->second);
    };
    const auto symbols = ElfSymbols(sections);
    CubinKernel k;
    for (uint32_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i].type != kSymbolFunction) continue;
        if (IsKernel(symbols[i].name)) {
            ++k.kernels;
            k.registers = figure(registers, i);
            k.frameBytes = figure(frames, i);
        } else {
            k.callees.push_back(symbols[i].name);
        }
    }
    return k;
}

// ptxas -v for one target: "Compiling entry function 'K' for 'sm_75'", then the properties of K
// and of every function it calls ("N bytes stack frame, N bytes spill stores, N bytes spill
// loads"), and "Used N registers, ..." of the entry.
struct ReportedKernel {
    int compilations = 0;
    int registers = -1;
    int stackFrame = -1;
    int spillStores = -1;
    int spillLoads = -1;
    int localMemory = 0;      // "N bytes lmem", printed only when there is some
    int cumulativeStack = 0;  // "N bytes cumulative stack size", likewise
    std::vector<std::string> otherFunctions;
};

struct PtxasReport {
    std::map<int, ReportedKernel> kernels;  // by target
    std::vector<std::string> doubleWarnings;
};

PtxasReport ReadPtxasReport(const std::string& text) {
    static const std::regex compiling(R"(Compiling entry function '([^']+)' for 'sm_(\d+)')");
    static const std::regex properties(R"(Function properties for (\S+))");
    static const std::regex frame(
        R"((\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads)");
    static const std::regex used(R"(Used (\d+) registers)");
    static const std::regex lmem(R"((\d+) bytes lmem)");
    static const std::regex cumulative(R"((\d+) bytes cumulative stack size)");
    PtxasReport report;
    ReportedKernel* kernel = nullptr;  // the kernel compiled last, for the lines that follow
    bool kernelProperties = false;     // the next frame line is the kernel's own
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.find("double precision") != std::string::npos) {
            report.doubleWarnings.push_back(line);
        } else if (std::regex_search(line, m, compiling)) {
            kernel = nullptr;
            if (IsKernel(m[1].str())) {
                kernel = &report.kernels[std::stoi(m[2].str())];
                ++kernel->compilations;
            }
        } else if (kernel == nullptr) {
            continue;
        } else if (std::regex_search(line, m, properties)) {
            kernelProperties = IsKernel(m[1].str());
            if (!kernelProperties) kernel->otherFunctions.push_back(m[1].str());
        } else if (std::regex_search(line, m, frame)) {
            if (kernelProperties) {
                kernel->stackFrame = std::stoi(m[1].str());
                kernel->spillStores = std::stoi(m[2].str());
                kernel->spillLoads = std::stoi(m[3].str());
            }
        } else if (std::regex_search(line, m, used)) {
            kernel->registers = std::stoi(m[1].str());
            if (std::regex_search(line, m, lmem)) kernel->localMemory = std::stoi(m[1].str());
            if (std::regex_search(line, m, cumulative)) {
                kernel->cumulativeStack = std::stoi(m[1].str());
            }
        }
    }
    return report;
}

// Lines of the PTX that use doubles, call or declare a function, or use local memory.
struct PtxFindings {
    bool targetMatches = false;
    bool hasKernel = false;
    size_t lines = 0;
    std::vector<std::string> doubles, calls, functions, local;
};

// The first word of a PTX line after its guard predicate ("@%p1", "@!%p1"), if any.
std::string_view Instruction(std::string_view line) {
    const auto word = [&line] {
        const size_t begin = std::min(line.find_first_not_of(" \t"), line.size());
        const size_t end = std::min(line.find_first_of(" \t;", begin), line.size());
        const std::string_view w = line.substr(begin, end - begin);
        line.remove_prefix(end);
        return w;
    };
    const std::string_view first = word();
    return first.substr(0, 1) == "@" ? word() : first;
}

PtxFindings ReadPtx(const std::string& text, int sm) {
    static const std::regex entry(R"(\.entry\s+(\w+))");
    const std::regex target(R"(^\s*\.target\s+sm_)" + std::to_string(sm) + R"(\b)");
    PtxFindings f;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        ++f.lines;
        const auto has = [&line](std::string_view part) {
            return line.find(part) != std::string::npos;
        };
        const std::string numbered = std::to_string(f.lines) + ": " + line;
        const std::string_view instruction = Instruction(line);
        if (has(".target") && std::regex_search(line, target)) f.targetMatches = true;
        if (has(".entry") && std::regex_search(line, m, entry) && IsKernel(m[1].str())) {
            f.hasKernel = true;
        }
        if (has(".f64")) f.doubles.push_back(numbered);
        if (instruction == "call" || instruction.substr(0, 5) == "call.") {
            f.calls.push_back(numbered);
        }
        if (has(".func") || has(".callprototype")) f.functions.push_back(numbered);
        if (has(".local")) f.local.push_back(numbered);
    }
    return f;
}

// --- The library and the report, read once ------------------------------------------------------

struct DeviceCode {
    std::string error;  // why the library or the report could not be read
    Bytes library;
    std::vector<FatbinEntry> entries;  // into library
    PtxasReport report;
};

const DeviceCode& Built() {
    static const DeviceCode code = [] {
        DeviceCode c;
        try {
            c.library = ReadFile(HELIO_GPU_LIBRARY_PATH);
            const auto sections = ElfSections({c.library.data(), c.library.size()});
            const ElfSection* fatbin = FindSection(sections, ".nv_fatbin");
            if (fatbin == nullptr) {
                throw std::runtime_error("no .nv_fatbin section: no device code");
            }
            c.entries = FatbinEntries(fatbin->bytes);
            const Bytes report = ReadFile(HELIO_PTXAS_REPORT_PATH);
            c.report = ReadPtxasReport(std::string(report.begin(), report.end()));
        } catch (const std::exception& e) {
            c.error = e.what();
        }
        return c;
    }();
    return code;
}

std::vector<const FatbinEntry*> EntriesOf(uint16_t kind, int sm) {
    std::vector<const FatbinEntry*> found;
    for (const auto& e : Built().entries) {
        if (e.kind == kind && e.sm == sm) found.push_back(&e);
    }
    return found;
}

std::string Joined(const std::vector<std::string>& items, size_t most = 5) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < most; ++i) out += "\n  " + items[i];
    if (items.size() > most) out += "\n  ... " + std::to_string(items.size() - most) + " more";
    return out;
}

TEST(DeviceCode, HoldsEveryTargetAndThePortableAssembly) {
    const DeviceCode& code = Built();
    ASSERT_EQ(code.error, "");
    std::string held;
    for (const auto& e : code.entries) {
        const char* kind = e.kind == kPtxEntry     ? " compute_"
                           : e.kind == kCubinEntry ? " sm_"
                                                   : " ?";
        held += kind + std::to_string(e.sm);
    }
    std::printf("device code in %s:%s\n", HELIO_GPU_LIBRARY_PATH, held.c_str());
    for (const auto& t : kTargets) {
        EXPECT_EQ(EntriesOf(kCubinEntry, t.sm).size(), 1u) << "device code for sm_" << t.sm;
    }
    EXPECT_EQ(EntriesOf(kPtxEntry, kPortableTarget).size(), 1u)
        << "portable assembly for compute_" << kPortableTarget;
}

TEST(DeviceCode, PortableAssemblyIsSinglePrecisionWithoutCallsOrLocalMemory) {
    ASSERT_EQ(Built().error, "");
    const auto ptx = EntriesOf(kPtxEntry, kPortableTarget);
    ASSERT_EQ(ptx.size(), 1u) << "portable assembly for compute_" << kPortableTarget;
    const PtxFindings f = ReadPtx(PtxText(ptx[0]->payload), kPortableTarget);
    std::printf(
        "PTX compute_%d: %zu lines; .f64 on %zu, calls on %zu, functions on %zu, "
        ".local on %zu\n",
        kPortableTarget, f.lines, f.doubles.size(), f.calls.size(), f.functions.size(),
        f.local.size());
    EXPECT_TRUE(f.targetMatches) << "no .target sm_" << kPortableTarget;
    EXPECT_TRUE(f.hasKernel) << "no .entry " << kKernelPrefix << "...";
    EXPECT_TRUE(f.doubles.empty()) << "double precision:" << Joined(f.doubles);
    EXPECT_TRUE(f.calls.empty()) << "calls:" << Joined(f.calls);
    EXPECT_TRUE(f.functions.empty()) << "functions besides the kernel:" << Joined(f.functions);
    EXPECT_TRUE(f.local.empty()) << "local memory:" << Joined(f.local);
}

TEST(DeviceCode, PtxasWarnsOfNoDoublePrecision) {
    ASSERT_EQ(Built().error, "");
    const auto& warnings = Built().report.doubleWarnings;
    EXPECT_TRUE(warnings.empty()) << warnings.size() << " warnings:" << Joined(warnings);
}

void PrintTo(const TargetRegisters& t, std::ostream* os) {
    *os << "sm_" << t.sm;
}

class KernelOnTarget : public testing::TestWithParam<TargetRegisters> {};

TEST_P(KernelOnTarget, RunsFromRegistersAloneAndCallsNothing) {
    const TargetRegisters target = GetParam();
    ASSERT_EQ(Built().error, "");
    const auto cubins = EntriesOf(kCubinEntry, target.sm);
    ASSERT_EQ(cubins.size(), 1u) << "device code for sm_" << target.sm;
    const CubinKernel cubin = ReadCubin(cubins[0]->payload);
    const auto found = Built().report.kernels.find(target.sm);
    ASSERT_NE(found, Built().report.kernels.end())
        << "ptxas compiled no CloudKernel for sm_" << target.sm << " in " HELIO_PTXAS_REPORT_PATH;
    const ReportedKernel& r = found->second;

    std::printf(
        "CloudKernel sm_%d: %d registers (expected %d +- %d), %d bytes stack frame, "
        "%d/%d bytes spill stores/loads, %d bytes local memory, calls:%s\n",
        target.sm, r.registers, target.registers, kRegisterMargin, r.stackFrame, r.spillStores,
        r.spillLoads, r.localMemory,
        cubin.callees.empty() ? " none" : Joined(cubin.callees).c_str());

    EXPECT_EQ(cubin.kernels, 1);
    EXPECT_EQ(r.compilations, 1);
    // The report must be the one of this library's build.
    EXPECT_EQ(r.registers, cubin.registers) << "the report and the library disagree";
    EXPECT_EQ(cubin.frameBytes, 0);
    EXPECT_EQ(r.stackFrame, 0);
    EXPECT_EQ(r.spillStores, 0);
    EXPECT_EQ(r.spillLoads, 0);
    EXPECT_EQ(r.localMemory, 0);
    EXPECT_EQ(r.cumulativeStack, 0);
    EXPECT_TRUE(cubin.callees.empty()) << "calls:" << Joined(cubin.callees);
    EXPECT_TRUE(r.otherFunctions.empty()) << "functions compiled:" << Joined(r.otherFunctions);
    EXPECT_LE(std::abs(r.registers - target.registers), kRegisterMargin)
        << "registers moved beyond the margin; if that is meant, update kTargets";
}

INSTANTIATE_TEST_SUITE_P(Targets, KernelOnTarget, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<TargetRegisters>& param) {
                             return "sm_" + std::to_string(param.param.sm);
                         });

}  // namespace
