#pragma once
// Small helpers shared by the component tests: private folders, files written by the
// tests, and the message of whatever a call raised.
#include "component/GhostScript.h"
#include "platform/Screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder under the test data folder (or the system's temporary one), removed at
// the end of the test.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("PSV_TEST_DATA");
        std::string templ =
            ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "psv-XXXXXX";
        fs::create_directories(fs::path(templ).parent_path());
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = fs::canonical(templ);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return FPath; }
    // Writes `content` to `name` inside the folder and answers the full path.
    std::string Write(const std::string& name, std::string_view content) const {
        const fs::path p = FPath / name;
        std::ofstream out(p, std::ios::binary);
        out.write(content.data(), std::streamsize(content.size()));
        return p.string();
    }

  private:
    fs::path FPath;
};

// The message of what `call` raised, or "(nothing raised)".
template <typename F> std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
    return "(nothing raised)";
}

// Puts back the current directory, the screen depth and the component's shared state.
class ComponentState {
  public:
    ComponentState() : FCwd(fs::current_path()) { Clean(); }
    ~ComponentState() {
        std::error_code ec;
        fs::current_path(FCwd, ec);
        Clean();
    }
    ComponentState(const ComponentState&) = delete;
    ComponentState& operator=(const ComponentState&) = delete;

  private:
    static void Clean() {
        InputSlot = nullptr;
        OutputSlot = nullptr;
        ErrorSlot = nullptr;
        PageGeneratedSlot = nullptr;
        PageList.Clear();
        PageCounter = 0;
        platform::OverrideScreenColourDepth(0);
    }
    fs::path FCwd;
};

// 0xffRRGGBB, the page bitmap's pixel format.
constexpr std::uint32_t Rgb(int r, int g, int b) {
    return 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
}

// A page image as plain pixels, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const {
        return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

inline Picture FromBitmap(const platform::TBitmap& page) {
    Picture p{page.Width(), page.Height(), {}};
    for (int y = 0; y < p.height; ++y)
        p.pixels.insert(p.pixels.end(), page.ConstScanLine(y), page.ConstScanLine(y) + p.width);
    return p;
}

// The first pixel where two pictures differ, as text; empty when they are equal.
inline std::string Difference(const Picture& got, const Picture& want) {
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               " instead of " + std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (got.At(x, y) != want.At(x, y)) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel %d,%d is %08x instead of %08x", x, y,
                              got.At(x, y), want.At(x, y));
                return text;
            }
    return {};
}

} // namespace testsupport
