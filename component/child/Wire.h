#pragma once
// The messages between the program and an interpreter child, over a stream socket pair:
// each one a length, a kind and a body of numbers and byte strings, with any descriptors
// (the page memory) passed alongside its first byte. Nothing here trusts the other side:
// a short, long or malformed message is a lost connection.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

enum class TKind : std::uint32_t {
    // Program to child.
    Init = 1,   // the confinement, the environment's part and the arguments
    RunString,  // text
    RunFile,    // name
    Exit,       //
    Quit,       // delete the instance and end
    Answer,     // a callback's answer: code, and bytes for stdin; a page buffer's descriptor
    BufferFree, // block, buffer: the page it held is stored
    // Child to program.
    Hello = 100, // the layers in force, and those missing in words
    Return,      // code, exit code: the call asked for has returned
    StdOut,      // text; answered unless the program said otherwise at Init
    StdErr,      // text
    StdIn,       // length; answered; not sent when the program said at Init it has none to run
    Open,        //
    Presize,     // width, height, raster, format, answered (0 or 1); answered when asked
    Size,        // width, height, raster, format, block, buffer, offset
    Page,        // copies, flush, block, buffer, answered (0 or 1); answered when asked
    Memory,      // block, buffer, length; answered with a buffer's descriptor, or code -1
    Free,        // block
};

// The longest message either side accepts: a console transfer, the arguments, a prelude.
constexpr std::size_t MaxBody = std::size_t(64) << 20;
// Descriptors one message may carry.
constexpr std::size_t MaxDescriptors = 4;

struct TMessage {
    TKind Kind = TKind::Return;
    std::string Body;
    std::vector<int> Descriptors; // owned by whoever holds the message once received

    TMessage() = default;
    explicit TMessage(TKind kind) : Kind(kind) {}
    TMessage& Add(std::int64_t value);
    TMessage& Add(std::string_view bytes);
};

// Reads a message's body in the order it was written; Ok() turns false for good on a
// read past its end.
class TReader {
  public:
    explicit TReader(const TMessage& message) : FBody(message.Body) {}
    std::int64_t Number();
    std::string Bytes();
    bool Ok() const { return FOk; }

  private:
    std::string_view FBody;
    std::size_t FAt = 0;
    bool FOk = true;
};

// One end of the connection; closes its descriptor when it goes.
class TChannel {
  public:
    explicit TChannel(int fd) : FFd(fd) {}
    ~TChannel();
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;

    int Fd() const { return FFd; }
    // False once the other side is gone. Sends the descriptors without giving them up.
    bool Send(const TMessage& message);
    // Waits for the next message; false when the connection is lost or broken.
    bool Receive(TMessage& message);

  private:
    int FFd;
    std::mutex FSendMutex; // a page given back from the coding thread sends beside the rest
};

// Closes every descriptor a message brought that nobody took.
void CloseDescriptors(TMessage& message);

} // namespace wire
