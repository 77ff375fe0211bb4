/*
 * Rethrows the exception now being handled to read its text, so it must be called from inside a
 * catch block; with none active, throw; ends the process.
 */
#include <exception>
#include <string>

#include "frame.h"

namespace kestrel::bridge {

std::string current_fault_text() noexcept {
  static constexpr const char* kNoMessage = "fault without a message";
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      const char* what = e.what();
      return what != nullptr && *what != '\0' ? std::string(what) : std::string(kNoMessage);
    } catch (...) {
      return kNoMessage;
    }
  } catch (...) {
    return {};  // only when the text itself cannot be allocated
  }
}

}  // namespace kestrel::bridge
