// transferbench: the pixel transfer of each format into a page bitmap, and the page
// store's coding and decoding, on an A4 page at 600 dpi, against memcpy of the same bytes,
// and a thumbnail reduced from the coded page.
// Prints one line per format: milliseconds per page and GB/s of bytes read plus written.
// Given binary PPM files (psrender -o), it codes those pages instead, as the store's coding
// thread does, and prints what coding and packing each cost and keep.
#include "component/store/PageCodec.h"
#include "component/store/WorkerPool.h"
#include "platform/Bitmap.h"
#include "platform/PixelTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Width = 4960;
constexpr int Height = 7016;

// Fastest of several runs, in milliseconds.
double Time(const std::function<void()>& work) {
    work();
    double best = 1e30;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

void Line(const char* what, double ms, double bytes) {
    std::printf("%-28s %8.2f ms %8.1f GB/s\n", what, ms, bytes / ms / 1e6);
}

// A binary PPM as the library's 24-bit rows (8-byte aligned, top first); empty when it is none.
std::vector<std::uint8_t> ReadPpm(const char* name, int& width, int& height, std::size_t& raster) {
    std::ifstream in(name, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || width <= 0 || height <= 0)
        return {};
    raster = (std::size_t(width) * 3 + 7) / 8 * 8;
    std::vector<std::uint8_t> rows(raster * std::size_t(height));
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(rows.data() + std::size_t(y) * raster),
                std::streamsize(width) * 3);
    return in ? rows : std::vector<std::uint8_t>();
}

