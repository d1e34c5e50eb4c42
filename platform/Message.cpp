/*
 * Passes a text to the installed handler, or to stderr when there is none.
 */
#include "Message.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {

std::atomic<MessageHandler> Handler = nullptr;

} // namespace

void ShowMessage(std::string_view text) {
    if (const MessageHandler handler = Handler.load()) {
        handler(text);
        return;
    }
    // The view need not end in a null, so its length is passed.
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}

void SetMessageHandler(MessageHandler handler) {
    Handler.store(handler);
}

} // namespace platform
