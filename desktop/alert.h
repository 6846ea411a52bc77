// Error dialogs of the launcher: every channel the platform has, none of them able to fail.
#pragma once
#include <string>

namespace voramo::desktop {

// The error-stream line, then the platform's own dialog (osascript alert, message box or
// the toolkit's dialog). Never throws.
void _alert(const std::string& title, const std::string& message);

// Text as the inside of an AppleScript string literal: backslash and double quote
// escaped, line breaks written as \n.
std::string applescript_escape(const std::string& text);
// The one-line script handed to `osascript -e`.
std::string alert_script(const std::string& title, const std::string& message);

}  // namespace voramo::desktop
