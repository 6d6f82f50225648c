// The process's console streams.
#pragma once

namespace kanpr {

// Windows consoles default to a legacy code page that cannot print every
// character the modules write: on Windows, switches sys.stdout and sys.stderr
// to UTF-8, escaping what still cannot be written. A stream that is missing,
// none or empty (false), or that refuses, is left as it was. Does nothing
// elsewhere.
void setup_windows_console();

}  // namespace kanpr
