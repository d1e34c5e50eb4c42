/*
 * Frames messages on a stream socket and reads their bodies back. A sender builds a body with
 * chained Add calls, and Send writes a fixed header, then the body, attaching descriptors to the
 * first bytes. Receive takes the header first, learns the body's length from it, then fills the
 * body, which a TReader decodes in the order it was written. Neither end can resynchronise after a
 * failure partway through a message, since the stream has no marks between messages.
 */
#include "Wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {
namespace {

struct THeader {
    std::uint32_t Length; // of the body
    std::uint32_t Kind;
};

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into a false return instead of a SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed its end, so a message cut short fails like an error does.
        if (got <= 0)
            return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

} // namespace

TMessage& TMessage::Add(std::int64_t value) {
    // Raw bytes in the host's own byte order, which suits two processes on one machine.
    Body.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
}

TMessage& TMessage::Add(std::string_view bytes) {
    // The length goes first so that Bytes() knows where to stop: "abc" takes 8 + 3 = 11 bytes.
    Add(std::int64_t(bytes.size()));
    Body.append(bytes);
    return *this;
}

std::int64_t TReader::Number() {
    std::int64_t value = 0;
    // FAt never passes the body's size, so the subtraction cannot wrap.
    if (!FOk || FBody.size() - FAt < sizeof value) {
        FOk = false;
        return 0;
    }
    std::memcpy(&value, FBody.data() + FAt, sizeof value);
    FAt += sizeof value;
    return value;
}

std::string TReader::Bytes() {
    const std::int64_t size = Number();
    // The sign is tested before the cast, which would turn -1 into a huge unsigned length.
    if (!FOk || size < 0 || std::uint64_t(size) > FBody.size() - FAt) {
        FOk = false;
        return {};
    }
    std::string bytes(FBody.substr(FAt, std::size_t(size)));
    FAt += std::size_t(size);
    return bytes;
}

TChannel::~TChannel() {
    if (FFd >= 0)
        close(FFd);
}

bool TChannel::Send(const TMessage& message) {
    if (message.Body.size() > MaxBody || message.Descriptors.size() > MaxDescriptors)
        return false;
    // Held until the whole message is out, or two threads' bytes would mix in the stream.
    const std::lock_guard lock(FSendMutex);
    const THeader header{std::uint32_t(message.Body.size()), std::uint32_t(message.Kind)};
    iovec parts[2] = {{const_cast<THeader*>(&header), sizeof header},
                      {const_cast<char*>(message.Body.data()), message.Body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)] = {};
    if (!message.Descriptors.empty()) {
        const std::size_t bytes = sizeof(int) * message.Descriptors.size();
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(c), message.Descriptors.data(), bytes);
    }
    // The descriptors go with the first bytes; the rest follows as plain data.
    ssize_t sent;
    do
        sent = sendmsg(FFd, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return false;
    std::size_t done = std::size_t(sent);
    // A short send can end in either part: after 3 bytes, 5 of the header remain; after 20, the
    // body resumes at byte 12.
    if (done < sizeof header) {
        if (!SendAll(FFd, reinterpret_cast<const char*>(&header) + done, sizeof header - done))
            return false;
        done = sizeof header;
    }
    done -= sizeof header;
    return SendAll(FFd, message.Body.data() + done, message.Body.size() - done);
}

bool TChannel::Receive(TMessage& message) {
    message = TMessage();
    THeader header{};
    // Asks for the header alone, leaving body bytes in the socket for ReceiveAll.
    iovec part{&header, sizeof header};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxDescriptors)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = recvmsg(FFd, &msg, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            message.Descriptors.push_back(fd);
        }
    }
    // Tested after the loop, so descriptors that did arrive are listed and get closed.
    const bool broken = (msg.msg_flags & MSG_CTRUNC) != 0;
    if (broken ||
        (std::size_t(got) < sizeof header &&
         !ReceiveAll(FFd, reinterpret_cast<char*>(&header) + got,
                     sizeof header - std::size_t(got))) ||
        header.Length > MaxBody) {
        CloseDescriptors(message);
        return false;
    }
    message.Kind = TKind(header.Kind);
    message.Body.resize(header.Length);
    if (!ReceiveAll(FFd, message.Body.data(), message.Body.size())) {
        CloseDescriptors(message);
        return false;
    }
    return true;
}

void CloseDescriptors(TMessage& message) {
    for (const int fd : message.Descriptors)
        close(fd);
    message.Descriptors.clear();
}

} // namespace wire
