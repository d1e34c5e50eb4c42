#include "PdfWrite.h"

#include "LibraryInstance.h"
#include "TempDir.h"
#include "child/Remote.h"
#include "gsapi.h"
#include "platform/Exception.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// What the writer says, kept for the error it ends with.
struct TConsoleText {
    std::string Text;
};

int GSDLLCALL NoInput(void*, char*, int) {
    return 0;
}

int GSDLLCALL KeepOutput(void* handle, const char* text, int len) {
    auto* console = static_cast<TConsoleText*>(handle);
    console->Text.append(text, std::size_t(len));
    // The last few lines are enough to say what went wrong.
    if (console->Text.size() > 8192)
        console->Text.erase(0, console->Text.size() - 4096);
    return len;
}

// The last line of what the writer said that is not empty.
std::string LastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos)
        return {};
    const std::size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// One instance of the writer, ended and deleted however the run ends.
class TWriter : public TLibraryInstance {
  public:
    TWriter(TConsoleText& console, const std::string& folder) : TLibraryInstance(&console) {
        if (!Made())
            throw platform::Exception("The PDF writer could not be started.");
        interp::SetAccess(Get(), {{folder}, {folder}, {}});
        gsapi_set_stdio(Get(), NoInput, KeepOutput, KeepOutput);
    }
};

bool Failed(int code) {
    return code < 0 && code != gs_error_Quit;
}

} // namespace

TPdfOutput::TPdfOutput(std::string folder)
    : FFolder(std::move(folder)), FPath(FFolder + "/document.pdf") {}

TPdfOutput::~TPdfOutput() {
    if (FFolder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

TPdfOutput::TPdfOutput(TPdfOutput&& other) noexcept
    : FFolder(std::exchange(other.FFolder, {})), FPath(std::move(other.FPath)) {}

TPdfOutput WritePdf(const TPreparedDocument& document, const std::optional<dsc::TPageSet>& pages,
                    const std::string& scratchParent) {
    TPdfOutput output(MakePrivateFolder(scratchParent));
    const std::string folder = std::filesystem::path(output.Path()).parent_path().string();
    // Named as this process's: a later start removes it only once this process is gone.
    {
        const std::string pid = std::to_string(::getpid()) + "\n";
        const int fd = ::open((folder + "/" + OwnerFileName).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t put = ::write(fd, pid.data(), pid.size());
            ::close(fd);
        }
    }
    // The pages go to the writer as a file of its folder, under a name of ours that no file
    // of the library's own search path has.
    const std::string input = folder + "/psviewer-pages-to-pdf";
    {
        const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw platform::Exception("The PDF could not be written: no file in " + folder + ".");
        try {
            WriteDocumentPages(document, pages, fd, input);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    TConsoleText console;
    TWriter writer(console, folder);
    std::vector<std::string> args{"psviewer",          "-q",
                                  "-dNOPAUSE",         "-dBATCH",
                                  "-sDEVICE=pdfwrite", "-sOutputFile=" + output.Path()};
    for (std::string& extra : document.ExtraArguments())
        args.push_back(std::move(extra));
    int code = writer.Init(std::move(args));
    if (!Failed(code) && !document.Prelude().empty())
        code = writer.RunString(document.Prelude());
    if (!Failed(code))
        code = writer.RunFile(input);
    const int exit = writer.Exit();
    struct stat written {};
    if (Failed(code) || Failed(exit) || ::stat(output.Path().c_str(), &written) != 0 ||
        written.st_size == 0) {
        const std::string said = LastLine(console.Text);
        throw platform::Exception("The PDF writer could not write the document" +
                                  (said.empty() ? std::string(".") : ": " + said));
    }
    ::unlink(input.c_str());
    return output;
}
