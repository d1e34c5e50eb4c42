#pragma once
// A message for the user from code that has no windows of its own. The windows route it
// to a message box (see Dialogs.h); until they do, it goes to stderr.
#include <string_view>

namespace platform {

using MessageHandler = void (*)(std::string_view text);

// Shows the text through the installed handler, or on stderr.
void ShowMessage(std::string_view text);

// Makes ShowMessage hand its text to `handler`; null goes back to stderr.
void SetMessageHandler(MessageHandler handler);

} // namespace platform
