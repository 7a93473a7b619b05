// The system's own text for an error code: the one place that asks
// FormatMessageW for it. Kept free of Windows headers so that any file (and
// the small helper programs) can use it.
#pragma once

#include <string>

namespace velmora::win32 {

// The system's message for a Win32 error code or an HRESULT (its bits as a
// DWORD), without the trailing line break, spaces and full stop; empty when
// the system has none.
std::string system_message(unsigned long code);

// The message `code` has in the message table of the loaded module `module`
// (an HMODULE, e.g. winhttp.dll for WinHTTP's own codes), without the
// trailing line break; empty when the module has none.
std::string module_message(void* module, unsigned long code);

}  // namespace velmora::win32