int CodePages(int count, char** names) {
    double code = 0, pack = 0, codedBytes = 0, packedBytes = 0, raw = 0;
    for (int i = 0; i < count; ++i) {
        int width = 0, height = 0;
        std::size_t raster = 0;
        const std::vector<std::uint8_t> rows = ReadPpm(names[i], width, height, raster);
        if (rows.empty()) {
            std::fprintf(stderr, "%s: not a binary PPM\n", names[i]);
            return 1;
        }
        pagecodec::TPageSource source;
        source.bits = rows.data();
        source.raster = raster;
        source.width = width;
        source.height = height;
        source.bitsPerPixel = 24;
        std::shared_ptr<const pagecodec::TEncodedPage> coded, packed;
        code += Time([&] { coded = pagecodec::Encode(source, nullptr); });
        pack += Time([&] { packed = pagecodec::Encode(source, nullptr, true); });
        codedBytes += double(coded->Bytes());
        packedBytes += double(packed->Bytes());
        raw += double(rows.size());
    }
    std::printf("pages=%d code_ms=%.3f code_pack_ms=%.3f coded_kb=%.1f packed_kb=%.1f "
                "raw_kb=%.1f\n",
                count, code / count, pack / count, codedBytes / count / 1024,
                packedBytes / count / 1024, raw / count / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        return CodePages(argc - 1, argv + 1);
    std::mt19937 random(42);
    platform::TBitmap bitmap;
    bitmap.SetSize(Width, Height);
    const double out = double(Width) * Height * 4;

    std::vector<std::uint8_t> from(std::size_t(Width) * Height * 4 + 64);
    std::vector<std::uint8_t> to(from.size());
    for (auto& b : from)
        b = std::uint8_t(random());
    const double memcpyMs = Time([&] { std::memcpy(to.data(), from.data(), std::size_t(out)); });
    std::printf("%-28s %8s    %8s\n", "page transfer (A4 600 dpi)", "time", "rate");
    Line("memcpy of the 32-bit page", memcpyMs, 2 * out);

    std::vector<platform::TRGBQuad> table(256);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7), 0};
    for (const int bits : {1, 4, 8, 16, 24, 32}) {
        const std::size_t raster = (platform::RowBytes(Width, bits) + 7) / 8 * 8;
        const auto palette = platform::PaletteWords(
            std::span<const platform::TRGBQuad>(table).first(bits <= 8 ? 1u << bits : 0u), bits);
        const platform::RowConverter convert = platform::ConverterFor(bits);
        // Bottom row first, as the library draws.
        const double ms = Time([&] {
            for (int line = 0; line < Height; ++line)
                convert(from.data() + std::size_t(line) * raster,
                        bitmap.ScanLine(Height - 1 - line), Width, palette.data());
        });
        char name[40];
        std::snprintf(name, sizeof name, "convert %2d bits", bits);
        Line(name, ms, double(raster) * Height + out);
    }

    // The store on a page like a manual's (text lines of black strokes on white) and on a
    // photograph (no two pixels alike), both in the library's 24-bit layout.
    const std::size_t raster = (std::size_t(Width) * 3 + 7) / 8 * 8;
    std::vector<std::uint8_t> text(raster * Height, 0xff);
    for (int y = 600; y < Height - 600; ++y) {
        if ((y / 100) % 2)
            continue;
        std::uint8_t* row = text.data() + std::size_t(y) * raster;
        for (int x = 500; x < Width - 500; x += 20 + int(random() % 40))
            std::memset(row + 3 * x, 0, 3 * (4 + random() % 8));
    }
    std::vector<std::uint8_t> photo(raster * Height);
    for (auto& b : photo)
        b = std::uint8_t(random());
    TWorkerPool serial(0);
    TWorkerPool& shared = TWorkerPool::Shared();
    for (const auto* page : {&text, &photo}) {
        pagecodec::TPageSource source;
        source.bits = page->data();
        source.raster = raster;
        source.width = Width;
        source.height = Height;
        source.bitsPerPixel = 24;
        source.bottomFirst = true;
        const char* kind = page == &text ? "text" : "photo";
        for (TWorkerPool* pool : {&serial, &shared}) {
            std::shared_ptr<const pagecodec::TEncodedPage> coded;
            const double encodeMs = Time([&] { coded = pagecodec::Encode(source, pool); });
            platform::TBitmap decoded;
            const double decodeMs = Time([&] { pagecodec::Decode(*coded, decoded, pool); });
            char name[64];
            std::snprintf(name, sizeof name, "code %s, %u thread%s", kind, pool->Threads(),
                          pool->Threads() > 1 ? "s" : "");
            Line(name, encodeMs, double(page->size()) + double(coded->Bytes()));
            std::snprintf(name, sizeof name, "decode %s, %u thread%s", kind, pool->Threads(),
                          pool->Threads() > 1 ? "s" : "");
            Line(name, decodeMs, double(coded->Bytes()) + out);
        }
        // As pages are coded in the background: one thread, packed.
        std::shared_ptr<const pagecodec::TEncodedPage> packed;
        const double packMs = Time([&] { packed = pagecodec::Encode(source, nullptr, true); });
        char name[64];
        std::snprintf(name, sizeof name, "code+pack %s, 1 thread", kind);
        Line(name, packMs, double(page->size()) + double(packed->Bytes()));
        platform::TBitmap decoded;
        const double unpackMs = Time([&] { pagecodec::Decode(*packed, decoded, &shared); });
        std::snprintf(name, sizeof name, "decode packed %s, %u threads", kind, shared.Threads());
        Line(name, unpackMs, double(packed->Bytes()) + out);
        // A thumbnail of the panel's size (120 x 150) from the packed page.
        const int factor = pagecodec::ReductionFor(Width, Height, 120, 150);
        for (TWorkerPool* pool : {&serial, &shared}) {
            const double reducedMs = Time([&] { pagecodec::DecodeReduced(*packed, factor, pool); });
            std::snprintf(name, sizeof name, "thumbnail %s, %u thread%s", kind, pool->Threads(),
                          pool->Threads() > 1 ? "s" : "");
            Line(name, reducedMs, double(packed->Bytes()));
        }
    }
    return 0;
}
