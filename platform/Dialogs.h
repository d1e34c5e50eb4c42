#pragma once
// The application-level services the windows lean on: message box, standard error display.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// A message box with the text; on stderr when there is no window system. The windows
// install it as the handler of platform::ShowMessage (Message.h).
void ShowMessageBox(std::string_view text);

// The text the standard error display shows: the message, with a full stop appended
// when its last character sorts after one.
std::string ErrorDisplayText(std::string_view message);

// The message an error carries ("Out of memory" for bad_alloc).
std::string ErrorMessage(std::exception_ptr error);

// The standard error display: a message box with the error icon, titled with the
// application's title; on stderr when there is no window system.
void ShowException(std::exception_ptr error);

// Runs `action`, handing any error to the standard error display; answers whether it
// completed. Every window command goes through this, so no error reaches the event loop.
bool RunGuarded(const std::function<void()>& action);

} // namespace platform
