// The helper's three standard-error lines go through here, each as one
// write. Tests replace the sink. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vellora::diagnostics {

inline constexpr const char* prefix = "VelloraComputerUse: ";

using Sink = std::function<void(std::string_view bytes)>;
// Writes the bytes to standard error in a single write.
void writeStandardError(std::string_view bytes);
// prefix + text + "\n" to the sink.
void line(const Sink& sink, const std::string& text);

}  // namespace vellora::diagnostics
